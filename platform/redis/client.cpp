/*
 * Turns a Redis URL into connection Options and runs commands over a bounded pool of connections.
 * ParseURL splits off the scheme, query, user info, authority and path, and passes each piece to a
 * helper that fills the same Options; the first Error stops the parse. Client::Do borrows a
 * connection through acquire, sends one RoundTrip, then hands it to release. acquire reuses an
 * idle connection unless the server dropped it, or else dials a new one in a freed pool place.
 * release puts a healthy connection back or gives up the place of a broken one.
 */
#include "platform/redis/client.h"

#include <charconv>

#include "platform/loop/coroutine.h"
#include "platform/redis/connection.h"
#include "platform/text/percent.h"

namespace platform::redis {
namespace {

// Accepts only text that is entirely a decimal number fitting int64_t, with an optional leading
// '-'. "12x" fails because from_chars stops before the x, and "" fails at once.
bool parseNumber(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Splits "user:password" (percent-encoded) into the options.
Error parseUserInfo(std::string_view info, Options& o) {
  // Only the first colon splits, so a password may itself contain ':'. With no colon the whole
  // text is the user and the password is left untouched.
  auto colon = info.find(':');
  std::string_view user = info.substr(0, colon);
  if (!text::PercentDecode(user, false, o.username)) return Error::New("redis: invalid user in URL");
  if (colon != std::string_view::npos && !text::PercentDecode(info.substr(colon + 1), false, o.password)) {
    return Error::New("redis: invalid password in URL");
  }
  return {};
}

Error parseDatabase(std::string_view text, Options& o) {
  // parseNumber writes o.db before the sign check, so "-1" is stored and then refused; the caller
  // discards the Options on any error.
  if (!parseNumber(text, o.db) || o.db < 0) {
    return Error::New("redis: invalid database number: \"" + std::string(text) + "\"");
  }
  return {};
}

// host, host:port, [v6], [v6]:port; an empty host means localhost.
Error parseHostPort(std::string_view hostport, Options& o) {
  std::string_view host = hostport, port;
  // Brackets mark an IPv6 literal: "[::1]:6380" gives host "::1" and port "6380". Any text after
  // ']' must be empty or start with ':'.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Error::New("redis: invalid host in URL");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("redis: invalid host in URL");
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error::New("redis: invalid host in URL");
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    int64_t n;
    // The port must lie in 1..65535, so "0" or "70000" is an error rather than a value silently
    // narrowed by the cast to int.
    if (!parseNumber(port, n) || n < 1 || n > 65535) {
      return Error::New("redis: invalid port \"" + std::string(port) + "\" in URL");
    }
    o.port = static_cast<int>(n);
  }
  return {};
}

// The only query option understood is "db" (unix URLs); others are refused so that a
// mistyped URL is not silently taken for a different server.
Error parseQuery(std::string_view query, bool allowDb, Options& o) {
  // Pairs are split on '&', and empty pairs such as the middle of "a&&b" are skipped. A repeated
  // db takes the last value, so "db=1&db=2" leaves db 2.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without '=' gets an empty value, which parseDatabase then refuses.
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (name != "db" || !allowDb) {
      return Error::New("redis: unexpected option: " + std::string(name));
    }
    if (Error err = parseDatabase(value, o); !err.ok()) return err;
  }
  return {};
}

}  // namespace

Result<Options> ParseURL(std::string_view url) {
  Options o;
  // Without "://", the error names the text before the first ':', or the whole URL when it has no
  // colon.
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return Error::New("redis: invalid URL scheme: " + std::string(url.substr(0, url.find(':'))));
  }
  std::string_view scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  if (scheme != "redis" && scheme != "rediss" && scheme != "unix") {
    return Error::New("redis: invalid URL scheme: " + std::string(scheme));
  }
  std::string_view query;
  // The query is cut off first, so a '/' or '@' inside it never reaches the authority or path
  // split below.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('#') != std::string_view::npos) return Error::New("redis: invalid URL");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (Error err = parseUserInfo(authority.substr(0, at), o); !err.ok()) return err;
    authority = authority.substr(at + 1);
  }
  if (scheme == "unix") {
    if (!authority.empty() || path.size() < 2) {
      return Error::New("redis: unix URL needs an absolute socket path");
    }
    o.unixSocket = true;
    if (!text::PercentDecode(path, false, o.path)) return Error::New("redis: invalid socket path");
    if (Error err = parseQuery(query, true, o); !err.ok()) return err;
    return o;
  }
  o.tls = scheme == "rediss";
  if (Error err = parseHostPort(authority, o); !err.ok()) return err;
  // For TCP, the path "/3" selects database 3, while a bare "/" keeps the default.
  if (path.size() > 1) {
    if (Error err = parseDatabase(path.substr(1), o); !err.ok()) return err;
  }
  // With allowDb false, any query on a redis or rediss URL is an error.
  if (Error err = parseQuery(query, false, o); !err.ok()) return err;
  return o;
}

// conns_ is sized from options_.poolSize, which works because options_ is declared before conns_
// and so is already moved in.
Client::Client(Options options) : options_(std::move(options)), conns_(options_.poolSize) {
  // A failed TLS context does not stop construction. The error is kept in tlsError_ and returned
  // by each acquire that would dial.
  if (options_.tls) {
    auto tls = TlsContext::New(options_.tlsCAFile);
    if (tls.ok()) {
      tls_ = std::move(*tls);
    } else {
      tlsError_ = tls.error();
    }
  }
}

Client::~Client() = default;

Result<Client::Lent> Client::acquire() {
  using Outcome = loop::Lender<Connection>::Outcome;
  // Take waits until poolTimeout for either an idle connection or a free place under the pool
  // size.
  auto lease =
      conns_.Take(Context::Background(), loop::Clock::now() + options_.poolTimeout, loop::CurrentLoop());
  switch (lease.outcome) {
    case Outcome::Idle:
      // An idle connection the server closed is destroyed, and its account is reused for the fresh
      // dial below.
      if (!lease.item->StaleWhileIdle()) return Lent{std::move(lease.item), lease.account};
      lease.item.reset();  // the server closed it: a fresh one takes its place
      break;
    case Outcome::Place:
      break;
    case Outcome::Closed:
      return Error::New("the Redis client is closed");
    default:
      return Error::New("no Redis connection came free in time");
  }
  // Each failure after a place was granted hands it back with Free; without this the pool would
  // shrink by one place per failed dial.
  if (!tlsError_.ok()) {
    conns_.Free(lease.account);
    return tlsError_;
  }
  // tls_ stays null when TLS is off, and Dial passes it on only when options_.tls is set.
  auto conn = Connection::Dial(options_, tls_.get());
  if (!conn.ok()) {
    conns_.Free(lease.account);
    return conn.error();
  }
  return Lent{std::move(*conn), lease.account};
}

// A healthy connection goes back idle with Give. A broken one is destroyed and only its place is
// freed, so a later acquire dials anew.
void Client::release(Lent lent, bool healthy) {
  if (healthy) {
    conns_.Give(std::move(lent.item), lent.account, loop::CurrentLoop());
    return;
  }
  lent.item.reset();
  conns_.Free(lent.account);
}

Result<Reply> Client::Do(const std::vector<std::string_view>& args) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto reply = conn->item->RoundTrip(args);
  // A server error reply leaves the connection healthy; only I/O or protocol failures mark it
  // Broken. Health is read before the Lent is moved into release.
  const bool healthy = !conn->item->Broken();
  release(std::move(*conn), healthy);
  return reply;
}

Error Client::Close() {
  auto idle = conns_.Close();  // closed here, outside the pool's lock
  return {};
}

}  // namespace platform::redis
