#pragma once
// Conversions from the node's hexadecimal quantities to the explorer's values.
#include <gmp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/result.h"

namespace track1 {

// An arbitrary-precision integer (GMP), owned.
class bigInt {
 public:
  bigInt() { mpz_init(v_); }
  ~bigInt() { mpz_clear(v_); }
  bigInt(const bigInt&) = delete;
  bigInt& operator=(const bigInt&) = delete;
  bigInt(bigInt&& other) noexcept : bigInt() { mpz_swap(v_, other.v_); }
  mpz_t& get() { return v_; }
  const mpz_t& get() const { return v_; }
  // Decimal, with a leading "-" when negative.
  std::string Decimal() const;

 private:
  mpz_t v_;
};

// Drops one leading "0x", then parses a signed 64-bit integer in base 16; the error is the
// platform's integer-conversion message.
platform::Result<int64_t> hexToInt(std::string_view hex);
// The integer when the field is convertible hexadecimal text, otherwise the field
// unchanged (nullptr, an absent member, stays null).
platform::json::Value parseHexField(const platform::json::Value* field);
// Seconds since 1970 in hexadecimal as RFC 3339 in the server's zone; "" otherwise.
std::string parseHexTimestamp(const platform::json::Value* field);
// Entries of an array; 0 for anything else.
int64_t countTransactions(const platform::json::Value* txs);
// A decimal integer; 0 when the text is not one.
int64_t parseBlockNumber(std::string_view s);
// Drops one leading "0x", then parses an arbitrary-precision integer in base 16.
platform::Result<bigInt> hexToBigInt(std::string_view hex);
// wei / 10^18 as a binary float of max(64, bits) precision, printed with 18 decimals.
std::string weiToEther(const bigInt& wei);

platform::json::Object transformBlock(const platform::json::Object& block);
platform::json::Object transformTransaction(const platform::json::Object& tx);

}  // namespace track1
