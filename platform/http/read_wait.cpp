/*
 * Keeps at most one read wait queued on the socket, and when it completes, `role_` decides whether
 * it means request bytes (`onBytes_`) or a possible client departure during a handler. Each read
 * wait carries an id, and cancelling bumps `readWaitId_`, so a late completion is ignored. Watch
 * posts the arming to the loop and tags it with `watchRound_`. StopWatching bumps the round, so
 * stale watch callbacks and peer events do nothing. With request bytes already buffered, the watch
 * waits for a socket error instead, and ending that error wait cancels the read wait along with
 * it.
 */
#include "platform/http/read_wait.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void ReadWait::AwaitBytes(const std::shared_ptr<void>& owner) {
  role_ = Role::Bytes;
  // A wait left pending by a watch is reused by switching its role, which costs no new system
  // call.
  if (!readWaitPending_) startReadWait(owner);
}

void ReadWait::startReadWait(const std::shared_ptr<void>& owner) {
  readWaitPending_ = true;
  socket_.async_wait(
      tcp::socket::wait_read,
      [this, owner, id = ++readWaitId_](const boost::system::error_code& ec) { onReadWait(owner, id, ec); });
}

void ReadWait::onReadWait(const std::shared_ptr<void>& owner, std::uint64_t id,
                          const boost::system::error_code& ec) {
  // A completion from a wait whose id was bumped by cancelSocketWaits is dropped, so it cannot
  // clear `readWaitPending_` for a newer wait.
  if (id != readWaitId_) return;
  readWaitPending_ = false;
  // The role is consumed here: a later wait needs AwaitBytes or arm to set it again.
  switch (std::exchange(role_, Role::None)) {
    case Role::Bytes:
      if (!ec) onBytes_();
      return;
    case Role::Watch:
      // Under Watch, any result except cancellation (errors included) is checked by onPeerEvent.
      if (ec != asio::error::operation_aborted) onPeerEvent(owner, watchRound_, tcp::socket::wait_read);
      return;
    case Role::None:
      return;
  }
}

void ReadWait::Cancel() {
  role_ = Role::None;
  if (readWaitPending_) cancelSocketWaits();
}

// Asio cancels every wait on the socket together, the read wait with them.
void ReadWait::cancelSocketWaits() {
  readWaitPending_ = false;
  ++readWaitId_;  // the cancelled wait's completion is not this connection's news any more
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void ReadWait::Watch(const std::shared_ptr<void>& owner, std::shared_ptr<Context> ctx, bool bytesBuffered) {
  handlerCtx_ = std::move(ctx);
  ++watchRound_;
  const WaitType type = bytesBuffered ? tcp::socket::wait_error : tcp::socket::wait_read;
  // The weak pointer lets the connection end before the posted arm runs. A changed round means
  // StopWatching or another Watch came first, and the arm is skipped.
  asio::post(socket_.get_executor(), [this, weak = std::weak_ptr<void>(owner), round = watchRound_, type] {
    auto self = weak.lock();
    if (self && round == watchRound_) arm(self, type);
  });
}

void ReadWait::arm(const std::shared_ptr<void>& owner, WaitType type) {
  if (type == tcp::socket::wait_read) {
    role_ = Role::Watch;
    if (!readWaitPending_) startReadWait(owner);
    return;
  }
  errorWaitPending_ = true;
  socket_.async_wait(type, [this, weak = std::weak_ptr<void>(owner), round = watchRound_,
                            type](const boost::system::error_code& ec) {
    // An aborted error wait returns before touching `errorWaitPending_`, since cancelSocketWaits
    // has already cleared it.
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    if (round == watchRound_) errorWaitPending_ = false;
    onPeerEvent(self, round, type);
  });
}

void ReadWait::onPeerEvent(const std::shared_ptr<void>& owner, std::uint64_t round, WaitType type) {
  if (round != watchRound_ || !handlerCtx_) return;
  if (type == tcp::socket::wait_read) {
    char c;
    // MSG_PEEK leaves the byte for the request parser. One readable byte means the readiness was
    // request data, not a FIN, so the watch switches to waiting for an error only.
    const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      arm(owner, tcp::socket::wait_error);
      return;
    }
    // Readiness with nothing to read yet re-arms the read wait. Otherwise n == 0 (a FIN with
    // nothing unread) or a hard error falls through and cancels the handler.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm(owner, tcp::socket::wait_read);
      return;
    }
  }
  // Error waits reach here on every non-aborted completion.
  handlerCtx_->Cancel();
}

void ReadWait::StopWatching() {
  handlerCtx_.reset();
  ++watchRound_;
  if (role_ == Role::Watch) role_ = Role::None;
  if (errorWaitPending_) {
    errorWaitPending_ = false;
    cancelSocketWaits();
  }
}

}  // namespace platform::http::detail
