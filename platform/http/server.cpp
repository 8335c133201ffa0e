/*
 * Runs the listening side of the HTTP server. Listen parses the address, binds with Asio and keeps
 * only the raw descriptor, then builds one connection set per event loop, all sharing one
 * Capacity. Serve runs a blocking accept4 loop on the caller's thread: it counts each connection
 * under `mu` and posts it round-robin to a loop, and the connection reports its end through
 * `shared.ended`. Close shuts the listener so Serve returns, waits for that, asks each loop to
 * shut its connections down, waits for the count to reach zero, then lets each loop turn once.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/connection.h"
#include "platform/log.h"
#include "platform/text/system_error.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Errors tied to one connection or to a passing shortage of descriptors or memory are retried. Any
// other errno ends Serve.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

const platform::Error& ErrServerClosed() {
  static const platform::Error err = platform::Error::New("server closed", platform::ErrorKind::ServerClosed);
  return err;
}

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  // Returns 0 when the limit cannot be read. If raising fails, the unchanged soft limit is
  // returned.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

struct Server::Impl {
  std::string address;
  detail::ServerShared shared;

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  int port = 0;
  bool serving = false;
  bool closing = false;
  bool closed = false;     // Close has finished
  // Counts connections from accept until `shared.ended` reports them. Close waits on `cv` for this
  // to reach zero and for `serving` to drop.
  std::size_t active = 0;  // open connections

  // The loops the connections live on (owned unless given in the options), and each
  // loop's open connections.
  std::unique_ptr<loop::EventLoops> ownLoops;
  // Points at `ownLoops` or at `options.loops`; Listen fills it when null.
  loop::EventLoops* loops = nullptr;
  std::unique_ptr<detail::Capacity> capacity;
  std::vector<std::unique_ptr<detail::LoopConnections>> perLoop;
  // Only the accepting thread touches this, so it needs no lock.
  std::size_t nextLoop = 0;  // the accepting thread's turn

  platform::Error listenError(const std::string& reason) const {
    return platform::Error::New("cannot listen on " + address + ": " + reason);
  }

  platform::Error endpoint(tcp::endpoint& ep, bool& anyAddress) const;
  platform::Error acceptLoop();
  void startConnection(int fd, const sockaddr_storage& peer);
  void connectionEnded();
};

// Parses "host:port" (host may be empty or a bracketed IPv6 address).
platform::Error Server::Impl::endpoint(tcp::endpoint& ep, bool& anyAddress) const {
  // rfind finds the port's colon even after a bracketed IPv6 host: "[::1]:8080" splits into
  // "[::1]" and "8080", and then the brackets are stripped.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return listenError("missing port in address");
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long portNumber = 0;
  // The five-digit limit keeps stoul in range. For example, "70000" passes the digit checks but
  // fails the 65535 bound.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (portNumber = std::stoul(portText)) > 65535) {
    return listenError("invalid port \"" + portText + "\"");
  }
  anyAddress = host.empty();
  if (anyAddress) {
    // An empty host (":8080") binds the IPv6 any-address, which Listen makes dual-stack or
    // replaces with IPv4.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    return {};
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
    return {};
  }
  // A host that is not a literal address is resolved with a throwaway io_context, and the first
  // result is used.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return listenError("cannot resolve " + host + ": " + text::SystemErrorText(ec.message()));
  ep = results.begin()->endpoint();
  return {};
}

platform::Error Server::Listen() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // The whole setup runs under `mu`, so BoundPort and CurrentLoad see either no listener or a
  // finished one.
  if (s.listenFd >= 0 || s.closing) return platform::Error::New("server already listening or closed");
  tcp::endpoint ep;
  bool anyAddress = false;
  if (auto err = s.endpoint(ep, anyAddress); !err.ok()) return err;

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && anyAddress) {
    // No IPv6 on this machine: every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return s.listenError(text::SystemErrorText(ec.message()));
  // Dual-stack on the any-address lets IPv4 clients reach the IPv6 socket.
  if (ep.protocol() == tcp::v6() && anyAddress) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return s.listenError(text::SystemErrorText(ec.message()));
  acceptor.listen(SOMAXCONN, ec);
  if (ec) return s.listenError(text::SystemErrorText(ec.message()));
  s.port = acceptor.local_endpoint(ec).port();
  // release takes the descriptor out of the acceptor, so neither the acceptor nor `io` closes it
  // when they go out of scope.
  s.listenFd = acceptor.release(ec);
  if (ec) return s.listenError(text::SystemErrorText(ec.message()));
  if (!s.loops) {
    s.ownLoops = std::make_unique<loop::EventLoops>();
    s.loops = s.ownLoops.get();
  }
  s.capacity = std::make_unique<detail::Capacity>(s.shared.options.memoryBudget);
  // For example, 2048 handlers over 8 loops gives 256 per loop; with more loops than handlers,
  // each loop still gets one.
  const std::size_t handlersPerLoop =
      std::max<std::size_t>(1, s.shared.options.maxHandlers / s.loops->Size());
  for (std::size_t i = 0; i < s.loops->Size(); ++i) {
    s.perLoop.push_back(std::make_unique<detail::LoopConnections>(s.loops->At(i), *s.capacity, handlersPerLoop));
    s.capacity->AddLoop(*s.perLoop.back());
  }
  return {};
}

platform::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A Close before Serve makes Serve report ErrServerClosed instead of accepting.
    if (s.closing) return ErrServerClosed();
    if (s.listenFd < 0 || s.serving) return platform::Error::New("serve needs an open listener");
    s.serving = true;
  }
  platform::Error err = s.acceptLoop();
  std::lock_guard lock(s.mu);
  s.serving = false;
  // Wakes Close, which waits for `serving` to drop before it closes the descriptor.
  s.cv.notify_all();
  // Once closing, any failure of the accept loop is reported as ErrServerClosed.
  return s.closing ? ErrServerClosed() : err;
}

// Accepts on the calling thread: the loops only ever see connections handed to them.
platform::Error Server::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mu);
        // Close's shutdown of the listener makes accept4 fail, and the closing flag turns that
        // into a normal end.
        if (closing) return ErrServerClosed();
      }
      if (!temporaryAcceptError(err))
        return platform::Error::New("accept failed on " + address + ": " + text::ErrnoText(err));
      if (err == EINTR) continue;
      // The backoff starts at 5 ms and doubles with each consecutive failure up to 1 s (5, 10, 20,
      // ..., 640, 1000). A successful accept resets it.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds{5}
                                     : std::min(backoff * 2, std::chrono::milliseconds{1000});
      log::Println("accept failed on " + address + ": " + text::ErrnoText(err) + "; retrying in " +
                   std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    startConnection(fd, peer);
  }
}

// Hands the connection to the next loop in turn.
void Server::Impl::startConnection(int fd, const sockaddr_storage& peer) {
  {
    std::lock_guard lock(mu);
    // At the cap the newcomer takes the place of a connection that waits; the one it
    // replaces still counts until it has closed. When every connection is being served,
    // the newcomer is refused and they are untouched.
    const std::size_t cap = shared.options.maxConnections;
    // For example, with a cap of 4096 and 4100 active, the newcomer may still ask Capacity for
    // room (4 < kRoomInFlight). At 4112 it is closed without asking.
    if (active >= cap && (active - cap >= kRoomInFlight || !capacity->MakeRoom())) {
      ::close(fd);
      return;
    }
    ++active;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Loops are chosen round-robin by the order of accept.
  const std::size_t i = nextLoop++ % loops->Size();
  // The peer address is converted here and captured by value, because `peer` refers to the accept
  // loop's stack.
  asio::post(loops->At(i), [this, i, fd, peer = detail::PeerOf(peer)] {
    detail::StartConnection(loops->At(i), fd, peer, shared, *perLoop[i]);
  });
}

void Server::Impl::connectionEnded() {
  std::lock_guard lock(mu);
  --active;
  // This wakes Close's wait for every connection to end.
  if (active == 0) cv.notify_all();
}

void Server::Close() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  // A second Close, such as the destructor's after an explicit one, returns at once.
  if (s.closed) return;
  s.closing = true;
  // shutdown, not close, wakes the blocked accept4 while keeping the descriptor number from being
  // reused until Serve has left.
  if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
  s.cv.wait(lock, [&] { return !s.serving; });
  if (s.listenFd >= 0) {
    ::close(s.listenFd);
    s.listenFd = -1;
  }
  // Each loop shuts its own connections down, after every connection handed to it.
  for (std::size_t i = 0; i < s.perLoop.size(); ++i) {
    asio::post(s.loops->At(i), [conns = s.perLoop[i].get()] { conns->ShutdownAll(); });
  }
  // Every counted connection must call `shared.ended`, including those closing to make room.
  s.cv.wait(lock, [&] { return s.active == 0; });
  s.closed = true;
  lock.unlock();
  // The last connections may still be leaving their loops' code: a turn of each loop
  // after them ends that before the server goes away.
  for (std::size_t i = 0; i < s.perLoop.size(); ++i) {
    std::promise<void> turned;
    asio::post(s.loops->At(i), [&turned] { turned.set_value(); });
    turned.get_future().wait();
  }
  // Owned loops are destroyed only after each loop has turned once.
  s.ownLoops.reset();
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->shared.handler = std::move(handler);
  impl_->shared.options = options;
  // Connections report their end through this. It points into `impl_`, which lives as long as the
  // Server.
  impl_->shared.ended = [impl = impl_.get()] { impl->connectionEnded(); };
  // Null makes Listen create the server's own loops.
  impl_->loops = options.loops;
}

Server::~Server() {
  // On a server that never listened, Close finds no listener, no loops and no connections, so it
  // returns at once.
  Close();
}

platform::Error Server::ListenAndServe() {
  if (auto err = Listen(); !err.ok()) return err;
  return Serve();
}

int Server::BoundPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Server::Load Server::CurrentLoad() const {
  std::lock_guard lock(impl_->mu);
  // Before Listen there is no Capacity, so every count is zero.
  if (!impl_->capacity) return {};
  return {impl_->capacity->HeldBytes(), impl_->capacity->ClosingBytes(), impl_->active,
          impl_->capacity->HeldBack()};
}

}  // namespace platform::http
