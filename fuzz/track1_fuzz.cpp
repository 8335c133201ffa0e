// The node's hexadecimal quantities: hexToInt and hexToBigInt against GMP's own reading,
// FormatHexInt64 read back by hexToInt, weiToEther against MPFR's decimal printing of the
// same binary quotient, and transformBlock/transformTransaction over any JSON object
// giving a document the writer turns into valid JSON.
#include <gmp.h>
#include <mpfr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "api/track1/conversions.h"
#include "fuzz/fuzz_check.h"
#include "platform/json/read.h"
#include "platform/json/writer.h"
#include "platform/text/numparse.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Optional "0x", optional sign, one or more hexadecimal digits.
bool WellFormed(std::string_view s, std::string& digits, bool& negative) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  digits = std::string(s);
  return true;
}

// The 18-decimal text of wei / 10^18 rounded to max(64, bits of wei) bits, by MPFR's printf.
std::string ReferenceEther(const mpz_t wei) {
  const mpfr_prec_t precision = std::max<mpfr_prec_t>(64, static_cast<mpfr_prec_t>(mpz_sizeinbase(wei, 2)));
  mpfr_t value;
  mpfr_init2(value, precision);
  mpfr_set_z(value, wei, MPFR_RNDN);
  mpfr_div_ui(value, value, 1000000000000000000UL, MPFR_RNDN);
  char* text = nullptr;
  mpfr_asprintf(&text, "%.18RNf", value);
  std::string out(text);
  mpfr_free_str(text);
  mpfr_clear(value);
  if (out.starts_with("-") && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

void CheckConversions(std::string_view text) {
  std::string digits;
  bool negative = false;
  const bool wellFormed = WellFormed(text, digits, negative);

  mpz_t want;
  mpz_init(want);
  if (wellFormed) {
    FUZZ_CHECK(mpz_set_str(want, digits.c_str(), 16) == 0);
    if (negative) mpz_neg(want, want);
  }

  const auto small = track1::hexToInt(text);
  if (small.ok()) {
    FUZZ_CHECK(wellFormed);
    FUZZ_CHECK(mpz_cmp_si(want, *small) == 0);
    FUZZ_CHECK(track1::hexToInt(platform::text::FormatHexInt64(*small)).ok());
    FUZZ_CHECK(*track1::hexToInt(platform::text::FormatHexInt64(*small)) == *small);
  } else {
    FUZZ_CHECK(!small.error().Message().empty());
    // Refused only when malformed or outside int64.
    FUZZ_CHECK(!wellFormed || !mpz_fits_slong_p(want));
  }

  auto big = track1::hexToBigInt(text);
  FUZZ_CHECK(big.ok() == wellFormed);
  if (big.ok()) {
    FUZZ_CHECK(mpz_cmp((*big).get(), want) == 0);
    char* dec = mpz_get_str(nullptr, 10, want);
    FUZZ_CHECK((*big).Decimal() == dec);
    void (*freefunc)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(dec, std::strlen(dec) + 1);

    const std::string ether = track1::weiToEther(*big);
    FUZZ_CHECK(ether == ReferenceEther(want));
    // Exactly 18 decimals after one point.
    const size_t point = ether.find('.');
    FUZZ_CHECK(point != std::string::npos && ether.size() - point - 1 == 18);
  }
  mpz_clear(want);
}

void CheckTransforms(std::string_view text) {
  auto doc = platform::json::ParseFirst(text);
  if (!doc.ok() || !doc->is_object()) return;
  auto value = platform::json::ToValue(*doc, "block");
  if (!value.ok()) return;
  const auto& obj = std::get<platform::json::Object>(value->storage());
  for (const auto& out : {track1::transformBlock(obj), track1::transformTransaction(obj)}) {
    const std::string encoded = platform::json::Encode(platform::json::Value(out));
    FUZZ_CHECK(platform::json::ParseWhole(encoded).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckConversions(text);
  CheckTransforms(text);
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    const auto back = track1::hexToInt(platform::text::FormatHexInt64(n));
    FUZZ_CHECK(back.ok() && *back == n);
  }
  return 0;
}
