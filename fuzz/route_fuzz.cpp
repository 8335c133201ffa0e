// Path cleaning and routing: CleanPath agrees with a reference cleaner and is idempotent;
// the router answers every path with a handler, a 301 or the 404 text; a redirect names a
// clean path that, requested again, is served or redirected once more at most (to a
// subtree), never looped; the handler chosen is the exact route or the longest subtree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/http/http.h"
#include "platform/http/router.h"

namespace http = platform::http;

namespace {

// The paths registered by the server, exact and subtree, in the shapes it uses.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> kPatterns = {"/health",
                                                     "/api/v1/blocks",
                                                     "/api/v1/blocks/",
                                                     "/api/v1/transactions",
                                                     "/api/v1/transactions/",
                                                     "/api/v1/addresses/",
                                                     "/api/v1/track1/",
                                                     "/api/v1/track1/blocks/latest",
                                                     "/api/v1/track2/address/",
                                                     "/api/v1/track3/analytics/flows",
                                                     "/docs/",
                                                     "/a/b/",
                                                     "/a/",
                                                     "/api",
                                                     "/x/y"};
  return kPatterns;
}

struct Recorder : http::ResponseWriter {
  http::Headers headers;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return headers; }
  void Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
};

// The pattern whose handler ran last.
const std::string* g_served = nullptr;

const http::ServeMux& Mux() {
  static const http::ServeMux mux = [] {
    http::ServeMux m;
    for (const std::string& p : Patterns()) {
      m.Handle(p, [&p](http::ResponseWriter& w, http::Request&) {
        g_served = &p;
        w.WriteHeader(200);
      });
    }
    return m;
  }();
  return mux;
}

// path.Clean plus the kept trailing slash, written the plain way: a stack of segments.
std::string ReferenceClean(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out.append(s);
  }
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out += '/';
  return out;
}

// The pattern that should serve a clean path: exact first, then the longest subtree.
const std::string* ReferenceMatch(std::string_view path) {
  for (const std::string& p : Patterns()) {
    if (p.back() != '/' && p == path) return &p;
  }
  const std::string* best = nullptr;
  for (const std::string& p : Patterns()) {
    if (p.back() == '/' && path.substr(0, p.size()) == p && (!best || p.size() > best->size())) {
      best = &p;
    }
  }
  return best;
}

struct Outcome {
  int status = 0;
  std::string location;
  const std::string* served = nullptr;
};

Outcome Serve(std::string_view path, std::string_view rawQuery, bool get) {
  const http::ServeMux& mux = Mux();
  g_served = nullptr;
  http::Request r;
  r.method = get ? "GET" : "POST";
  r.path = std::string(path);
  r.rawPath = http::EscapePath(path);
  r.rawQuery = std::string(rawQuery);
  r.target = r.rawPath + (rawQuery.empty() ? "" : "?" + r.rawQuery);
  Recorder w;
  mux.ServeHTTP(w, r);
  Outcome o;
  o.status = w.status;
  o.location = std::string(w.headers.Get("Location"));
  o.served = g_served;
  if (w.status == 404) FUZZ_CHECK(w.body == "404 page not found\n");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool get = data[0] & 1;
  const std::string_view rawQuery = data[0] & 2 ? "page=2&q=%20x" : "";
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string clean = http::CleanPath(path);
  FUZZ_CHECK(clean == ReferenceClean(path));
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);

  // Escaping for the Location header decodes back to the same bytes.
  std::string decoded;
  FUZZ_CHECK(http::Unescape(http::EscapePath(path), false, decoded));
  FUZZ_CHECK(decoded == path);

  std::string current(path);
  for (int hop = 0;; ++hop) {
    const Outcome o = Serve(current, rawQuery, get);
    FUZZ_CHECK(o.status == 200 || o.status == 301 || o.status == 404);
    if (o.status == 301) {
      FUZZ_CHECK(hop < 2);
      FUZZ_CHECK(o.served == nullptr);
      // Location: the escaped clean path, then the query unchanged.
      std::string_view loc = o.location;
      const size_t q = loc.find('?');
      FUZZ_CHECK((q == std::string_view::npos) == rawQuery.empty());
      if (q != std::string_view::npos) FUZZ_CHECK(loc.substr(q + 1) == rawQuery);
      std::string next;
      FUZZ_CHECK(http::Unescape(loc.substr(0, q), false, next));
      FUZZ_CHECK(http::CleanPath(next) == next);
      current = next;
      continue;
    }
    // Served or not found: only for a clean path, by the route the reference picks.
    FUZZ_CHECK(http::CleanPath(current) == current);
    const std::string* want = ReferenceMatch(current);
    FUZZ_CHECK((o.status == 200) == (want != nullptr));
    FUZZ_CHECK(o.served == want);
    const http::Handler* matched = Mux().Match(current);
    FUZZ_CHECK((matched != nullptr) == (want != nullptr));
    break;
  }
  return 0;
}
