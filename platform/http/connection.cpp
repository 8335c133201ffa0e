#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/exchange.h"
#include "platform/http/read_wait.h"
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
using loop::ShareKey;

constexpr std::size_t kLingerDrainBytes = 4 << 20;
constexpr std::chrono::seconds kLingerTime{1};
// The bytes looked at for a request line ahead of reading it; a longer line waits its turn.
constexpr std::size_t kLookAhead = 1024;

enum class Fill { Got, WouldBlock, Closed, Full };

// What a connection whose client may not have another request read does with its next one.
enum class Ahead {
  Read,      // it answers at once, or nothing has arrived: read as usual
  HoldBack,  // it may wait for a database, or its line is incomplete or no request line
  End,       // the peer has gone (or the connection was shut down) before a whole line came
};

// What follows once a write has gone out.
enum class AfterWrite {
  ReadBody,     // the interim 100 Continue: the body comes next
  NextRequest,  // a reply on a kept-alive connection
  Linger,       // a last reply: close once the peer has had it
};

int refusalStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, int fd, const Peer& peer, const ServerShared& shared, LoopConnections& loop)
      : io_(io),
        socket_(io),
        timer_(io),
        readWait_(socket_, [this] { onReadable(); }),
        tenancy_(peer.client, loop.nextSerial_++, loop),
        remoteAddr_(peer.addr),
        remoteIP_(peer.ip),
        shared_(shared),
        options_(shared.options),
        loop_(loop) {
    boost::system::error_code ec;
    socket_.assign(peer.family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    loop_.open_.emplace(tenancy_.serial(), this);
  }

  ~Connection() {
    loop_.open_.erase(tenancy_.serial());
    loop_.Leave(tenancy_);
    boost::system::error_code ignored;
    socket_.close(ignored);
    shared_.ended();
  }

  void Start() {
    if (!socket_.is_open()) return;
    if (loop_.closed_) Shutdown();
    // A new connection has the head time to send its first byte.
    const auto now = Clock::now();
    setDeadline(now + options_.headerReadTimeout);
    if (!stand(Standing::Idle, now)) return;
    readWait_.AwaitBytes(shared_from_this());
  }

  // Ends the connection from outside: whatever it waits for wakes and finds it shut.
  void Shutdown() { ::shutdown(fd(), SHUT_RDWR); }

  // Closed to make room: goes now, whatever it waits for; a request waiting for its turn
  // leaves the queue.
  void CloseForRoom() {
    const auto self = shared_from_this();
    if (tenancy_.standing() == Standing::Writing) dropUnsentReply();
    Shutdown();
    const bool wasQueued = queuedAt_.has_value();
    leaveSlots();
    if (wasQueued) loop_.readOnHeldBack(client());
    end();
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // a reply's wait for the socket
  }

 private:
  int fd() { return socket_.native_handle(); }
  ShareKey client() const { return tenancy_.client(); }

  // Tells the loop's lists where the connection stands. False: it has been closed to make
  // room, and ends.
  bool stand(Standing standing, Clock::time_point since = {}, std::size_t held = 0) {
    // A connection being served is on no list: staying so needs no lock.
    if (standing == Standing::Serving && tenancy_.standing() == Standing::Serving) return true;
    if (!loop_.Stand(tenancy_, standing, since, held)) {
      CloseForRoom();
      return false;
    }
    return true;
  }

  // A reply the client does not take is dropped at once: the close resets the connection
  // rather than leave its unsent bytes to the kernel.
  void dropUnsentReply() {
    const linger abort{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  // Off the loop's queue for a handler slot and its held-back list, if on either.
  void leaveSlots() {
    if (queuedAt_) loop_.slots_.Drop(lane_, *std::exchange(queuedAt_, std::nullopt));
    if (heldBackAt_) loop_.slots_.Release(client(), *std::exchange(heldBackAt_, std::nullopt));
  }

  // The queue and the held-back lists were cleared: its places there are gone.
  void forgetSlots() {
    queuedAt_.reset();
    heldBackAt_.reset();
  }

  // Ends the connection: with no wait pending any more, it goes once the code that holds
  // it returns.
  void end() { readWait_.Cancel(); }

  // --- Reading a request: plain handlers, no coroutine.

  // A body already on its way is read on whatever its client has waiting; a head is read
  // past the client's share only when it answers at once.
  void onReadable() {
    if ((!ex_ || !bodyStarted_) && !loop_.slots_.MayRead(client()) && !readAhead()) return;
    if (!ex_) {
      if (!stand(Standing::Serving)) return;
      beginRequest();
    }
    readRequest();
  }

  // Its client has its share of requests waiting: whether the next request is read all the
  // same. False: it has been held back or ended.
  bool readAhead() {
    switch (lookAhead()) {
      case Ahead::Read:
        return true;
      case Ahead::HoldBack:
        holdBack();
        return false;
      case Ahead::End:
        end();
        return false;
    }
    return false;
  }

  // Looks at the next request's line without taking it: in the parser, else in the bytes
  // buffered and then those the kernel holds (peeked, so that a connection held back leaves
  // them there). An incomplete line is held back rather than awaited: the socket stays
  // readable, and a wait for more would wake at once, again and again.
  Ahead lookAhead() {
    Request next;
    if (ex_ && !ex_->req.target.empty()) {  // the parser has taken the line
      next.method = ex_->req.method;
      next.target = ex_->req.target;
      return SplitTarget(next) && answersAtOnce(next) ? Ahead::Read : Ahead::HoldBack;
    }
    char bytes[kLookAhead];
    std::size_t have = 0;
    if (ex_) {
      const std::string_view unread = ex_->in.Unread();
      have = std::min(unread.size(), sizeof bytes);
      std::memcpy(bytes, unread.data(), have);
    }
    if (!ReadRequestLine({bytes, have}, next)) {
      if (have == sizeof bytes) return Ahead::HoldBack;
      ssize_t n;
      do {
        n = ::recv(fd(), bytes + have, sizeof bytes - have, MSG_PEEK | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Ahead::Read;
      if (n <= 0) return Ahead::End;
      have += static_cast<std::size_t>(n);
      next = Request{};
      if (!ReadRequestLine({bytes, have}, next)) return Ahead::HoldBack;
    }
    return answersAtOnce(next) ? Ahead::Read : Ahead::HoldBack;
  }

  bool answersAtOnce(const Request& r) const { return options_.answersAtOnce && options_.answersAtOnce(r); }

  // Idle no more: the head's time counts from its first byte.
  void beginRequest() {
    ex_ = ExchangePool::OfThisThread().Take();
    startRequest();
    clearDeadline();
    headStart_ = Clock::now();
  }

  // Its client has its share of requests waiting: the connection is not read (what it holds
  // counted against the budget) until one of them gets its slot. Its time does not run
  // meanwhile: the wait is the server's.
  void holdBack() {
    clearDeadline();
    if (!stand(Standing::HeldBack, Clock::now(), ex_ ? ex_->Footprint() : 0)) return;
    heldBackAt_ = loop_.slots_.HoldBack(client(), shared_from_this());
  }

  // Its client's turn has come: reads on.
  void readOn() {
    heldBackAt_.reset();
    if (!stand(Standing::Serving)) return;
    if (ex_) {
      headStart_ = Clock::now();
    } else {
      beginRequest();
    }
    readRequest();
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
    bodyStarted_ = false;
  }

  // Parses what is buffered and reads what the socket holds until the request is complete,
  // refused, or waits for more bytes.
  void readRequest() {
    RequestParser& parser = *ex_->parser;
    for (;;) {
      const beast::error_code ec = feed();
      if (ec && ec != bhttp::error::need_more) {
        refuse(refusalStatus(ec));
        return;
      }
      if (parser.is_done()) {
        serveRequest();
        return;
      }
      if (parser.is_header_done() && !bodyStarted_) {
        bodyStarted_ = true;
        setDeadline(Clock::now() + options_.bodyReadTimeout);
        if (parser.version() >= 11 && text::EqualFoldASCII(ex_->req.header.Get("Expect"), "100-continue")) {
          write(kContinue, {}, AfterWrite::ReadBody);
          return;
        }
      }
      switch (fill()) {
        case Fill::Got:
          continue;
        case Fill::WouldBlock:
          awaitMore();
          return;
        case Fill::Closed:
          end();
          return;
        case Fill::Full:
          refuse(bodyStarted_ ? 400 : 431);
          return;
      }
    }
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

  // The request waits for bytes still to come: its time runs from its first byte (the
  // head's) or from the end of its head (the body's), and what it holds meanwhile counts
  // against the server's memory budget.
  void awaitMore() {
    if (!bodyStarted_) setDeadline(headStart_ + options_.headerReadTimeout);
    if (!stand(Standing::Arriving, headStart_, ex_->Footprint())) return;
    readWait_.AwaitBytes(shared_from_this());
  }

  // --- The handler, on a coroutine of the loop.

  void serveRequest() {
    clearDeadline();
    if (!stand(Standing::Serving)) return;
    if (!SplitTarget(ex_->req)) {
      refuse(400);
      return;
    }
    lane_ = answersAtOnce(ex_->req) ? Lane::AtOnce : Lane::Waits;
    if (!loop_.slots_.TryTake(client(), lane_)) {
      // Every handler slot of its lane is taken: the request waits its turn, its bytes
      // counted against the memory budget.
      if (!stand(Standing::Queued, Clock::now(), ex_->Footprint())) return;
      queuedAt_ = loop_.slots_.Wait(client(), lane_, shared_from_this());
      return;
    }
    startHandler();
  }

  void startHandler() {
    loop::Spawn(io_, [self = shared_from_this()] { self->handleRequest(); }, client());
  }

  // A queued request's turn has come, its slot taken. False: it was closed meanwhile.
  bool admit() {
    queuedAt_.reset();
    if (!stand(Standing::Serving)) return false;
    startHandler();
    return true;
  }

  void handleRequest() {
    const int version = ex_->parser->version();
    bool keepAlive = ex_->parser->keep_alive();
    const bool ok = runHandler();
    handlerEnded();
    if (!ok) {
      end();
      return;
    }
    const BufferedWriter& writer = ex_->writer;
    WriteResponseHead(writer, version, keepAlive, ex_->out);
    write(ex_->out, BodyAllowed(writer.Status()) ? writer.Body() : std::string_view{},
          keepAlive ? AfterWrite::NextRequest : AfterWrite::Linger);
  }

  bool runHandler() {
    Request& r = ex_->req;
    ex_->writer.Reset(r.method == "HEAD");
    auto ctx = Context::WithCancel(Context::Background());
    r.ctx = ctx;
    readWait_.Watch(shared_from_this(), ctx, !ex_->in.Empty());
    bool ok = true;
    try {
      shared_.handler(ex_->writer, r);
    } catch (const std::exception& e) {
      log::Println("handler threw serving " + remoteAddr_ + ": " + e.what());
      ok = false;
    } catch (...) {
      log::Println("handler threw serving " + remoteAddr_ + ": an exception of unknown type");
      ok = false;
    }
    readWait_.StopWatching();
    ctx->Cancel();
    return ok;
  }

  // The slot goes to the request next in turn; its client, with one request fewer waiting,
  // may have a connection held back read on.
  void handlerEnded() {
    ShareKey holder = client();  // of the slot being freed
    while (std::shared_ptr<Connection> next = loop_.slots_.Free(holder, lane_)) {
      holder = next->client();
      const bool started = next->admit();
      loop_.readOnHeldBack(holder);
      if (started) return;
      // Closed meanwhile: the slot it was given goes on.
    }
  }

  // --- After a reply: the next request, idle, or the close.

  void nextRequest() {
    startRequest();
    if (ex_->in.Empty()) {
      goIdle();
      return;
    }
    // A pipelined request: its time counts from now, unless its client is to wait.
    ex_->ReleaseLargeReply();
    if (!loop_.slots_.MayRead(client()) && !readAhead()) return;
    headStart_ = Clock::now();
    readRequest();
  }

  // The connection waits for its next request without a coroutine and without buffers.
  void goIdle() {
    ExchangePool::OfThisThread().Give(std::move(ex_));
    const auto now = Clock::now();
    setDeadline(now + options_.idleTimeout);
    if (!stand(Standing::Idle, now)) return;
    readWait_.AwaitBytes(shared_from_this());
  }

  // Answers a refused request in plain text and closes the connection.
  void refuse(int status) {
    WriteRefusal(status, ex_->out);
    write(ex_->out, {}, AfterWrite::Linger);
  }

  // Closes our side first and reads what the client still sends for a moment, so that
  // unread request bytes do not turn the close into a reset that destroys the reply.
  void lingerClose() {
    readWait_.Cancel();
    ::shutdown(fd(), SHUT_WR);
    setDeadline(Clock::now() + kLingerTime);
    drained_ = 0;
    drain();
  }

  void drain() {
    while (drained_ < kLingerDrainBytes) {
      auto [scratch, size] = ex_->in.Scratch();
      const ssize_t n = ::recv(fd(), scratch, size, MSG_DONTWAIT);
      if (n > 0) {
        drained_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             if (!ec) self->drain();
                           });
      }
      return;
    }
  }

  // --- Writing: head and body with as few system calls as the socket allows (normally
  // one, on the handler's coroutine). A reply the socket does not take at once goes on by
  // plain handlers, its bytes counted against the memory budget, and the write limit runs
  // from its last progress.

  void write(std::string_view head, std::string_view body, AfterWrite then) {
    iov_[0] = {const_cast<char*>(head.data()), head.size()};
    iov_[1] = {const_cast<char*>(body.data()), body.size()};
    next_ = 0;
    count_ = body.empty() ? 1 : 2;
    afterWrite_ = then;
    deadlineBeforeWrite_ = deadline_;
    pushOut();
  }

  // Sends what the socket takes; once all is out, goes on as the write asked.
  void pushOut() {
    bool progressed = false;
    while (count_ > 0) {
      msghdr msg{};
      msg.msg_iov = iov_ + next_;
      msg.msg_iovlen = static_cast<std::size_t>(count_);
      const ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          awaitWritable(progressed);
          return;
        }
        end();
        return;
      }
      progressed = true;
      auto sent = static_cast<std::size_t>(n);
      while (count_ > 0 && sent >= iov_[next_].iov_len) {
        sent -= iov_[next_].iov_len;
        ++next_;
        --count_;
      }
      if (count_ > 0) {
        iov_[next_].iov_base = static_cast<char*>(iov_[next_].iov_base) + sent;
        iov_[next_].iov_len -= sent;
      }
    }
    if (tenancy_.standing() == Standing::Writing) {
      if (deadlineBeforeWrite_) {
        setDeadline(*deadlineBeforeWrite_);
      } else {
        clearDeadline();
      }
      if (!stand(Standing::Serving)) return;
    }
    switch (afterWrite_) {
      case AfterWrite::ReadBody:
        readRequest();
        return;
      case AfterWrite::NextRequest:
        nextRequest();
        return;
      case AfterWrite::Linger:
        lingerClose();
        return;
    }
  }

  void awaitWritable(bool progressed) {
    const bool waited = tenancy_.standing() == Standing::Writing;
    if (!waited || progressed) setDeadline(Clock::now() + options_.writeTimeout);
    if (!waited && !stand(Standing::Writing, Clock::now(), ex_->Footprint())) return;
    socket_.async_wait(tcp::socket::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (ec) {
                           self->end();
                           return;
                         }
                         self->pushOut();
                       });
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
    if (tenancy_.standing() == Standing::Writing) dropUnsentReply();
    Shutdown();
  }

  friend class LoopConnections;

  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  ReadWait readWait_;
  Tenancy tenancy_;  // its standing: Writing while a reply waits for the socket to take more
  const std::string remoteAddr_;
  const std::string remoteIP_;
  const ServerShared& shared_;
  const ServerOptions& options_;
  LoopConnections& loop_;

  std::unique_ptr<Exchange> ex_;  // only while there are requests to serve
  Lane lane_ = Lane::Waits;       // of the request being served
  std::optional<HandlerSlots::Place> queuedAt_;        // while its request waits for a slot
  std::optional<HandlerSlots::HoldPlace> heldBackAt_;  // while held back
  Clock::time_point headStart_;
  std::size_t headBytes_ = 0;                  // of the current request's head, taken by the parser
  bool bodyStarted_ = false;                   // the current request's head is complete, its body's time runs
  std::optional<Clock::time_point> deadline_;  // when the connection is shut down
  std::optional<Clock::time_point> timerAt_;   // what the timer is set for

  // The write in progress.
  iovec iov_[2] = {};
  int next_ = 0;
  int count_ = 0;
  AfterWrite afterWrite_ = AfterWrite::Linger;
  std::optional<Clock::time_point> deadlineBeforeWrite_;
  std::size_t drained_ = 0;  // by the lingering close
};

void LoopConnections::ShutdownAll() {
  closed_ = true;
  for (auto& [serial, conn] : open_) conn->Shutdown();
  // Requests waiting for a handler, and connections held back, are dropped with their
  // connections; one that something else still holds forgets its places.
  for (const std::shared_ptr<Connection>& conn : slots_.Clear()) conn->forgetSlots();
}

void LoopConnections::closeForRoom(std::uint64_t serial) {
  if (auto it = open_.find(serial); it != open_.end()) it->second->CloseForRoom();
}

void LoopConnections::readOnHeldBack(loop::ShareKey client) {
  while (std::shared_ptr<Connection> conn = slots_.NextToRead(client)) conn->readOn();
}

void StartConnection(asio::io_context& io, int fd, const Peer& peer, const ServerShared& shared,
                     LoopConnections& loop) {
  std::make_shared<Connection>(io, fd, peer, shared, loop)->Start();
}

}  // namespace platform::http::detail
