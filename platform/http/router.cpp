// The request router: exact and subtree patterns, path cleaning with 301 redirects.
#include <algorithm>
#include <stdexcept>

#include "platform/http/router.h"

namespace platform::http {
namespace {

// True when CleanPath would return the path unchanged (spares the copy on the common path).
bool isClean(std::string_view p) {
  // Follows CleanPath's rules: the path is unclean if it is empty, lacks a leading '/', has a "."
  // or ".." segment, or has an empty segment before the end. A trailing '/' gives an empty final
  // segment with j == size, which passes.
  if (p.empty() || p[0] != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j < p.size()) return false;  // "//"
    i = j + 1;
  }
  return true;
}

// Letters, digits and the listed punctuation stay literal. Any other byte, including '?', '#' and
// '%', is escaped, so the Location path cannot be read as a query or fragment.
bool unescapedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void redirectKeepingQuery(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string target = EscapePath(path);
  // The raw query is appended as received, without re-encoding.
  if (!r.rawQuery.empty()) {
    target += '?';
    target += r.rawQuery;
  }
  Redirect(w, r, target, 301);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Every kept segment is appended followed by '/'. For example, "a/./b/../c" builds "/a/", then
  // "/a/b/", back to "/a/", then "/a/c/", and the final trim gives "/a/c".
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../x" becomes "/x". Popping the trailing '/' and then
      // cutting after the previous '/' removes the last segment.
      if (out.size() > 1) {
        out.pop_back();
        out.resize(out.rfind('/') + 1);
      }
    } else if (seg != ".") {
      out.append(seg);
      out += '/';
    }
    i = j;
  }
  // `out` ends in "/"; keep it only for the root or when the input ended in "/".
  if (out.size() > 1 && p.back() != '/') out.pop_back();
  return out;
}

std::string EscapePath(std::string_view path) {
  return PercentEncode(path, unescapedInPath);
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  // Each refusal is a bug in the route table, found when the server starts.
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("route pattern \"" + pattern + "\" does not start with \"/\"");
  if (!handler) throw std::invalid_argument("route \"" + pattern + "\" has no handler");
  auto samePattern = [&](const Route& r) { return r.pattern == pattern; };
  if (std::any_of(exact_.begin(), exact_.end(), samePattern) ||
      std::any_of(subtree_.begin(), subtree_.end(), samePattern)) {
    throw std::logic_error("route \"" + pattern + "\" is registered twice");
  }
  if (pattern.back() != '/') {
    exact_.push_back(Route{std::move(pattern), std::move(handler)});
    return;
  }
  // Longest first, so the first prefix that matches is the longest.
  auto pos = std::find_if(subtree_.begin(), subtree_.end(),
                          [&](const Route& r) { return r.pattern.size() < pattern.size(); });
  subtree_.insert(pos, Route{std::move(pattern), std::move(handler)});
}

const Handler* ServeMux::Match(std::string_view path) const {
  for (const auto& route : exact_) {
    if (route.pattern == path) return &route.handler;
  }
  for (const auto& route : subtree_) {
    // Subtree patterns end in '/', so "/api/" matches "/api/x" but not "/apix".
    if (path.substr(0, route.pattern.size()) == route.pattern) return &route.handler;
  }
  return nullptr;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (!isClean(r.path)) {
    std::string clean = CleanPath(r.path);
    // Redirects only when cleaning changes the path. From here on the path is non-empty and starts
    // with '/'.
    if (clean != r.path) {
      redirectKeepingQuery(w, r, clean);
      return;
    }
  }
  const std::string_view path = r.path;
  for (const auto& route : exact_) {
    if (route.pattern == path) {
      route.handler(w, r);
      return;
    }
  }
  // A path that names a subtree without its final '/' is redirected to the pattern. For example,
  // "/docs" goes to "/docs/" when "/docs/" is registered and no exact "/docs" matched above.
  if (path.back() != '/') {
    for (const auto& route : subtree_) {
      if (route.pattern.size() == path.size() + 1 && route.pattern.compare(0, path.size(), path) == 0) {
        redirectKeepingQuery(w, r, route.pattern);
        return;
      }
    }
  }
  // Because `subtree_` is longest first, the first prefix that matches is the most specific one.
  for (const auto& route : subtree_) {
    if (path.substr(0, route.pattern.size()) == route.pattern) {
      route.handler(w, r);
      return;
    }
  }
  Error(w, "404 page not found", 404);
}

}  // namespace platform::http
