/*
 * Turns the node's hexadecimal JSON-RPC text into explorer values: 64-bit integers, local RFC 3339
 * timestamps, arbitrary-precision balances and ether decimals. It also rebuilds block and
 * transaction objects under snake_case keys. member, asString and orNull let an absent member or a
 * non-string field pass through as null rather than fail. bigInt holds the GMP integer that
 * hexToBigInt fills and weiToEther reads through MPFR.
 */
#include "api/track1/conversions.h"

#include <mpfr.h>

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/numparse.h"
#include "platform/text/timetext.h"

namespace track1 {
using platform::Error;
using platform::json::Object;
using platform::json::Value;

namespace {

std::string_view dropHexPrefix(std::string_view hex) {
  // Only a lowercase "0x" is dropped, and only once.
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  return hex;
}

const std::string* asString(const Value* v) {
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}

const Value* member(const Object& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

Value orNull(const Value* v) {
  return v ? *v : Value(nullptr);
}

}  // namespace

std::string bigInt::Decimal() const {
  // mpz_sizeinbase may overstate by one, and the +2 leaves room for a sign and the terminator. The
  // resize then trims at the first NUL.
  std::string out(mpz_sizeinbase(v_, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, v_);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

platform::Result<int64_t> hexToInt(std::string_view hex) {
  return platform::text::ParseHexInt64(dropHexPrefix(hex));
}

Value parseHexField(const Value* field) {
  if (const std::string* text = asString(field)) {
    auto n = hexToInt(*text);
    // On a failed parse the field is returned unchanged, so bad hex text reaches the reply as
    // text.
    if (n.ok()) return *n;
  }
  return orNull(field);
}

std::string parseHexTimestamp(const Value* field) {
  const std::string* text = asString(field);
  // An absent, non-string or unparseable field all give "".
  if (!text) return "";
  auto seconds = hexToInt(*text);
  if (!seconds.ok()) return "";
  return platform::text::FormatRFC3339Local(*seconds);
}

int64_t countTransactions(const Value* txs) {
  if (!txs) return 0;
  const auto* list = std::get_if<platform::json::Array>(&txs->storage());
  // A missing member or a non-array value gives 0.
  return list ? static_cast<int64_t>(list->size()) : 0;
}

int64_t parseBlockNumber(std::string_view s) {
  // An unparseable path segment becomes 0, so block 0 is requested.
  return platform::text::ParseInt64(s).value_or(0);
}

platform::Result<bigInt> hexToBigInt(std::string_view hex) {
  std::string_view digits = dropHexPrefix(hex);
  bool negative = false;
  // The sign is read after the prefix: "0x-ff" gives -255. "-0xff" fails, because its prefix is
  // not dropped and 'x' is not a hex digit.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::New("invalid hex number");
  for (char c : digits) {
    if (platform::text::HexDigitValue(c) < 0) return Error::New("invalid hex number");
  }
  bigInt out;
  // The digits were validated above, so mpz_set_str has only valid base-16 text to read.
  mpz_set_str(out.get(), std::string(digits).c_str(), 16);
  if (negative) mpz_neg(out.get(), out.get());
  return out;
}

std::string weiToEther(const bigInt& wei) {
  // A precision of at least the value's bit length makes the conversion from the integer exact.
  const mpfr_prec_t precision =
      std::max<mpfr_prec_t>(64, static_cast<mpfr_prec_t>(mpz_sizeinbase(wei.get(), 2)));
  mpfr_t value, unit, scaled;
  mpfr_init2(value, precision);
  mpfr_init2(unit, 53);
  mpfr_set_z(value, wei.get(), MPFR_RNDN);              // exact at this precision
  mpfr_set_ui(unit, 1000000000000000000UL, MPFR_RNDN);  // 10^18 fits 53 bits exactly
  // The division rounds to the nearest value at that precision.
  mpfr_div(value, value, unit, MPFR_RNDN);
  // value * 10^18 needs at most 60 more bits, so the product is exact; rounding it to an
  // integer (ties to even) is rounding the decimal expansion at the 18th digit.
  mpfr_init2(scaled, precision + 64);
  mpfr_mul(scaled, value, unit, MPFR_RNDN);
  mpfr_rint(scaled, scaled, MPFR_RNDN);
  bigInt units;
  mpfr_get_z(units.get(), scaled, MPFR_RNDN);
  // mpfr_clears takes a null-terminated list.
  mpfr_clears(value, unit, scaled, static_cast<mpfr_ptr>(nullptr));

  const bool negative = mpz_sgn(units.get()) < 0;
  mpz_abs(units.get(), units.get());
  std::string digits = units.Decimal();
  // The digits are padded to at least 19 so a digit precedes the point. Units 5 give
  // "0.000000000000000005", and 10^18 units give "1.000000000000000000".
  if (digits.size() < 19) digits.insert(0, 19 - digits.size(), '0');
  digits.insert(digits.size() - 18, ".");
  return negative ? "-" + digits : digits;
}

Object transformBlock(const Object& block) {
  // Hex quantities become integers, the hashes and miner are copied or set to null, and the
  // transaction count is the array length.
  return Object{
      {"gas_limit", parseHexField(member(block, "gasLimit"))},
      {"gas_used", parseHexField(member(block, "gasUsed"))},
      {"hash", orNull(member(block, "hash"))},
      {"miner", orNull(member(block, "miner"))},
      {"number", parseHexField(member(block, "number"))},
      {"parent_hash", orNull(member(block, "parentHash"))},
      {"timestamp", parseHexTimestamp(member(block, "timestamp"))},
      {"transaction_count", countTransactions(member(block, "transactions"))},
  };
}

Object transformTransaction(const Object& tx) {
  // "value" is copied as the node's text, not converted to an integer.
  return Object{
      {"block_number", parseHexField(member(tx, "blockNumber"))},
      {"from", orNull(member(tx, "from"))},
      {"hash", orNull(member(tx, "hash"))},
      {"timestamp", parseHexTimestamp(member(tx, "timestamp"))},
      {"to", orNull(member(tx, "to"))},
      {"value", orNull(member(tx, "value"))},
  };
}

}  // namespace track1
