#pragma once
// Splits the rest of a subtree path (after its prefix) on every "/"; empty pieces count,
// so a trailing "/" yields a last empty piece.
#include <string_view>
#include <vector>

namespace rest {

inline std::vector<std::string_view> pathPieces(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace rest
