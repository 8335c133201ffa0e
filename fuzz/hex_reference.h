#pragma once
// The value of a hexadecimal digit for the fuzz targets' own reference readers, kept apart
// from the server's code so that a reference never shares a fault with what it checks.

namespace fuzzref {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace fuzzref
