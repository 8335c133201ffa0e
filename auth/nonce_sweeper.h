#pragma once
// The background cleanup of expired sign-in nonces: a pass of
// WalletAuth::RemoveExpiredNonces once a minute, each on its own short deadline, on a
// thread of its own that ends with the sweeper (its database work waits on that thread's
// own loop), so nothing it leaves in the libraries outlives it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/wallet_auth.h"
#include "platform/context.h"

namespace auth {

class NonceSweeper {
 public:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(1);
  static constexpr std::chrono::milliseconds kPassTimeout = std::chrono::seconds(5);

  // Starts the first pass one interval from now. A failed pass writes one log line; the
  // next one comes an interval later as usual.
  explicit NonceSweeper(std::shared_ptr<WalletAuth> walletAuth,
                        std::chrono::milliseconds interval = kInterval,
                        std::chrono::milliseconds passTimeout = kPassTimeout);
  // Stops the schedule and cancels a pass in progress.
  ~NonceSweeper();

  NonceSweeper(const NonceSweeper&) = delete;
  NonceSweeper& operator=(const NonceSweeper&) = delete;

 private:
  void run();

  std::shared_ptr<WalletAuth> walletAuth_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds passTimeout_;
  std::shared_ptr<platform::Context> stopCtx_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace auth
