#pragma once
// A connection's one wait on the read side of its socket. It serves both the connection
// that waits for request bytes (idle, or a request still arriving) and the client-gone
// watch of a running handler. Each wait registers the socket with the loop (a system call),
// so a watch still pending when the reply has gone out is kept as the wait for the next
// request. A pending wait keeps its connection alive.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/context.h"

namespace platform::http::detail {

class ReadWait {
 public:
  // `onBytes` runs when request bytes may be read, after AwaitBytes.
  ReadWait(boost::asio::ip::tcp::socket& socket, std::function<void()> onBytes)
      : socket_(socket), onBytes_(std::move(onBytes)) {}
  ReadWait(const ReadWait&) = delete;
  ReadWait& operator=(const ReadWait&) = delete;

  // Waits for request bytes; `owner` (the connection) lives while the wait is pending.
  void AwaitBytes(const std::shared_ptr<void>& owner);

  // While a handler runs, the peer is watched: a FIN with no request bytes unread, or a
  // reset, cancels `ctx`; once request bytes wait (`bytesBuffered`: pipelined, before or
  // after the handler started), only a reset does. The watch is armed once the handler
  // first waits (its coroutine gives the loop a turn), which is also the first moment a
  // cancellation can reach it: a handler that finishes without waiting costs no system
  // call for it.
  void Watch(const std::shared_ptr<void>& owner, std::shared_ptr<Context> ctx, bool bytesBuffered);
  // Ends the watch. A pending read wait stays for the connection's next request; a pending
  // error wait (socket waits are cancelled all together) takes the read wait with it.
  void StopWatching();

  // Drops a pending wait that nobody awaits any more (the connection closes instead of
  // going idle), so that it does not keep the connection open.
  void Cancel();

 private:
  enum class Role {
    None,   // a wait may still be pending, its readiness then goes unused
    Bytes,  // the connection waits for request bytes
    Watch,  // a handler runs: readiness may mean the client went away
  };
  using WaitType = boost::asio::ip::tcp::socket::wait_type;

  void startReadWait(const std::shared_ptr<void>& owner);
  void onReadWait(const std::shared_ptr<void>& owner, std::uint64_t id, const boost::system::error_code& ec);
  void arm(const std::shared_ptr<void>& owner, WaitType type);
  void onPeerEvent(const std::shared_ptr<void>& owner, std::uint64_t round, WaitType type);
  void cancelSocketWaits();

  boost::asio::ip::tcp::socket& socket_;
  std::function<void()> onBytes_;
  Role role_ = Role::None;               // what the read wait's readiness means now
  bool readWaitPending_ = false;         // a read wait is queued with the loop
  std::uint64_t readWaitId_ = 0;         // of the read wait whose completion counts
  bool errorWaitPending_ = false;        // the watch waits for an error (bytes are unread)
  std::shared_ptr<Context> handlerCtx_;  // while a handler runs
  std::uint64_t watchRound_ = 0;
};

}  // namespace platform::http::detail
