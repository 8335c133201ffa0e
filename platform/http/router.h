#pragma once
// The request router and the path helpers it shares with redirects.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace platform::http {

// The request router: exact patterns and subtree patterns (ending in "/"), longest match,
// path cleaning with 301, subtree redirect, "404 page not found".
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler that would serve the (already clean) path, or nullptr. Exact patterns
  // first, then the longest subtree pattern the path begins with.
  const Handler* Match(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> exact_;
  std::vector<Route> subtree_;  // kept longest first
};

// Lexical path cleaning: resolves "." and "..", collapses "//", keeps a final "/";
// the empty path becomes "/" and a leading "/" is added when missing.
std::string CleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header (keeps "/" and the characters a
// path may carry unescaped).
std::string EscapePath(std::string_view path);
// Writes every byte that `keep` refuses as %XX (upper-case hexadecimal).
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char));

}  // namespace platform::http
