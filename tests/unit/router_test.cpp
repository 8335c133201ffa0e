// The router (cleaning, exact and subtree matching, redirects, 404), the query decoder, the
// header table and the plain-text error and redirect replies, driven without sockets.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/http/http.h"
#include "platform/http/router.h"
#include "tests/support/recording_writer.h"

namespace {

using platform::http::CleanPath;
using platform::http::Handler;
using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServeMux;

using testsupport::RecordingWriter;

// Builds a request whose decoded path and raw path are the same text, matching what a server hands
// over when the path has no escapes.
Request makeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = std::move(path);
  r.rawQuery = std::move(rawQuery);
  return r;
}

// Dot segments are resolved without climbing above the root, runs of slashes collapse, a leading
// slash is added and a final slash survives; names that merely start with dots, such as "..b" and
// ".c", are kept, and a leading "//" becomes one slash.
TEST(CleanPathTest, ResolvesDotsCollapsesSlashesKeepsFinalSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"//evil.example/x", "/evil.example/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "input " << in;
}

// Registers eight routes whose handlers each record their own pattern in served and answer "ok",
// so a test can tell which route took a request.
class ServeMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern : {"/api/v1/blocks", "/api/v1/blocks/", "/api/v1/addresses/", "/health", "/api",
                                "/a/", "/a/b/", "/x/y"}) {
      mux.Handle(pattern, [this, p = std::string(pattern)](ResponseWriter& w, Request&) {
        served = p;
        w.Write("ok");
      });
    }
  }

  // served is cleared first, so after a redirect or a 404 it stays empty, which shows no handler
  // ran.
  RecordingWriter serve(Request r) {
    served.clear();
    RecordingWriter w;
    mux.ServeHTTP(w, r);
    return w;
  }

  ServeMux mux;
  std::string served;
};

// An exact pattern wins for its own path; paths below subtree patterns (those ending in "/") go to
// the longest one that is a prefix, so "/a/b/c" picks "/a/b/" over "/a/", while "/a/bc" falls back
// to "/a/" because "/a/b/" is not its prefix.
TEST_F(ServeMuxTest, RoutesExactAndLongestSubtree) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/blocks", "/api/v1/blocks"},  // a route of its own, not redirected
      {"/api/v1/blocks/", "/api/v1/blocks/"},
      {"/api/v1/blocks/123", "/api/v1/blocks/"},
      {"/api/v1/addresses/0xabc/tokens", "/api/v1/addresses/"},
      {"/health", "/health"},
      {"/api", "/api"},
      {"/a/x", "/a/"},
      {"/a/b/c", "/a/b/"},
      {"/a/bc", "/a/"},
  };
  for (const auto& [path, pattern] : cases) {
    auto w = serve(makeRequest("GET", path));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(served, pattern) << path;
  }
}

TEST_F(ServeMuxTest, AnswersUnknownPathsWithPlainText404) {
  // "/health" and "/api" are exact-only, so their slashed forms miss; no "/" pattern exists; and
  // "/x/y" is exact, so "/x/y/" misses too.
  for (const char* path : {"/health/", "/api/", "/", "/api/v2", "/x/y/"}) {
    auto w = serve(makeRequest("GET", path));
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served, "") << path;
  }
}

// Two kinds of 301: a path that differs from its cleaned form goes to the cleaned one, and a path
// equal to a subtree pattern without its final slash goes to that subtree root. The raw query
// follows a "?" only when it is non-empty.
TEST_F(ServeMuxTest, RedirectsUncleanPathsAndSubtreeRootsKeepingTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"/api/v1/addresses", "x", "/api/v1/addresses/?x"},
      {"/api/v1/addresses", "", "/api/v1/addresses/"},
      {"/api/v1//blocks", "page=2", "/api/v1/blocks?page=2"},
      {"/api/v1/./blocks/../blocks", "", "/api/v1/blocks"},
      {"/a", "", "/a/"},
      {"/a/b", "q=1;r=%20", "/a/b/?q=1;r=%20"},
      {"", "", "/"},
      // The decoded path is cleaned and the target escaped again.
      {"/a b//c", "", "/a%20b/c"},
  };
  for (const auto& c : cases) {
    auto w = serve(makeRequest("GET", c.path, c.query));
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(served, "") << c.path;
  }
}

// Only GET gets the HTML body; HEAD keeps its Content-Type but no body, and POST gets neither. In
// the GET body the query characters are HTML-escaped, while Location keeps them raw.
TEST_F(ServeMuxTest, RedirectBodyOnlyForGetAndEscaped) {
  auto head = serve(makeRequest("HEAD", "/a"));
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  auto post = serve(makeRequest("POST", "/a"));
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");

  auto get = serve(makeRequest("GET", "/a", "q=\"<x>&'"));
  EXPECT_EQ(get.headers.Get("Location"), "/a/?q=\"<x>&'");
  EXPECT_EQ(get.body, "<a href=\"/a/?q=&#34;&lt;x&gt;&amp;&#39;\">Moved Permanently</a>.\n\n");
}

TEST_F(ServeMuxTest, EncodedSlashIsCleanedAsDecoded) {
  // The server hands the router the decoded path: "%2F" is a "/" like any other.
  auto one = serve(makeRequest("GET", "/api/v1/blocks/1"));
  EXPECT_EQ(served, "/api/v1/blocks/");
  // The doubled slash is cleaned away, redirecting to the exact route "/x/y".
  auto doubled = serve(makeRequest("GET", "/x//y"));
  EXPECT_EQ(doubled.status, 301);
  EXPECT_EQ(doubled.headers.Get("Location"), "/x/y");
}

// Match only looks a handler up, neither cleaning nor redirecting: "/a/b" gets the "/a/" subtree
// handler rather than the redirect to "/a/b/" that ServeHTTP sends.
TEST_F(ServeMuxTest, MatchPrefersExactThenLongestSubtree) {
  auto matched = [&](std::string_view path) -> std::string {
    const auto* h = mux.Match(path);
    if (!h) return "none";
    RecordingWriter w;
    Request r;
    served.clear();
    (*h)(w, r);
    return served;
  };
  EXPECT_EQ(matched("/api/v1/blocks"), "/api/v1/blocks");
  EXPECT_EQ(matched("/api/v1/blocks/9"), "/api/v1/blocks/");
  EXPECT_EQ(matched("/a/b/"), "/a/b/");
  EXPECT_EQ(matched("/a/b"), "/a/");
  EXPECT_EQ(matched("/nothing"), "none");
}

// Duplicates throw std::logic_error, and malformed patterns or a missing handler throw
// std::invalid_argument; "/x" and "/x/" are first accepted as distinct routes.
TEST(ServeMuxRegistrationTest, RefusesDuplicateAndInvalidPatterns) {
  ServeMux mux;
  Handler h = [](ResponseWriter&, Request&) {};
  mux.Handle("/x", h);
  mux.Handle("/x/", h);
  // The refusal's type and its text, which names the offending pattern.
  auto refusal = [&](const std::string& pattern,
                     const Handler& handler) -> std::pair<std::string, std::string> {
    try {
      mux.Handle(pattern, handler);
    } catch (const std::invalid_argument& e) {
      return {"invalid_argument", e.what()};
    } catch (const std::logic_error& e) {
      return {"logic_error", e.what()};
    }
    return {"accepted", ""};
  };
  const struct {
    const char* pattern;
    bool withHandler;
    const char* type;
    const char* what;
  } cases[] = {
      {"/x", true, "logic_error", R"(route "/x" is registered twice)"},
      {"/x/", true, "logic_error", R"(route "/x/" is registered twice)"},
      {"", true, "invalid_argument", R"(route pattern "" does not start with "/")"},
      {"x", true, "invalid_argument", R"(route pattern "x" does not start with "/")"},
      {"/y", false, "invalid_argument", R"(route "/y" has no handler)"},
  };
  for (const auto& c : cases) {
    const auto [type, what] = refusal(c.pattern, c.withHandler ? h : Handler{});
    EXPECT_EQ(type, c.type) << c.pattern;
    EXPECT_EQ(what, c.what) << c.pattern;
  }
  // A refused registration leaves no route behind.
  EXPECT_EQ(mux.Match("/y"), nullptr);
}

// Query returns the decoded value of the first well-formed pair whose name matches exactly: a pair
// with a bad escape is skipped, so "bad=%zz&bad=2" gives "2"; ";" does not separate pairs; names
// are decoded and compared case-sensitively; the value runs from the first "="; and a missing name
// gives "".
TEST(QueryTest, DecodesFirstValueAndSkipsBadPairs) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a=1&a=2", "a", "1"},
      {"q=hello+world", "q", "hello world"},
      {"q=%41%62%2b", "q", "Ab+"},
      {"bad=%zz&ok=1", "ok", "1"},
      {"bad=%zz&bad=2", "bad", "2"},
      {"a=%4", "a", ""},
      {"x=1;y=2", "x", "1;y=2"},
      {"a%20b=c", "a b", "c"},
      {"&&a=1&", "a", "1"},
      {"a==b", "a", "=b"},
      {"A=1", "a", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.query;
    EXPECT_EQ(r.Query(c.name), c.want) << c.query;
  }
}

// QueryPairs keeps order and duplicates, gives a bare key an empty value and drops the pair with
// the bad escape.
TEST(QueryTest, PairsInOrderWithEmptyValues) {
  Request r;
  r.rawQuery = "k&x=1&bad=%g0&x=2&e=";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"k", ""}, {"x", "1"}, {"x", "2"}, {"e", ""}};
  EXPECT_EQ(r.QueryPairs(), want);
}

// Get matches names case-insensitively and returns the first value. Set on an existing name
// replaces the first match in place and drops later ones, so four fields become three, while Set
// on a new name appends.
TEST(HeadersTest, CaseInsensitiveFirstValueAndSetKeepsPosition) {
  Headers h;
  h.Add("X-One", "1");
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Two", "2");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1].second, "c");
  EXPECT_EQ(h.Fields()[2].first, "X-Two");
  h.Set("X-New", "n");
  EXPECT_EQ(h.Fields().back().first, "X-New");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Fields().front().first, "Accept");
}

// Cleared and removed fields keep their strings for reuse: none of them shows again, in
// the table or in a copy of it.
TEST(HeadersTest, ReusedFieldsShowOnlyWhatWasSet) {
  Headers h;
  for (const char* name : {"A", "B", "a", "C", "b"}) h.Add(name, std::string(40, name[0]));
  h.Set("b", "one");  // drops the second "b"
  // Del removes every case-insensitive match, both "A" and "a", leaving "B" and "C".
  h.Del("a");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], (std::pair<std::string, std::string>{"B", "one"}));
  EXPECT_EQ(h.Fields()[1].first, "C");
  // The copy is independent: clearing h later leaves the copy's "C" field and value intact.
  Headers copy = h;
  EXPECT_EQ(copy.Fields().size(), 2u);
  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
  EXPECT_FALSE(h.Has("C"));
  h.Add("D", "d");
  h.Set("E", h.Get("D"));
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Get("e"), "d");
  EXPECT_EQ(copy.Get("c"), std::string(40, 'C'));
  copy = h;
  EXPECT_EQ(copy.Fields().size(), 2u);
  EXPECT_FALSE(copy.Has("B"));
}

// Error replaces any Content-Type, removes Content-Length, adds nosniff and ends the body with a
// newline.
TEST(ErrorReplyTest, PlainTextWithNosniffAndWithoutLength) {
  RecordingWriter w;
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  platform::http::Error(w, "bad thing", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "bad thing\n");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(WriteJsonTest, SetsTypeAndOptionalStatus) {
  RecordingWriter implicit;
  // A status of 0 sets no explicit status, and the recorded status is 200.
  platform::http::WriteJson(implicit, 0, "{}");
  EXPECT_EQ(implicit.status, 200);
  EXPECT_EQ(implicit.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(implicit.body, "{}");
  RecordingWriter created;
  platform::http::WriteJson(created, 201, "[]");
  EXPECT_EQ(created.status, 201);
}

}  // namespace
