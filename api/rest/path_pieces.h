#pragma once
// Splits the rest of a subtree path (after its prefix) on every "/"; empty pieces count,
// so a trailing "/" yields a last empty piece.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/validation.h"
#include "platform/http/http.h"

namespace rest {

inline std::vector<std::string_view> pathPieces(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  std::vector<std::string_view> pieces;
  pieces.reserve(4);  // detail paths have two or three
  for (;;) {
    const auto slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    path.remove_prefix(slash + 1);
  }
}

// The pieces of a detail path "<prefix><chain id>/<key>...": refused with the validation
// reply (and nullopt) when there are fewer than two pieces (`invalidPath`) or the first is
// not this server's chain id.
inline std::optional<std::vector<std::string_view>> detailPathPieces(platform::http::ResponseWriter& w,
                                                                     std::string_view path,
                                                                     std::string_view prefix,
                                                                     std::string_view invalidPath,
                                                                     int64_t chainID) {
  auto pieces = pathPieces(path, prefix);
  if (pieces.size() < 2) {
    writeValidationError(w, platform::Error::New(std::string(invalidPath)));
    return std::nullopt;
  }
  if (auto err = validateChainID(pieces[0], chainID); !err.ok()) {
    writeValidationError(w, err);
    return std::nullopt;
  }
  return pieces;
}

}  // namespace rest
