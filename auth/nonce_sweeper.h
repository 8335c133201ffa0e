#pragma once
// The background cleanup of expired sign-in nonces: a pass once a minute that deletes
// batches (WalletAuth::RemoveExpiredNonceBatch), each on its own short deadline and with a
// short pause between them, until no expired row is left, so that the sweeper keeps pace
// with any rate at which nonces are issued. It runs on a thread of its own that ends with
// the sweeper (its database work waits on that thread's own loop), so nothing it leaves in
// the libraries outlives it.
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
  static constexpr std::chrono::milliseconds kBatchTimeout = std::chrono::seconds(5);
  // Leaves the database to other work between two batches.
  static constexpr std::chrono::milliseconds kPause = std::chrono::milliseconds(10);

  // Starts the first pass one interval from now. A failed batch ends its pass with one log
  // line; the next pass comes at the next interval as usual.
  explicit NonceSweeper(std::shared_ptr<WalletAuth> walletAuth,
                        std::chrono::milliseconds interval = kInterval,
                        std::chrono::milliseconds batchTimeout = kBatchTimeout,
                        std::chrono::milliseconds pause = kPause);
  // Stops the schedule and cancels a pass in progress, in a batch or in a pause.
  ~NonceSweeper();

  NonceSweeper(const NonceSweeper&) = delete;
  NonceSweeper& operator=(const NonceSweeper&) = delete;

 private:
  void run();
  void sweep();
  // Waits until `until` or the stop, whichever comes first; true on the stop.
  bool stoppedBy(std::chrono::steady_clock::time_point until);

  std::shared_ptr<WalletAuth> walletAuth_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds batchTimeout_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<platform::Context> stopCtx_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace auth
