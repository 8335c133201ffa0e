#pragma once
// Runs the explorer-api binary as a child process and watches its standard error.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

class ServerProcess {
 public:
  // Starts the server with exactly this environment plus PATH and TZ (the test's TZ, or
  // UTC) unless given. When the map has no PORT, a free port is chosen and set.
  explicit ServerProcess(std::map<std::string, std::string> env, std::vector<std::string> args = {},
                         std::string binary = EXPLORER_SERVER_BINARY);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  const std::map<std::string, std::string>& env() const { return env_; }

  // The first captured stderr line containing the text (looking at lines already seen,
  // then waiting for new ones); nullopt on timeout or when the process closed stderr.
  std::optional<std::string> WaitForLine(std::string_view substring,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the server accepts connections on its port.
  bool WaitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every complete stderr line so far, without the line feed.
  std::vector<std::string> Lines() const;
  // The exit code (128 + signal when killed); nullopt when still running after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();       // SIGKILL
  void Terminate();  // SIGTERM
  bool Running();

 private:
  void readStderr(int fd);

  std::map<std::string, std::string> env_;
  int port_ = 0;
  ChildProcess process_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace testsupport
