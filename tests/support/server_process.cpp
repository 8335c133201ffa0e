/*
 * Runs a server binary as a ChildProcess whose whole environment is built here, with stdout shared
 * with the test and stderr captured. A reader thread reads stderr from a pipe, splits it into
 * lines under a mutex and wakes waiters through a condition variable. WaitForLine scans those
 * lines as they come, and WaitExit joins the reader once the process has ended so that every line
 * is present. The destructor kills the process group, reaps it and joins the reader, in that
 * order.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/services.h"

namespace testsupport {

ServerProcess::ServerProcess(std::map<std::string, std::string> env, std::vector<std::string> args,
                             std::string binary)
    : env_(std::move(env)) {
  // The child does not inherit the test's environment, so PATH needs a default.
  if (!env_.count("PATH")) env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (!env_.count("TZ")) {
    const char* tz = getenv("TZ");
    // Passes on the test's TZ, or UTC when it is unset or empty.
    env_["TZ"] = tz && *tz ? tz : "UTC";
  }
  if (!env_.count("PORT")) env_["PORT"] = std::to_string(FreePort());
  // Parsed even when the caller supplied PORT, so port() always matches what the child sees.
  port_ = std::atoi(env_["PORT"].c_str());

  int fds[2];
  // O_CLOEXEC keeps both ends out of the exec'd program except as its stderr, since dup2 clears
  // the flag on the copy.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  opts.argv.push_back(binary);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env_;
  opts.stdoutFd = STDOUT_FILENO;
  opts.stderrFd = fds[1];
  try {
    process_ = ChildProcess(opts);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With the parent's write end closed, the reader sees EOF once the child side has closed.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readStderr(fd); });
}

ServerProcess::~ServerProcess() {
  // Killing and reaping first makes the child close its pipe end, so the join can finish.
  process_.KillGroup();
  process_.Wait(std::chrono::seconds(30));
  if (reader_.joinable()) reader_.join();
}

namespace {

// AddressSanitizer says once per process that it follows the coroutines' stack switches
// only in part: the sanitizer's notice, not a line of the server's log.
bool sanitizerNotice(std::string_view line) {
  return line.find("WARNING: ASan doesn't fully support makecontext/swapcontext") != std::string_view::npos;
}

}  // namespace

// Complete lines are moved out under the lock after each read, and the sanitizer notice is
// dropped. At EOF a last line without a newline is still kept.
void ServerProcess::readStderr(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    std::lock_guard<std::mutex> lock(mu_);
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, pos);
      partial.erase(0, pos + 1);
      if (!sanitizerNotice(line)) lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  closed_ = true;
  cv_.notify_all();
}

// checked remembers how far the scan got, so each wakeup looks only at new lines. After EOF it
// returns nullopt without waiting, and on timeout it scans once more for lines that came in
// meanwhile.
std::optional<std::string> ServerProcess::WaitForLine(std::string_view substring,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(substring) != std::string::npos) return lines_[checked];
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < lines_.size(); ++checked) {
        if (lines_[checked].find(substring) != std::string::npos) return lines_[checked];
      }
      return std::nullopt;
    }
  }
}

// Tries the port in 50 ms attempts, and stops early with false once the process has exited.
bool ServerProcess::WaitForPort(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    if (WaitForTcpPort(port_, std::chrono::milliseconds(50))) return true;
  }
  return false;
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto status = process_.Wait(timeout);
  // Joins only after an exit status is known, so a still-running server does not block here.
  if (status && reader_.joinable()) reader_.join();  // every line is in before we return
  return status;
}

void ServerProcess::Kill() {
  process_.KillGroup();
  WaitExit(std::chrono::seconds(30));
}

void ServerProcess::Terminate() {
  // Sends SIGTERM to the process only and returns without waiting.
  process_.Signal(SIGTERM);
}

bool ServerProcess::Running() {
  return process_.Running();
}

}  // namespace testsupport
