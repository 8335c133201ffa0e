#include "auth/nonce_sweeper.h"

#include "platform/log.h"

namespace auth {

NonceSweeper::NonceSweeper(std::shared_ptr<WalletAuth> walletAuth, std::chrono::milliseconds interval,
                           std::chrono::milliseconds passTimeout)
    : walletAuth_(std::move(walletAuth)),
      interval_(interval),
      passTimeout_(passTimeout),
      stopCtx_(platform::Context::WithCancel(platform::Context::Background())) {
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

void NonceSweeper::run() {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    next += interval_;
    auto ctx = platform::Context::WithTimeout(stopCtx_, passTimeout_);
    if (platform::Error err = walletAuth_->RemoveExpiredNonces(ctx); !err.ok() && stopCtx_->Err().ok()) {
      platform::log::Println(err.Message());
    }
  }
}

}  // namespace auth
