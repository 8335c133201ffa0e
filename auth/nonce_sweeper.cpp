#include "auth/nonce_sweeper.h"

#include "platform/log.h"

namespace auth {

NonceSweeper::NonceSweeper(std::shared_ptr<WalletAuth> walletAuth,
                           std::chrono::milliseconds interval,
                           std::chrono::milliseconds passTimeout)
    : walletAuth_(std::move(walletAuth)),
      passTimeout_(passTimeout),
      schedule_(interval, [this](const platform::ContextPtr& stop) { sweep(stop); }) {}

void NonceSweeper::sweep(const platform::ContextPtr& stop) const {
  auto ctx = platform::Context::WithTimeout(stop, passTimeout_);
  // A pass cut short because the sweeper is going away is not worth a log line.
  if (platform::Error err = walletAuth_->RemoveExpiredNonces(ctx); !err.ok() && stop->Err().ok()) {
    platform::log::Println(err.Message());
  }
}

}  // namespace auth
