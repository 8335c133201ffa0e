#pragma once
// Starts and stops helper processes for the tests (database, cache, chain node, server).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  // The child's whole environment; nullopt inherits the test's own.
  std::optional<std::map<std::string, std::string>> env;
  // Run as the `postgres` system user when the test runs as root (PostgreSQL refuses root).
  bool dropRootToPostgres = false;
  int stdoutFd = -1;  // -1: /dev/null
  int stderrFd = -1;  // -1: /dev/null
};

// A child process in a process group of its own, killed (SIGKILL) and reaped when the
// object goes away. It also receives SIGKILL when the thread that started it ends, so
// start long-lived helpers from the test's main thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const SpawnOptions& options);  // throws on failure
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);  // to the process only
  void KillGroup();      // SIGKILL to the process and its process group
  // The exit code, or 128 + signal number; nullopt when still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends sig, waits up to timeout, then SIGKILL. Returns the exit status.
  int Stop(int sig, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// uid/gid of the `postgres` system user, or nullopt when not running as root.
struct UserIds {
  uid_t uid;
  gid_t gid;
};
std::optional<UserIds> PostgresUserWhenRoot();

// A fresh directory under the system temp folder, removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

}  // namespace testsupport
