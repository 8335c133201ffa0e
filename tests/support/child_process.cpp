/*
 * Runs helper programs as child processes and holds on to them until they end. ChildProcess forks
 * and execs a program in a process group of its own. Before the exec it points stdin at /dev/null,
 * points stdout and stderr at the given descriptors or /dev/null, and can switch to the postgres
 * user. The object keeps the pid and, once the child has been reaped, its decoded status. Wait,
 * Running, Stop and the destructor all reap through Wait, and later signals are skipped once the
 * status is known. MakeTempDir and RemoveTree create and delete scratch directories.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// A normal exit gives its exit code. A death by signal gives 128 plus the signal number, so
// SIGKILL (9) gives 137. Anything else gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Throws instead of returning nullopt when running as root without a postgres user, so the helper
// never quietly runs as root.
std::optional<UserIds> PostgresUserWhenRoot() {
  if (geteuid() != 0) return std::nullopt;
  struct passwd* pw = getpwnam("postgres");
  if (pw == nullptr) throw std::runtime_error("running as root but there is no postgres user");
  return UserIds{pw->pw_uid, pw->pw_gid};
}

ChildProcess::ChildProcess(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (options.env) {
    // All strings are built before any pointer is taken in the next loop, so growth of envStrings
    // cannot leave envp pointing at moved buffers.
    for (const auto& [k, v] : *options.env) envStrings.push_back(k + "=" + v);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  std::optional<UserIds> ids;
  if (options.dropRootToPostgres) ids = PostgresUserWhenRoot();
  // Recorded before fork so the child can tell whether its parent died before the death signal was
  // armed.
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : devnull, 1);
    dup2(options.stderrFd >= 0 ? options.stderrFd : devnull, 2);
    // Leaves only descriptors 0 to 2 open among those below 1024.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A group of its own lets KillGroup reach the program's own children too.
    setpgid(0, 0);
    if (ids) {
      // setgroups and setgid come first because they need root, which setuid gives up. Exit code
      // 126 marks a failed switch.
      if (setgroups(0, nullptr) != 0 || setgid(ids->gid) != 0 || setuid(ids->uid) != 0) _exit(126);
    }
    // Set after the credential change, which would clear it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent has already exited, no death signal will ever arrive, so the child gives up
    // with exit code 125.
    if (getppid() != parent) _exit(125);
    sigset_t none;
    sigemptyset(&none);
    // The exec'd program would otherwise inherit whatever signals the starting thread had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.env) {
      // Neither call searches PATH, so argv[0] must be a path. If either returns, the child exits
      // with 127.
      execve(argv[0], argv.data(), envp.data());
    } else {
      execv(argv[0], argv.data());
    }
    _exit(127);
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) KillGroup();
  Wait(std::chrono::seconds(30));
}

void ChildProcess::KillGroup() {
  // The child leads its own process group; wrappers' children go with it.
  if (pid_ > 0 && !status_) {
    // The second kill covers a child that has not yet run setpgid, when no group with its pid
    // exists yet.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
}

// With pid -1 the moved-from object's destructor neither signals nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object already owns is killed and reaped before the other's is taken over.
    if (pid_ > 0 && !status_) KillGroup();
    Wait(std::chrono::seconds(30));
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() {
  // A zero timeout checks once, and reaps the child if it has already exited.
  return pid_ > 0 && !Wait(std::chrono::milliseconds(0));
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// Polls waitpid without blocking every 5 ms until the deadline. The first status found is cached,
// so later calls return it without touching the pid again.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    // An error other than EINTR, such as the child having been reaped elsewhere, is cached as -1.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  Signal(sig);
  if (auto st = Wait(timeout)) return *st;
  KillGroup();
  // After SIGKILL the result is the decoded status, or -1 if even that wait runs out.
  return Wait(std::chrono::seconds(30)).value_or(-1);
}

// mkdtemp replaces the six X's in place. For example, prefix "pg" gives a new directory such as
// <temp>/pg-a1B2c3, created with owner-only permissions.
std::string MakeTempDir(const std::string& prefix) {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string templ = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return std::string(buf.data());
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Errors are ignored, so a missing path is a no-op.
  std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
