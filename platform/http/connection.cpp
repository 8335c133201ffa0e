#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http/wire.h"
#include "platform/log.h"
#include "platform/loop/coroutine.h"
#include "platform/text/ascii.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLingerDrainBytes = 4 << 20;
constexpr std::chrono::seconds kLingerTime{1};

// The bytes read and not yet parsed. It starts at one step and grows by one step only when
// full, so a head in progress costs about its own size; it is freed with its exchange.
class ReadBuffer {
 public:
  static constexpr std::size_t kStep = 4096;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { std::free(data_); }

  bool Empty() const { return begin_ == end_; }
  std::size_t Capacity() const { return capacity_; }
  std::string_view Unread() const { return {data_ + begin_, end_ - begin_}; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for the next read, growing the buffer to at most `limit` bytes; empty when it is
  // full at the limit.
  std::pair<char*, std::size_t> Space(std::size_t limit) {
    if (end_ == capacity_) {
      if (begin_ > 0) {
        std::memmove(data_, data_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (capacity_ < limit) {
        const std::size_t grown = std::min(capacity_ + kStep, std::max(limit, kStep));
        void* data = std::realloc(data_, grown);
        if (data == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(data);
        capacity_ = grown;
      }
    }
    return {data_ + end_, capacity_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

  // The whole buffer as scratch space, its contents dropped (for draining a closing
  // connection).
  std::pair<char*, std::size_t> Scratch() {
    begin_ = end_ = 0;
    return Space(kStep);
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};

// What a connection holds only while it has requests to serve.
struct Exchange {
  ReadBuffer in;
  Request req;
  std::optional<RequestParser> parser;  // of the request being read
  BufferedWriter writer;
  std::string out;

  // The bytes its buffers and strings hold.
  std::size_t Footprint() const {
    return in.Capacity() + req.method.capacity() + req.target.capacity() + req.rawPath.capacity() +
           req.path.capacity() + req.rawQuery.capacity() + req.header.Footprint() + req.body.capacity() +
           req.remoteAddr.capacity() + req.remoteIP.capacity() + writer.Footprint() + out.capacity();
  }
};

// The exchanges of finished requests, kept by each loop thread for its next requests: a
// request starts with the room its predecessors grew (buffers, header strings) instead of
// allocating it anew, while idle connections still hold none. The pool is bounded, and an
// exchange that a large head or body went through is freed rather than kept.
class ExchangePool {
 public:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;

  std::unique_ptr<Exchange> Take() {
    if (spare_.empty()) return std::make_unique<Exchange>();
    std::unique_ptr<Exchange> ex = std::move(spare_.back());
    spare_.pop_back();
    return ex;
  }

  void Give(std::unique_ptr<Exchange> ex) {
    if (spare_.size() >= kKept || ex->Footprint() > kKeptBytes) return;
    ex->req.ctx.reset();
    ex->parser.reset();
    spare_.push_back(std::move(ex));
  }

 private:
  std::vector<std::unique_ptr<Exchange>> spare_;
};

thread_local ExchangePool exchangePool;

enum class Fill { Got, WouldBlock, Closed, Full };

int refusalStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, int fd, int family, std::string remoteAddr, std::string remoteIP,
             const ServerShared& shared, LoopConnections& loop)
      : io_(io),
        socket_(io),
        timer_(io),
        remoteAddr_(std::move(remoteAddr)),
        remoteIP_(std::move(remoteIP)),
        shared_(shared),
        options_(shared.options),
        loop_(loop) {
    boost::system::error_code ec;
    socket_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    loop_.open_.insert(this);
  }

  ~Connection() {
    loop_.open_.erase(this);
    boost::system::error_code ignored;
    socket_.close(ignored);
    shared_.ended();
  }

  void Start() {
    if (!socket_.is_open()) return;
    if (loop_.closed_) Shutdown();
    // A new connection has the head time to send its first byte.
    setDeadline(Clock::now() + options_.headerReadTimeout);
    waitForBytes();
  }

  // Ends the connection from outside: whatever it waits for wakes and finds it shut.
  void Shutdown() { ::shutdown(fd(), SHUT_RDWR); }

 private:
  int fd() { return socket_.native_handle(); }

  // --- Between requests and while a head arrives: plain handlers, no coroutine.

  // Bytes of a request are awaited with the connection's read wait (see below).
  void waitForBytes() {
    readRole_ = ReadRole::Bytes;
    if (!readWaitPending_) startReadWait();
  }

  void onReadable() {
    if (!ex_) {
      // Idle no more: the head's time counts from its first byte.
      ex_ = exchangePool.Take();
      startRequest();
      clearDeadline();
      headStart_ = Clock::now();
    }
    for (;;) {
      switch (fill()) {
        case Fill::Got:
          break;
        case Fill::WouldBlock:
          setDeadline(headStart_ + options_.headerReadTimeout);
          waitForBytes();
          return;
        case Fill::Closed:
          return;
        case Fill::Full:
          spawn([](Connection& c) { c.reply(431); });
          return;
      }
      const beast::error_code ec = feed();
      if (ec && ec != bhttp::error::need_more) {
        const int status = refusalStatus(ec);
        spawn([status](Connection& c) { c.reply(status); });
        return;
      }
      if (ex_->parser->is_header_done()) {
        spawn([](Connection& c) { c.serve(); });
        return;
      }
    }
  }

  // Runs body on a coroutine. Once it returns, a read wait that no one awaits any more (the
  // connection closes instead of going idle) is cancelled, so that it does not keep the
  // connection open.
  template <class Body>
  void spawn(Body body) {
    loop::Spawn(io_, [self = shared_from_this(), body] {
      body(*self);
      if (self->readRole_ != ReadRole::Bytes) self->cancelReadWait();
    });
  }

  // A fresh Request and parser for the next request on the connection.
  void startRequest() {
    Request& r = ex_->req;
    r.method.clear();
    r.target.clear();
    r.rawPath.clear();
    r.path.clear();
    r.rawQuery.clear();
    r.header.Clear();
    r.body.clear();
    r.remoteAddr = remoteAddr_;
    r.remoteIP = remoteIP_;
    r.ctx.reset();
    ex_->parser.emplace(r, options_.maxHeaderFields);
    ex_->parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    ex_->parser->body_limit(options_.maxBodyBytes);
    headBytes_ = 0;
  }

  // Reads what the socket holds into the buffer, without waiting.
  Fill fill() {
    auto [space, size] = ex_->in.Space(std::max(options_.maxHeaderBytes, ReadBuffer::kStep));
    if (size == 0) return Fill::Full;
    for (;;) {
      const ssize_t n = ::recv(fd(), space, size, MSG_DONTWAIT);
      if (n > 0) {
        ex_->in.Commit(static_cast<std::size_t>(n));
        return Fill::Got;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::WouldBlock;
      return Fill::Closed;
    }
  }

  // Hands the buffered bytes to the parser. need_more: it waits for bytes not yet read.
  // The parser takes a head field by field as its lines arrive; its own limit bounds only
  // the part not yet taken, so the head is bounded here in all.
  beast::error_code feed() {
    ReadBuffer& in = ex_->in;
    RequestParser& parser = *ex_->parser;
    for (;;) {
      if (in.Empty()) return bhttp::error::need_more;
      beast::error_code ec;
      std::string_view unread = in.Unread();
      const bool inHead = !parser.is_header_done();
      if (inHead) unread = unread.substr(0, options_.maxHeaderBytes - headBytes_);
      const std::size_t used = parser.put(asio::const_buffer(unread.data(), unread.size()), ec);
      in.Consume(used);
      if (inHead) {
        headBytes_ += used;
        if (parser.is_header_done()) {
          // The head stops the parser (not eager yet), so `used` counted it alone.
          parser.eager(true);
        } else if (ec == bhttp::error::need_more &&
                   headBytes_ + in.Unread().size() >= options_.maxHeaderBytes) {
          return bhttp::error::header_limit;
        }
      }
      if (ec || parser.is_done()) return ec;
      if (used == 0) return bhttp::error::need_more;
    }
  }

  // --- On the coroutine: body, handler, reply, then the next buffered request.

  void serve() {
    for (;;) {
      if (!readBody()) return;
      Request& r = ex_->req;
      if (!SplitTarget(r)) {
        reply(400);
        return;
      }
      const int version = ex_->parser->version();
      bool keepAlive = ex_->parser->keep_alive();
      if (!runHandler()) return;
      if (!sendResponse(version, keepAlive)) return;
      if (!keepAlive) {
        lingerClose();
        return;
      }
      startRequest();
      if (ex_->in.Empty()) {
        goIdle();
        return;
      }
      const beast::error_code ec = feed();
      if (ec && ec != bhttp::error::need_more) {
        reply(refusalStatus(ec));
        return;
      }
      if (!ex_->parser->is_header_done()) {
        // Part of a pipelined head: its time counts from now.
        headStart_ = Clock::now();
        setDeadline(headStart_ + options_.headerReadTimeout);
        waitForBytes();
        return;
      }
    }
  }

  // Reads the rest of a request whose head is complete. False: the connection ends (it
  // may have been answered with a refusal).
  bool readBody() {
    RequestParser& parser = *ex_->parser;
    if (parser.is_done()) return true;
    setDeadline(Clock::now() + options_.bodyReadTimeout);
    if (parser.version() >= 11 && text::EqualFoldASCII(ex_->req.header.Get("Expect"), "100-continue")) {
      if (!send(kContinue, {})) return false;
    }
    for (;;) {
      switch (fill()) {
        case Fill::Got:
          break;
        case Fill::WouldBlock:
          if (!waitFor(tcp::socket::wait_read)) return false;
          continue;
        case Fill::Closed:
          return false;
        case Fill::Full:
          reply(400);
          return false;
      }
      const beast::error_code ec = feed();
      if (ec && ec != bhttp::error::need_more) {
        reply(refusalStatus(ec));
        return false;
      }
      if (parser.is_done()) break;
    }
    clearDeadline();
    return true;
  }

  bool runHandler() {
    Request& r = ex_->req;
    ex_->writer.Reset(r.method == "HEAD");
    auto ctx = Context::WithCancel(Context::Background());
    r.ctx = ctx;
    watchPeer(ctx);
    bool ok = true;
    try {
      shared_.handler(ex_->writer, r);
    } catch (const std::exception& e) {
      log::Println(std::string("http: exception serving ") + remoteAddr_ + ": " + e.what());
      ok = false;
    } catch (...) {
      log::Println("http: exception serving " + remoteAddr_ + ": unknown exception");
      ok = false;
    }
    stopWatching();
    ctx->Cancel();
    return ok;
  }

  bool sendResponse(int version, bool& keepAlive) {
    const BufferedWriter& writer = ex_->writer;
    WriteResponseHead(writer, version, keepAlive, ex_->out);
    return send(ex_->out, BodyAllowed(writer.Status()) ? writer.Body() : std::string_view{});
  }

  // Answers a refused request in plain text and closes the connection.
  void reply(int status) {
    WriteRefusal(status, ex_->out);
    if (send(ex_->out, {})) lingerClose();
  }

  // The connection waits for its next request without a coroutine and without buffers.
  void goIdle() {
    exchangePool.Give(std::move(ex_));
    setDeadline(Clock::now() + options_.idleTimeout);
    waitForBytes();
  }

  // Writes head and body with as few system calls as the socket allows (normally one).
  // While the socket takes nothing, the write limit runs from the last progress.
  bool send(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    iovec* next = iov;
    int count = body.empty() ? 1 : 2;
    const std::optional<Clock::time_point> before = deadline_;
    bool waited = false;
    bool ok = true;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ok = false;
          break;
        }
        if (!waited) setDeadline(Clock::now() + options_.writeTimeout);
        waited = writing_ = true;
        const bool ready = waitFor(tcp::socket::wait_write);
        writing_ = false;
        if (!ready) {
          ok = false;
          break;
        }
        continue;
      }
      if (waited) setDeadline(Clock::now() + options_.writeTimeout);
      auto sent = static_cast<std::size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    if (waited) {
      if (before) {
        setDeadline(*before);
      } else {
        clearDeadline();
      }
    }
    return ok;
  }

  // Closes our side first and reads what the client still sends for a moment, so that
  // unread request bytes do not turn the close into a reset that destroys the reply.
  void lingerClose() {
    ::shutdown(fd(), SHUT_WR);
    setDeadline(Clock::now() + kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerDrainBytes) {
      auto [scratch, size] = ex_->in.Scratch();
      const ssize_t n = ::recv(fd(), scratch, size, MSG_DONTWAIT);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(tcp::socket::wait_read)) continue;
      break;
    }
  }

  // Suspends the coroutine until the socket is ready (or shut down). False on an error.
  bool waitFor(tcp::socket::wait_type type) {
    boost::system::error_code ec;
    loop::Suspend suspended;
    socket_.async_wait(type, suspended.yield()[ec]);
    return !ec;
  }

  // --- The read wait: one wait for the socket's read side at a time serves both the idle
  // connection (the bytes of its next request) and the client-gone watch of a running
  // handler. Each wait registers the socket anew with the loop (a system call), so a watch
  // still pending when the reply has gone out is kept as the wait for the next request.
  // A wait keeps the connection alive; one nobody awaits is cancelled when the connection
  // closes instead (see spawn).

  enum class ReadRole {
    None,   // a wait may still be pending, its readiness then goes unused
    Bytes,  // the connection waits for request bytes (idle, or a head in progress)
    Watch,  // a handler runs: readiness may mean the client went away
  };

  void startReadWait() {
    readWaitPending_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), id = ++readWaitId_](const boost::system::error_code& ec) {
                         self->onReadWait(id, ec);
                       });
  }

  void cancelReadWait() {
    if (readWaitPending_) cancelSocketWaits();
  }

  // Cancels every wait on the socket (asio cancels them all together), the read wait with them.
  void cancelSocketWaits() {
    readWaitPending_ = false;
    ++readWaitId_;  // the cancelled wait's completion is not this connection's news any more
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  void onReadWait(std::uint64_t id, const boost::system::error_code& ec) {
    if (id != readWaitId_) return;
    readWaitPending_ = false;
    switch (std::exchange(readRole_, ReadRole::None)) {
      case ReadRole::Bytes:
        if (!ec) onReadable();
        return;
      case ReadRole::Watch:
        if (ec != asio::error::operation_aborted) onPeerEvent(watchRound_, tcp::socket::wait_read);
        return;
      case ReadRole::None:
        return;
    }
  }

  // --- The client-gone signal: while a handler runs, the socket's read side is watched.
  // A FIN with no request bytes unread, or a reset, cancels the handler's context; once
  // request bytes wait (pipelined, before or after the handler started), only a reset does.

  // The watch is armed once the handler first waits (its coroutine gives the loop a turn),
  // which is also the first moment a cancellation can reach it: a handler that finishes
  // without waiting costs no system call for it.
  void watchPeer(const std::shared_ptr<Context>& ctx) {
    handlerCtx_ = ctx;
    ++watchRound_;
    const auto type = ex_->in.Empty() ? tcp::socket::wait_read : tcp::socket::wait_error;
    asio::post(io_, [weak = weak_from_this(), round = watchRound_, type] {
      auto self = weak.lock();
      if (self && round == self->watchRound_) self->armWatch(type);
    });
  }

  void armWatch(tcp::socket::wait_type type) {
    if (type == tcp::socket::wait_read) {
      readRole_ = ReadRole::Watch;
      if (!readWaitPending_) startReadWait();
      return;
    }
    errorWaitPending_ = true;
    socket_.async_wait(
        type, [weak = weak_from_this(), round = watchRound_, type](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;
          auto self = weak.lock();
          if (!self) return;
          if (round == self->watchRound_) self->errorWaitPending_ = false;
          self->onPeerEvent(round, type);
        });
  }

  void onPeerEvent(std::uint64_t round, tcp::socket::wait_type type) {
    if (round != watchRound_ || !handlerCtx_) return;
    if (type == tcp::socket::wait_read) {
      char c;
      const ssize_t n = ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        armWatch(tcp::socket::wait_error);
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        armWatch(tcp::socket::wait_read);
        return;
      }
    }
    handlerCtx_->Cancel();
  }

  // Ends the watch. A pending read wait stays for the connection's next request; a pending
  // error wait (socket waits are cancelled all together) takes the read wait with it.
  void stopWatching() {
    handlerCtx_.reset();
    ++watchRound_;
    if (readRole_ == ReadRole::Watch) readRole_ = ReadRole::None;
    if (errorWaitPending_) {
      errorWaitPending_ = false;
      cancelSocketWaits();
    }
  }

  // --- Time limits. One timer per connection, moved only when a limit comes earlier than
  // the one it is set for: a limit pushed later (each reply's idle time) costs nothing.

  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (!timerAt_ || at < *timerAt_) armTimer(at);
  }

  void clearDeadline() { deadline_.reset(); }

  void armTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  void onTimer() {
    timerAt_.reset();
    if (!deadline_) return;
    if (Clock::now() < *deadline_) {
      armTimer(*deadline_);
      return;
    }
    deadline_.reset();
    // A reply the client does not take is dropped at once: the close resets the connection
    // rather than leave its unsent bytes to the kernel.
    if (writing_) {
      const linger abort{1, 0};
      ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    Shutdown();
  }

  friend class LoopConnections;

  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string remoteAddr_;
  const std::string remoteIP_;
  const ServerShared& shared_;
  const ServerOptions& options_;
  LoopConnections& loop_;

  std::unique_ptr<Exchange> ex_;  // only while there are requests to serve
  Clock::time_point headStart_;
  std::size_t headBytes_ = 0;                  // of the current request's head, taken by the parser
  std::optional<Clock::time_point> deadline_;  // when the connection is shut down
  std::optional<Clock::time_point> timerAt_;   // what the timer is set for
  bool writing_ = false;                       // a reply waits for the socket
  std::shared_ptr<Context> handlerCtx_;        // while a handler runs
  std::uint64_t watchRound_ = 0;
  bool readWaitPending_ = false;        // a read wait is queued with the loop
  std::uint64_t readWaitId_ = 0;        // of the read wait whose completion counts
  ReadRole readRole_ = ReadRole::None;  // what its readiness means now
  bool errorWaitPending_ = false;       // the watch waits for an error (bytes are unread)
};

void LoopConnections::ShutdownAll() {
  closed_ = true;
  for (Connection* conn : open_) conn->Shutdown();
}

void StartConnection(asio::io_context& io, int fd, int family, std::string remoteAddr, std::string remoteIP,
                     const ServerShared& shared, LoopConnections& loop) {
  std::make_shared<Connection>(io, fd, family, std::move(remoteAddr), std::move(remoteIP), shared, loop)
      ->Start();
}

}  // namespace platform::http::detail
