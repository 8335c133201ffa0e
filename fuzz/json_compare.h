#pragma once
// Comparing JSON documents read by Boost: its default number parser may miss the correctly
// rounded double by an ulp or so (26e99 reads as 2.5999999999999998e+100), so numbers get
// that slack and everything else must match exactly.
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>

namespace fuzzjson {

inline bool NearlySame(double want, double got) {
  if (want == got) return true;
  double lo = want, hi = want;
  for (int i = 0; i < 2; ++i) {
    lo = std::nextafter(lo, -INFINITY);
    hi = std::nextafter(hi, INFINITY);
  }
  return got >= lo && got <= hi;
}

struct NumberRule {
  // Integers compare exactly, with their kind; only doubles get the slack.
  bool exactIntegers = false;
  // Two NaNs count as equal (Boost reads 0e309 as NaN).
  bool nanEqualsNaN = false;
};

inline bool Same(const boost::json::value& a, const boost::json::value& b, NumberRule rule) {
  const bool compareAsDoubles =
      rule.exactIntegers ? (a.is_double() || b.is_double()) : (a.is_number() && b.is_number());
  if (compareAsDoubles) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = a.to_number<double>(), y = b.to_number<double>();
    return NearlySame(x, y) || (rule.nanEqualsNaN && std::isnan(x) && std::isnan(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i], rule)) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const boost::json::value* other = y.if_contains(m.key());
      if (other == nullptr || !Same(m.value(), *other, rule)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace fuzzjson
