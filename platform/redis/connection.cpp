/*
 * Opens and drives a single Redis connection: it resolves and connects a non-blocking socket,
 * optionally runs TLS, sends AUTH and SELECT, then serves RESP2 command round trips. Dial runs
 * dialSocket, startTls and the setup commands in that order, and any failure destroys the new
 * Connection. RoundTrip encodes a command with encodeCommand and sends it with writeAll. It then
 * parses the answer with readReply, which pulls bytes into buf_ through readLine, readExact, fill
 * and makeRoom. Every I/O or protocol failure goes through ioError, which sets broken_ so the pool
 * drops the connection. Every wait goes through waitFor with the read or write time-out.
 */
#include "platform/redis/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/loop/descriptor.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"
#include "platform/text/system_error.h"

namespace platform::redis {
namespace {

// Bounds recursion in readReply: arrays nested more than 64 deep are a protocol error instead of
// an ever deeper stack.
constexpr int kMaxReplyDepth = 64;
// Elements set aside ahead for an array reply, at most: the count is the server's word.
constexpr int64_t kMaxReserve = 1024;

// ERR_get_error takes the oldest queued error, and the rest of the queue is cleared so it cannot
// leak into a later message. An empty queue gives a generic text.
std::string opensslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The server as errors name it: "host:port" ("[ip6]:port"), or the socket's path.
std::string addressText(const Options& o) {
  if (o.unixSocket) return o.path;
  // A host containing ':' is an IPv6 literal and gets brackets: "::1" with port 6379 gives
  // "[::1]:6379".
  const std::string host = o.host.find(':') == std::string::npos ? o.host : "[" + o.host + "]";
  return host + ":" + std::to_string(o.port);
}

Error connectError(const std::string& where, std::string_view reason) {
  return Error::New("cannot connect to Redis at " + where + ": " + std::string(reason));
}

// Waits for a socket being connected within `limit`. Redis commands follow neither a
// request's context nor a deadline of their own beyond the client's time-outs.
loop::Wake waitWithin(int fd, loop::Direction direction, std::chrono::milliseconds limit) {
  return loop::WaitFd(fd, direction, Context::Background(), loop::Clock::now() + limit);
}

// Connects a non-blocking socket within the dial time-out; returns the fd or -1.
int connectWithin(int family, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout,
                  int& err) {
  // With SOCK_NONBLOCK, connect returns EINPROGRESS at once. Completion is awaited as writability,
  // and the outcome is then read from SO_ERROR.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      close(fd);
      return -1;
    }
    const loop::Wake wake = waitWithin(fd, loop::Direction::Write, timeout);
    if (wake != loop::Wake::Ready) {
      // Any wake other than Ready or TimedOut is reported as EBADF.
      err = wake == loop::Wake::TimedOut ? ETIMEDOUT : EBADF;
      close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) {
      err = soErr;
      close(fd);
      return -1;
    }
  }
  return fd;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The addresses of host:port. A numeric address needs no look-up; a host name is looked up
// on the helper thread for blocking calls (the look-up blocks), within the dial time-out.
Result<AddressList> resolve(const Options& o, const std::string& where) {
  const std::string port = std::to_string(o.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The numeric-only attempt never blocks. Only EAI_NONAME, meaning the host is a name, falls
  // through to the helper-thread look-up; any other error is final.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &list);
  if (rc == 0) return AddressList(list, &freeaddrinfo);
  if (rc != EAI_NONAME) return connectError(where, text::SystemErrorText(gai_strerror(rc)));

  // Shared with the helper thread, which may finish after we gave up waiting.
  struct Lookup {
    loop::Signal done;
    int rc = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
      if (list) freeaddrinfo(list);
    }
  };
  // The state is heap-shared with the thread, so a look-up finishing after the time-out still
  // writes into live memory, and ~Lookup then frees its list.
  auto lookup = std::make_shared<Lookup>();
  loop::RunBlocking([lookup, host = o.host, port] {
    addrinfo byName{};
    byName.ai_socktype = SOCK_STREAM;
    lookup->rc = getaddrinfo(host.c_str(), port.c_str(), &byName, &lookup->list);
    lookup->done.Notify();
  });
  // This wait is bounded by dialTimeout alone; connecting to each address then gets its own
  // dialTimeout in connectWithin.
  if (lookup->done.Wait(Context::Background(), loop::Clock::now() + o.dialTimeout) != loop::Wake::Ready) {
    return connectError(where, "host name lookup took too long");
  }
  if (lookup->rc != 0) return connectError(where, text::SystemErrorText(gai_strerror(lookup->rc)));
  // Ownership of the list moves to the returned AddressList, and clearing lookup->list keeps
  // ~Lookup from freeing it a second time.
  AddressList out(lookup->list, &freeaddrinfo);
  lookup->list = nullptr;
  return out;
}

// Why a connection could not be made, from connectWithin's errno.
std::string connectFailure(int err) {
  return err == ETIMEDOUT ? "no answer in time" : text::ErrnoText(err);
}

Result<int> dialSocket(const Options& o) {
  int err = 0;
  const std::string where = addressText(o);
  if (o.unixSocket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for a terminating NUL, which the zeroed addr supplies, so a path of
    // sizeof sun_path bytes or more is refused.
    if (o.path.size() >= sizeof addr.sun_path) return connectError(where, "socket path too long");
    std::memcpy(addr.sun_path, o.path.data(), o.path.size());
    int fd = connectWithin(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, o.dialTimeout, err);
    if (fd < 0) return connectError(where, connectFailure(err));
    return fd;
  }
  auto list = resolve(o, where);
  if (!list.ok()) return list.error();
  int fd = -1;
  // Addresses are tried in getaddrinfo order until one connects. err keeps only the last failure,
  // which is the one reported.
  for (addrinfo* a = list->get(); a && fd < 0; a = a->ai_next) {
    fd = connectWithin(a->ai_family, a->ai_addr, a->ai_addrlen, o.dialTimeout, err);
  }
  if (fd < 0) return connectError(where, connectFailure(err));
  int one = 1;
  // TCP_NODELAY sends each small command at once instead of holding it back under Nagle's
  // algorithm; it is set for TCP only.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Builds a RESP2 array of bulk strings: {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
// Lengths are byte counts, so arguments may hold any bytes, CRLF included.
std::string encodeCommand(const std::vector<std::string_view>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (auto arg : args) {
    out += "$";
    out += std::to_string(arg.size());
    out += "\r\n";
    out.append(arg);
    out += "\r\n";
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::New(const std::string& caFile) {
  // Writes on a TLS connection whose peer has gone would otherwise raise SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("redis: " + opensslText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Peer verification is required, so a server certificate that does not chain to the trusted
  // roots fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return Error::New("redis: loading trusted certificates: " + opensslText());
  }
  return std::shared_ptr<TlsContext>(new TlsContext(ctx));
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Options& options, TlsContext* tls) {
  auto fd = dialSocket(options);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<Connection> conn(new Connection(*fd, options));
  if (options.tls) {
    if (Error err = conn->startTls(tls); !err.ok()) return err;
  }
  if (!options.password.empty()) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!options.username.empty()) auth.push_back(options.username);
    auth.push_back(options.password);
    auto reply = conn->RoundTrip(auth);
    if (!reply.ok()) return reply.error();
  }
  if (options.db != 0) {
    const std::string db = std::to_string(options.db);
    auto reply = conn->RoundTrip({"SELECT", db});
    if (!reply.ok()) return reply.error();
  }
  return conn;
}

Error Connection::startTls(TlsContext* tls) {
  // The SSL object sits on the already connected non-blocking fd, so SSL_connect reports WANT_READ
  // or WANT_WRITE instead of blocking.
  ssl_ = SSL_new(tls->get());
  if (!ssl_) return Error::New("redis: " + opensslText());
  SSL_set_fd(ssl_, fd_);
  // The name checked against the certificate: an IP address or a host name.
  in6_addr ip6;
  in_addr ip4;
  const char* host = options_.host.c_str();
  // An IP literal is matched against the certificate's IP entries and is not sent as SNI. A host
  // name is sent as SNI and checked as the expected host.
  if (inet_pton(AF_INET, host, &ip4) == 1 || inet_pton(AF_INET6, host, &ip6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host);
  } else {
    SSL_set_tlsext_host_name(ssl_, host);
    SSL_set1_host(ssl_, host);
  }
  const std::string failed = "redis: TLS handshake with " + options_.host + ": ";
  for (;;) {
    // The error queue is cleared before each attempt so opensslText reports this failure, not an
    // older one.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    const int code = SSL_get_error(ssl_, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      // When certificate verification failed, the verifier's reason is given instead of the
      // generic error queue text.
      long verify = SSL_get_verify_result(ssl_);
      std::string text = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : opensslText();
      return Error::New(failed + text);
    }
    // The loop retries after each wait, and each wait gets a full time-out, so the handshake as a
    // whole has no single overall bound.
    const loop::Wake wake = code == SSL_ERROR_WANT_WRITE
                                ? waitFor(loop::Direction::Write, options_.writeTimeout)
                                : waitFor(loop::Direction::Read, options_.readTimeout);
    if (wake != loop::Wake::Ready) return Error::New(failed + "no answer in time");
  }
}

// options_ keeps a reference, so the Options passed to Dial must outlive the Connection.
Connection::Connection(int fd, const Options& options)
    : fd_(fd), socket_(std::make_unique<loop::Descriptor>(fd)), options_(options) {}

loop::Wake Connection::waitFor(loop::Direction direction, std::chrono::milliseconds limit) {
  return socket_->Wait(direction, Context::Background(), loop::Clock::now() + limit);
}

Connection::~Connection() {
  socket_.reset();  // before the socket closes
  if (ssl_) {
    // close_notify is sent only when the connection was not marked broken.
    if (!broken_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) close(fd_);
}

bool Connection::StaleWhileIdle() const {
  // Unparsed bytes still in the buffer also mean the connection is out of step with the server.
  if (pos_ < end_) return true;
  char byte;
  // Peeking without waiting neither consumes nor blocks. EAGAIN means nothing arrived and the
  // connection is kept; any other error counts as stale.
  ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // orderly close by the server
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  // Bytes waiting on an idle connection: a TLS close_notify or protocol garbage.
  return true;
}

Error Connection::ioError(std::string message) {
  broken_ = true;
  return Error::New(std::move(message));
}

Error Connection::closedError() {
  return ioError("Redis at " + addressText(options_) + " closed the connection");
}

Error Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    int code = SSL_ERROR_WANT_WRITE;  // what to wait for when nothing could be written
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      code = SSL_get_error(ssl_, n);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        return ioError("cannot write to Redis at " + addressText(options_) + ": " + opensslText());
      }
    } else {
      // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on a plain socket. TLS writes rely
      // instead on SIGPIPE being ignored in TlsContext::New.
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return ioError("cannot write to Redis at " + addressText(options_) + ": " + text::ErrnoText(errno));
    }
    // TLS may need to read before it can write (a key update); either wait counts as the
    // write's.
    if (waitFor(code == SSL_ERROR_WANT_READ ? loop::Direction::Read : loop::Direction::Write,
                options_.writeTimeout) != loop::Wake::Ready) {
      return ioError("cannot write to Redis at " + addressText(options_) + " in time");
    }
  }
  return {};
}

// Makes room for a read of at least kMinRead bytes: the unread bytes move to the front,
// and the buffer grows when they fill most of it.
void Connection::makeRoom() {
  // When everything has been parsed, the offsets reset to the start without copying.
  if (pos_ == end_) pos_ = end_ = 0;
  if (cap_ - end_ >= kMinRead) return;
  const std::size_t unread = end_ - pos_;
  // With kMinRead at 64 KiB: cap_ 128 KiB, pos_ 100 KiB and end_ 120 KiB leave 8 KiB at the end
  // and 20 KiB unread. 108 KiB would be free after moving, so the unread bytes slide to the front.
  if (pos_ > 0 && cap_ - unread >= kMinRead) {
    std::memmove(buf_.get(), buf_.get() + pos_, unread);
  } else {
    // Growth at least doubles and always leaves kMinRead free after the unread bytes. The first
    // call, with cap_ 0 and nothing unread, allocates exactly kMinRead.
    const std::size_t cap = std::max(cap_ * 2, unread + kMinRead);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (unread > 0) std::memcpy(grown.get(), buf_.get() + pos_, unread);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  pos_ = 0;
  end_ = unread;
}

Error Connection::fill() {
  makeRoom();
  // One read takes all that has arrived (a whole batch reply, often), up to the free space.
  char* into = buf_.get() + end_;
  const std::size_t room = cap_ - end_;
  for (;;) {
    int code = SSL_ERROR_WANT_READ;  // what to wait for when nothing could be read
    if (ssl_) {
      ERR_clear_error();
      // SSL_read takes an int, so the free room is capped at INT_MAX.
      const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return {};
      }
      code = SSL_get_error(ssl_, n);
      // ZERO_RETURN is the server's TLS close_notify, reported like a plain close.
      if (code == SSL_ERROR_ZERO_RETURN) return closedError();
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        return ioError("cannot read from Redis at " + addressText(options_) + ": " + opensslText());
      }
    } else {
      const ssize_t n = recv(fd_, into, room, 0);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) return closedError();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return ioError("cannot read from Redis at " + addressText(options_) + ": " + text::ErrnoText(errno));
    }
    // TLS may need to write before it can read (a renegotiation); either wait counts as
    // the read's.
    if (waitFor(code == SSL_ERROR_WANT_WRITE ? loop::Direction::Write : loop::Direction::Read,
                options_.readTimeout) != loop::Wake::Ready) {
      return ioError("no reply from Redis at " + addressText(options_) + " in time");
    }
  }
}

Result<std::string> Connection::readLine() {
  for (;;) {
    // Each pass rescans from pos_, so a line split across reads is found once fill has appended
    // the rest.
    const std::string_view unread(buf_.get() + pos_, end_ - pos_);
    auto end = unread.find("\r\n");
    if (end != std::string_view::npos) {
      std::string line(unread.substr(0, end));
      pos_ += end + 2;
      return line;
    }
    if (Error err = fill(); !err.ok()) return err;
  }
}

Result<std::string> Connection::readExact(std::size_t n) {
  // Waits for the n body bytes plus the closing CRLF, so "$5" needs 7 bytes; fill grows the buffer
  // through makeRoom as needed.
  while (end_ - pos_ < n + 2) {
    if (Error err = fill(); !err.ok()) return err;
  }
  // A body not followed by CRLF leaves the stream out of step, so this marks the connection
  // broken.
  if (std::string_view(buf_.get() + pos_ + n, 2) != "\r\n")
    return ioError("redis: protocol error: bad bulk ending");
  std::string out(buf_.get() + pos_, n);
  pos_ += n + 2;
  return out;
}

Result<Reply> Connection::readReply(int depth) {
  if (depth > kMaxReplyDepth) return ioError("redis: protocol error: reply nested too deeply");
  auto line = readLine();
  if (!line.ok()) return line.error();
  // An empty line has no type byte to dispatch on.
  if (line->empty()) return ioError("redis: protocol error: empty reply line");
  const char kind = (*line)[0];
  std::string_view rest = std::string_view(*line).substr(1);
  Reply reply;
  auto parseInt = [&](int64_t& out) {
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    return ec == std::errc() && p == rest.data() + rest.size();
  };
  switch (kind) {
    case '+':
      reply.type = Reply::Type::Status;
      reply.str = std::string(rest);
      return reply;
    case '-':
      // A server error is returned without ioError, so the connection stays usable for the next
      // command.
      return Error::New(std::string(rest));
    case ':':
      reply.type = Reply::Type::Integer;
      if (!parseInt(reply.integer)) return ioError("redis: protocol error: bad integer");
      return reply;
    case '$': {
      int64_t n;
      if (!parseInt(n) || n < -1) return ioError("redis: protocol error: bad bulk length");
      // Length -1 is RESP2's null bulk string, and the default Reply is already Nil.
      if (n == -1) return reply;  // Nil
      auto body = readExact(static_cast<std::size_t>(n));
      if (!body.ok()) return body.error();
      reply.type = Reply::Type::Bulk;
      reply.str = std::move(*body);
      return reply;
    }
    case '*': {
      int64_t n;
      if (!parseInt(n) || n < -1) return ioError("redis: protocol error: bad array length");
      // A null array, "*-1", also yields Nil.
      if (n == -1) return reply;
      reply.type = Reply::Type::Array;
      // n comes from the server, so the reservation is capped: a claimed billion elements reserves
      // only 1024, and the vector grows only as elements really arrive.
      reply.elements.reserve(static_cast<std::size_t>(std::min<int64_t>(n, kMaxReserve)));
      for (int64_t i = 0; i < n; ++i) {
        auto element = readReply(depth + 1);
        // An error element is data inside the array, not a failed command.
        if (!element.ok()) {
          // broken_ separates a failed read, which ends the whole reply, from a server error
          // element. That element is kept as a Status holding the server's text.
          if (broken_) return element.error();
          Reply err;
          err.type = Reply::Type::Status;
          err.str = element.error().Message();
          reply.elements.push_back(std::move(err));
          continue;
        }
        reply.elements.push_back(std::move(*element));
      }
      return reply;
    }
    default:
      return ioError(std::string("redis: protocol error: unexpected reply type '") + kind + "'");
  }
}

Result<Reply> Connection::RoundTrip(const std::vector<std::string_view>& args) {
  // The whole command is written before any reply is read, so one command is in flight at a time.
  if (Error err = writeAll(encodeCommand(args)); !err.ok()) return err;
  return readReply(0);
}

}  // namespace platform::redis
