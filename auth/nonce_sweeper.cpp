/*
 * Runs periodic passes of expired-nonce deletion on a thread that the constructor starts and the
 * destructor joins. run waits on the condition variable until each due time, and sweep deletes
 * batches until one comes back short. Both waits and each batch's context end early once the
 * destructor sets stopping_ and cancels stopCtx_.
 */
#include "auth/nonce_sweeper.h"

#include "platform/log.h"

namespace auth {

NonceSweeper::NonceSweeper(std::shared_ptr<WalletAuth> walletAuth, std::chrono::milliseconds interval,
                           std::chrono::milliseconds batchTimeout, std::chrono::milliseconds pause)
    : walletAuth_(std::move(walletAuth)),
      interval_(interval),
      batchTimeout_(batchTimeout),
      pause_(pause),
      stopCtx_(platform::Context::WithCancel(platform::Context::Background())) {
  // Started in the body, after every member the thread reads has been initialised.
  thread_ = std::thread([this] { run(); });
}

NonceSweeper::~NonceSweeper() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCtx_->Cancel();
  stopCv_.notify_all();
  thread_.join();
}

bool NonceSweeper::stoppedBy(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(stopMu_);
  return stopCv_.wait_until(lock, until, [this] { return stopping_; });
}

void NonceSweeper::run() {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stoppedBy(next)) {
    sweep();
    // A pass that outlasted the interval skips the passes it overran.
    const auto now = std::chrono::steady_clock::now();
    // For example, with a 60 s interval and a pass ending 130 s after next was due, next moves
    // three steps, to 180 s after that due time.
    do next += interval_;
    while (next <= now);
  }
}

void NonceSweeper::sweep() {
  for (;;) {
    auto ctx = platform::Context::WithTimeout(stopCtx_, batchTimeout_);
    auto removed = walletAuth_->RemoveExpiredNonceBatch(ctx);
    if (!removed.ok()) {
      if (stopCtx_->Err().ok()) platform::log::Println(removed.error().Message());
      return;
    }
    if (*removed < WalletAuth::kExpiredNonceBatch) return;
    if (stoppedBy(std::chrono::steady_clock::now() + pause_)) return;
  }
}

}  // namespace auth
