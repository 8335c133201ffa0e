#pragma once
// A mutex for locks shared by the loops and held only for a few instructions: a thread that
// finds it taken spins a while before it sleeps, since the holder (another loop, running) is
// about to let go, and a sleep and wake-up costs far more than the wait. (glibc's adaptive
// mutex.)
#include <pthread.h>

#include <system_error>

namespace platform::loop {

class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mu_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() {
    if (int err = pthread_mutex_lock(&mu_); err != 0) throw std::system_error(err, std::generic_category());
  }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace platform::loop
