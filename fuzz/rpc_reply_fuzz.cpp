// Node replies: decodeRPCResponse takes any bytes without harm; a reply it accepts encodes
// (as the cache stores it) to valid JSON that decodes again to the same JSON value, so a
// cached reply reads back as the reply first seen.
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api/track1/rpc_gateway.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "platform/json/writer.h"

namespace {

// Numbers beyond a double (1e999) are read as infinity and written as null.
bool HasNonFinite(const platform::json::Value& v) {
  const auto& s = v.storage();
  if (const double* d = std::get_if<double>(&s)) return !std::isfinite(*d);
  if (const auto* a = std::get_if<platform::json::Array>(&s)) {
    for (const auto& e : *a) {
      if (HasNonFinite(e)) return true;
    }
  }
  if (const auto* o = std::get_if<platform::json::Object>(&s)) {
    for (const auto& [k, e] : *o) {
      if (HasNonFinite(e)) return true;
    }
  }
  return false;
}

bool HasNonFinite(const track1::RPCResponse& r) {
  return (r.Result && HasNonFinite(*r.Result)) ||
         (r.Error && r.Error->Data && HasNonFinite(*r.Error->Data));
}



}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = track1::decodeRPCResponse(body);
  if (!reply.ok()) {
    FUZZ_CHECK(!reply.error().Message().empty());
    return 0;
  }
  const std::string stored = track1::encodeRPCResponse(*reply);
  boost::system::error_code ec;
  const auto strict = boost::json::parse(boost::json::string_view(stored.data(), stored.size()), ec);
  FUZZ_CHECK(!ec && strict.is_object());

  const auto again = track1::decodeRPCResponse(stored);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->ID == reply->ID);
  FUZZ_CHECK(again->Error.has_value() == reply->Error.has_value());
  if (!HasNonFinite(*reply)) {
    FUZZ_CHECK(again->Result.has_value() == reply->Result.has_value());
    // The same JSON value; not always the same bytes: a byte of invalid UTF-8 is first
    // written as the escape \ufffd, and once read back U+FFFD is written as itself.
    const std::string restored = track1::encodeRPCResponse(*again);
    const auto reparsed =
        boost::json::parse(boost::json::string_view(restored.data(), restored.size()), ec);
    FUZZ_CHECK(!ec && fuzzjson::Same(reparsed, strict, {}));
  }
  return 0;
}
