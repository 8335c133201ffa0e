/*
 * Starts throwaway PostgreSQL, Redis and anvil processes for the tests on loopback ports, and
 * removes them again. FreePort hands out ports by taking a per-port lock file and then checking
 * that the port can be bound. Each service starts its binary through ChildProcess and polls until
 * it answers: PQping for PostgreSQL, a PING for Redis, an eth_blockNumber call for anvil.
 * PostgresServer builds a cluster in a temp folder with initdb, appends its settings and creates
 * the explorer role. Databases are copied from a template that is loaded on the first
 * CreateDatabase call, and mu_ guards Start, Stop and that template state.
 */
#include "tests/support/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed install folder of the PostgreSQL 15 binaries; initdb and postgres are run from here, not
// looked up on PATH.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";
// Database that holds the loaded schema; CreateDatabase copies it with TEMPLATE, so each new
// database gets the schema without running the SQL again.
constexpr const char* kTemplateDb = "explorer_template";

// n random lowercase hex digits, one random_device draw per digit; the cluster password uses 24 of
// them after "pw-".
std::string randomHex(size_t n) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out.push_back(digits[rd() % 16]);
  return out;
}

// Whole file as bytes; a missing or unreadable file gives "" instead of an error, which
// removeStaleDirs and startOnAFreePort rely on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Last n characters (2000 by default), so error messages carry the end of a log, where the failure
// is usually reported.
std::string tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Throws when the file cannot be opened or written, since the stream is then in a failed state.
void appendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void overwriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Appends to the file and creates it with mode 0644 if needed; O_CLOEXEC keeps it out of other
// children, and callers close their copy once the child is spawned.
int openLog(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

// Searches PATH first, then a fixed list of system folders appended after it, and returns the
// first executable match; empty entries such as the one in "a::b" are skipped, and the function
// throws when nothing matches.
std::string findProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("program not found: " + name);
}

// Removes clusters left behind by test processes that died without cleaning up.
void removeStaleDirs(const std::string& prefix) {
  std::error_code ec;
  // With ec, a missing or unreadable temp folder just ends the loop instead of throwing.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    std::string name = entry.path().filename().string();
    // rfind at position 0 is a starts-with test, so only names such as "explorer-pg-..." are
    // looked at.
    if (name.rfind(prefix + "-", 0) != 0) continue;
    std::string pidText = readFile(entry.path().string() + "/owner.pid");
    // A folder with no or an empty owner.pid is left alone, because its owner cannot be checked.
    if (pidText.empty()) continue;
    pid_t owner = static_cast<pid_t>(std::atol(pidText.c_str()));
    // Removed only when signal 0 reports ESRCH, meaning no such process; EPERM, a live process of
    // another user, keeps the folder.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) RemoveTree(entry.path().string());
  }
}

// Wraps a libpq value in single quotes and backslash-escapes quotes and backslashes; for example
// it's becomes 'it\'s', so paths or passwords with spaces stay one value.
std::string quoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

namespace {

// Claims a port for this process's lifetime through a lock file shared by every test process on
// the machine. A bind check alone leaves a gap: a parallel test may pick the same port before
// either side's server binds it. The lock goes with the process, however it ends.
bool claimPort(int port) {
  // Built once per process. mkdir fails harmlessly when the folder exists, and chmod is still
  // needed because the umask cuts down the mode that mkdir sets.
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / "explorer-test-ports").string();
    mkdir(d.c_str(), 01777);
    chmod(d.c_str(), 01777);  // test processes of different users share it
    return d;
  }();
  std::string path = dir + "/" + std::to_string(port);
  // The file itself is never written; only its lock matters, and the 0666 mode is also reduced by
  // the umask.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // LOCK_NB makes a lock held by another process fail at once, so the caller moves on to another
  // port.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

// Binds a throwaway socket and closes it at once, so the port is free again on return; it throws
// only when no socket can be made.
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

}  // namespace

int FreePort() {
  // Ports below the kernel's ephemeral range (32768 and up), so that no outgoing connection
  // of a parallel test can take the port between this check and its use.
  static std::mutex mu;
  // Ports already claimed by this process are skipped before claimPort, so the same lock file is
  // never opened a second time.
  static std::set<int> handedOut;
  // One generator per process, seeded from random_device mixed with the pid.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // Serializes use of handedOut and rng across threads.
  std::lock_guard<std::mutex> lock(mu);
  // Both ends are included: 10000 to 32000.
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    // A port that is claimed but turns out not to be bindable stays in handedOut and keeps its
    // lock, so it is never tried again. After 200 misses the function throws.
    if (handedOut.count(port) || !claimPort(port)) continue;
    handedOut.insert(port);
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port found");
}

// Makes a new socket for each attempt and retries every 20 ms. A zero timeout still makes one
// attempt, and the first accepted connect returns true.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---------------------------------------------------------------- PostgreSQL

PostgresServer& PostgresServer::Shared() {
  // Function-local static: built on the first call with thread-safe initialization, and destroyed
  // at process exit, when its destructor stops the cluster.
  static PostgresServer server;
  return server;
}

// Stale folders are cleared before this one is made. owner.pid is written first so the folder can
// be found as stale if this process dies. The port must be known before initCluster writes it into
// postgresql.conf, and the role is created over the trusted socket as postgres.
PostgresServer::PostgresServer() {
  removeStaleDirs("explorer-pg");
  dir_ = MakeTempDir("explorer-pg");
  try {
    overwriteFile(dir_ + "/owner.pid", std::to_string(getpid()));
    port_ = FreePort();
    password_ = "pw-" + randomHex(24);
    initCluster();
    startOnAFreePort();
    execAs("postgres", "postgres", "CREATE ROLE explorer LOGIN CREATEDB PASSWORD '" + password_ + "'");
  } catch (...) {
    // A constructor that throws never runs the destructor, so this block is the only cleanup:
    // process_ is reset and the folder is removed before rethrowing.
    process_ = ChildProcess();
    RemoveTree(dir_);
    throw;
  }
}

PostgresServer::~PostgresServer() {
  Stop();
  RemoveTree(dir_);
}

void PostgresServer::initCluster() {
  // Only when running as root: the folder is handed to the postgres user, because initdb and
  // postgres run under it (dropRootToPostgres).
  if (auto ids = PostgresUserWhenRoot()) {
    if (chown(dir_.c_str(), ids->uid, ids->gid) != 0) throw std::runtime_error("chown " + dir_);
  }
  std::string log = dir_ + "/initdb.log";
  int fd = openLog(log);
  SpawnOptions opts;
  opts.argv = {std::string(kPgBin) + "initdb",
               "-D",
               dir_ + "/data",
               "-U",
               "postgres",
               "-A",
               "trust",
               "-E",
               "UTF8",
               "--locale=C",
               "--no-sync",
               "--no-instructions"};
  // A small fixed environment, so the cluster does not depend on the test's variables.
  opts.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  opts.dropRootToPostgres = true;
  opts.stdoutFd = fd;
  opts.stderrFd = fd;
  ChildProcess initdb(opts);
  // The child has its own copy of the log descriptor, so the parent closes its copy.
  close(fd);
  // Both a timeout (nullopt) and a nonzero exit count as failure; the error includes the end of
  // initdb.log.
  auto status = initdb.Wait(120s);
  if (!status || *status != 0) throw std::runtime_error("initdb failed:\n" + tail(readFile(log)));

  // Timestamps without a zone hold UTC wall-clock times, so NOW() comparisons use UTC.
  appendFile(dir_ + "/data/postgresql.conf",
             "\nlisten_addresses = '127.0.0.1'\n"
             "port = " +
                 std::to_string(port_) +
                 "\n"
                 "unix_socket_directories = '" +
                 dir_ +
                 "'\n"
                 "max_connections = 200\n"
                 "shared_buffers = 64MB\n"
                 "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                 "timezone = 'UTC'\nlog_timezone = 'UTC'\n"
                 "password_encryption = 'scram-sha-256'\n");
  // Socket connections are trusted, which execAs as postgres and waitReady use. TCP needs a scram
  // password, which is how ConnString's explorer role gets in.
  overwriteFile(dir_ + "/data/pg_hba.conf",
                "local all all trust\n"
                "host all all 127.0.0.1/32 scram-sha-256\n"
                "host all all ::1/128 scram-sha-256\n");
}

// A process outside the tests may still take the port before the cluster binds it: the
// cluster then moves to another port (a later setting in postgresql.conf wins).
void PostgresServer::startOnAFreePort() {
  // At most three tries, and only a failure whose log says "Address already in use" is retried.
  // The log is emptied before each retry so the old message does not trigger the next one.
  for (int attempt = 1;; ++attempt) {
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      const bool portTaken =
          readFile(dir_ + "/postgres.log").find("Address already in use") != std::string::npos;
      if (!portTaken || attempt == 3) throw;
      port_ = FreePort();
      appendFile(dir_ + "/data/postgresql.conf", "port = " + std::to_string(port_) + "\n");
      overwriteFile(dir_ + "/postgres.log", "");
    }
  }
}

void PostgresServer::Start() {
  // Start, Stop and CreateDatabase exclude one another through mu_; Start does nothing when the
  // cluster already runs.
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  int fd = openLog(dir_ + "/postgres.log");
  SpawnOptions opts;
  opts.argv = {std::string(kPgBin) + "postgres", "-D", dir_ + "/data"};
  opts.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  opts.dropRootToPostgres = true;
  opts.stdoutFd = fd;
  opts.stderrFd = fd;
  process_ = ChildProcess(opts);
  close(fd);
  // Set before waitReady, which clears it again on failure.
  running_ = true;
  waitReady();
}

void PostgresServer::waitReady() {
  // host is the socket folder from unix_socket_directories, and the port picks the socket file
  // inside it.
  std::string conninfo = "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // PQping needs no login. It polls every 20 ms for up to 60 s and gives up early when postgres
  // has exited.
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    if (!process_.Running() || std::chrono::steady_clock::now() >= deadline) {
      running_ = false;
      process_ = ChildProcess();
      throw std::runtime_error("postgres did not start:\n" + tail(readFile(dir_ + "/postgres.log")));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void PostgresServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  // SIGINT is postgres's fast shutdown; 30 s is the time limit passed to Stop.
  process_.Stop(SIGINT, 30s);  // fast shutdown
  process_ = ChildProcess();
  running_ = false;
}

namespace {

// A connection over the cluster's socket folder; throws when it cannot be opened.
PGconn* connectTo(const std::string& dir, int port, const std::string& user, const std::string& db) {
  // A host value starting with '/' makes libpq use a Unix socket in that folder.
  const std::string conninfo = "host=" + quoteConnValue(dir) + " port=" + std::to_string(port) +
                               " user=" + quoteConnValue(user) + " dbname=" + quoteConnValue(db);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  // PQconnectdb returns a connection object even on failure, so it is finished here after its
  // message has been copied.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect to " + db + ": " + msg);
  }
  return conn;
}

}  // namespace

// One connection per call. The error text is copied before PQclear frees the result, and
// PGRES_EMPTY_QUERY is accepted, so empty SQL succeeds.
void PostgresServer::execAs(const std::string& user, const std::string& db, const std::string& sql) const {
  PGconn* conn = connectTo(dir_, port_, user, db);
  PGresult* res = PQexec(conn, sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    throw std::runtime_error("SQL failed on " + db + ": " + err);
  }
}

void PostgresServer::Exec(const std::string& db, const std::string& sql) const {
  execAs(kUser, db, sql);
}

// ok needs a row set with at least one row and one column; a NULL value gives "".
std::string PostgresServer::QueryValue(const std::string& db, const std::string& sql) const {
  PGconn* conn = connectTo(dir_, port_, kUser, db);
  PGresult* res = PQexec(conn, sql.c_str());
  std::string err = PQresultErrorMessage(res);
  bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0;
  std::string value = ok && !PQgetisnull(res, 0, 0) ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("query on " + db + " gave no value: " + err);
  return value;
}

// The name is "t_" plus the hint, with letters lowercased and every other character turned into
// '_', capped at 40 characters, then "_" and the counter. For example, "Track API" as the first
// database becomes t_track_api_1.
std::string PostgresServer::CreateDatabase(std::string_view hint) {
  std::string name = "t_";
  for (char c : hint) {
    if (name.size() >= 40) break;
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The template is loaded once, under mu_, on the first call.
  if (!templateReady_) {
    std::string schema = readFile(std::string(EXPLORER_SOURCE_DIR) + "/db/schema.sql");
    if (schema.empty()) throw std::runtime_error("db/schema.sql is missing or empty");
    execAs("postgres", "postgres", std::string("CREATE DATABASE ") + kTemplateDb + " OWNER explorer");
    execAs(kUser, kTemplateDb, schema);
    templateReady_ = true;
  }
  name += "_" + std::to_string(++dbCounter_);
  // PostgreSQL refuses to copy a template that has other open sessions; execAs closes its
  // connection before returning, so the schema load leaves none open.
  execAs("postgres", "postgres", "CREATE DATABASE " + name + " OWNER explorer TEMPLATE " + kTemplateDb);
  return name;
}

std::string PostgresServer::ConnString(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser +
         " password=" + quoteConnValue(password_) + " dbname=" + quoteConnValue(db) + " sslmode=disable";
}

std::map<std::string, std::string> PostgresServer::ServerEnv(const std::string& db) const {
  // The same login as ConnString, given as separate variables.
  return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(port_)},
          {"DB_USER", kUser},       {"DB_PASSWORD", password_},
          {"DB_NAME", db},          {"DB_SSLMODE", "disable"}};
}

// ---------------------------------------------------------------- Redis

namespace {

// Parses one RESP reply from the socket; buf_ keeps bytes received but not yet parsed, which can
// cover later elements of an array.
class RespReader {
 public:
  explicit RespReader(int fd) : fd_(fd) {}

  std::string ReadReply() {
    std::string line = readLine();
    if (line.empty()) throw std::runtime_error("redis: empty reply line");
    char kind = line[0];
    std::string rest = line.substr(1);
    switch (kind) {
      case '+':
        return rest;
      case '-':
        return "(error) " + rest;
      case ':':
        return rest;
      // A bulk string is a length n, then n bytes and a CRLF, so n + 2 bytes are read and the CRLF
      // dropped; "$-1" means nil.
      case '$': {
        long n = std::stol(rest);
        if (n < 0) return "(nil)";
        std::string data = readExact(static_cast<size_t>(n) + 2);
        return data.substr(0, static_cast<size_t>(n));
      }
      // Elements are read recursively and joined by "\n", so nested arrays flatten into the same
      // text.
      case '*': {
        long n = std::stol(rest);
        if (n < 0) return "(nil)";
        std::string out;
        for (long i = 0; i < n; ++i) {
          if (i > 0) out += "\n";
          out += ReadReply();
        }
        return out;
      }
      default:
        throw std::runtime_error("redis: unexpected reply " + line);
    }
  }

 private:
  bool fill() {
    char chunk[4096];
    // Blocks for at most the 5 s SO_RCVTIMEO that Command sets; a timeout, an error or a closed
    // connection all return false.
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::string readLine() {
    for (;;) {
      size_t pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!fill()) throw std::runtime_error("redis: connection closed");
    }
  }
  std::string readExact(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("redis: connection closed");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  int fd_;
  std::string buf_;
};

}  // namespace

// The TLS port and certificate must exist before Start passes them to redis-server. The key is EC
// P-256 without a passphrase (-nodes), and the IP subjectAltName lets clients check it against
// 127.0.0.1.
RedisServer::RedisServer(Transport transport) : port_(FreePort()) {
  if (transport == Transport::Tls) {
    tlsPort_ = FreePort();
    certDir_ = MakeTempDir("redis-tls");
    SpawnOptions opts;
    opts.argv = {findProgram("openssl"),
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-days",
                 "2",
                 "-subj",
                 "/CN=127.0.0.1",
                 "-addext",
                 "subjectAltName=IP:127.0.0.1",
                 "-keyout",
                 certDir_ + "/key.pem",
                 "-out",
                 CAFile()};
    ChildProcess openssl(opts);
    // Wait returns an optional, and a timeout (nullopt) also compares unequal to 0.
    if (openssl.Wait(30s) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  Start();
}

RedisServer::~RedisServer() {
  Stop();
  if (!certDir_.empty()) RemoveTree(certDir_);
}

std::string RedisServer::Url() const {
  if (tlsPort_ != 0) return "rediss://127.0.0.1:" + std::to_string(tlsPort_) + "/0";
  return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}

void RedisServer::Start() {
  if (process_.Running()) return;
  SpawnOptions opts;
  // --save "" and --appendonly no turn off both kinds of persistence, which is why a restart comes
  // back empty.
  opts.argv = {findProgram("redis-server"),
               "--port",
               std::to_string(port_),
               "--bind",
               "127.0.0.1",
               "--save",
               "",
               "--appendonly",
               "no",
               "--daemonize",
               "no",
               "--dir",
               fs::temp_directory_path().string(),
               "--loglevel",
               "warning"};
  if (tlsPort_ != 0) {
    // --tls-auth-clients no means clients need no certificate of their own; the self-signed
    // certificate also serves as its own CA.
    const std::vector<std::string> tls = {"--tls-port",         std::to_string(tlsPort_),
                                          "--tls-cert-file",    CAFile(),
                                          "--tls-key-file",     certDir_ + "/key.pem",
                                          "--tls-ca-cert-file", CAFile(),
                                          "--tls-auth-clients", "no"};
    opts.argv.insert(opts.argv.end(), tls.begin(), tls.end());
  }
  process_ = ChildProcess(opts);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    try {
      // Readiness is a PING over the plain port; connection errors are ignored until the 30 s
      // deadline or the process exits.
      if (Command({"PING"}) == "PONG") return;
    } catch (const std::exception&) {
    }
    if (!process_.Running() || std::chrono::steady_clock::now() >= deadline) {
      process_ = ChildProcess();
      throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void RedisServer::Stop() {
  if (!process_.Running()) return;
  process_.Stop(SIGTERM, 10s);
  process_ = ChildProcess();
}

// Opens a new plain TCP connection per command, to port_ even on a TLS server, with a 5 s receive
// timeout.
std::string RedisServer::Command(const std::vector<std::string>& args) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("redis: cannot connect to port " + std::to_string(port_));
  }
  // Encodes the command as a RESP array of bulk strings; for example {"GET","k"} becomes
  // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
  std::string req = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE, and the loop resends the
    // rest after a partial send.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("redis: send failed");
    }
    sent += static_cast<size_t>(n);
  }
  try {
    RespReader reader(fd);
    std::string reply = reader.ReadReply();
    close(fd);
    return reply;
  } catch (...) {
    close(fd);
    throw;
  }
}

// ---------------------------------------------------------------- anvil

namespace {

// The platform binary itself, so that no wrapper process stands between it and us.
std::string anvilBinary() {
  // The first executable bin/anvil in a folder named anvil-linux-* is used; the .bin wrapper is
  // only a fallback.
  std::string modules = std::string(EXPLORER_SOURCE_DIR) + "/tools/node_modules/@foundry-rs";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(modules, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("anvil-linux-", 0) != 0) continue;
    std::string bin = entry.path().string() + "/bin/anvil";
    if (access(bin.c_str(), X_OK) == 0) return bin;
  }
  std::string wrapper = std::string(EXPLORER_SOURCE_DIR) + "/tools/node_modules/.bin/anvil";
  if (access(wrapper.c_str(), X_OK) == 0) return wrapper;
  throw std::runtime_error("anvil not installed: run scripts/install-deps (npm ci in tools/)");
}

}  // namespace

AnvilNode::AnvilNode() : port_(FreePort()) {
  SpawnOptions opts;
  // --silent keeps anvil's output quiet, and readiness is checked through the RPC instead.
  opts.argv = {anvilBinary(), "--port", std::to_string(port_), "--host", "127.0.0.1", "--silent"};
  process_ = ChildProcess(opts);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      // Ready once a reply contains "result"; errors are ignored, polling every 50 ms for up to 60
      // s.
      if (Call("eth_blockNumber").find("\"result\"") != std::string::npos) return;
    } catch (const std::exception&) {
    }
    if (!process_.Running() || std::chrono::steady_clock::now() >= deadline) {
      process_ = ChildProcess();
      throw std::runtime_error("anvil did not start on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(50ms);
  }
}

AnvilNode::~AnvilNode() {
  // Sends SIGTERM, with a 10 s limit passed to Stop.
  process_.Stop(SIGTERM, 10s);
}

std::string AnvilNode::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string AnvilNode::Call(std::string_view method, std::string_view paramsJson) const {
  // Method and params are pasted in as they are, so paramsJson must already be JSON;
  // Call("eth_blockNumber") sends {"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}.
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + std::string(method) +
                     "\",\"params\":" + std::string(paramsJson) + "}";
  HttpResponse resp = HttpRequest(port_, "POST", "/", {{"Content-Type", "application/json"}}, body);
  // Only a non-200 HTTP status throws; JSON-RPC errors come back in a 200 body and are returned as
  // they are.
  if (resp.status != 200) throw std::runtime_error("anvil answered " + std::to_string(resp.status));
  return resp.body;
}

}  // namespace testsupport
