#pragma once
// Throwaway PostgreSQL, Redis and dev chain node (anvil) for the tests, each on a free
// loopback port, stopped and removed when the test process ends.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

// A loopback TCP port that nothing listens on right now.
int FreePort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

// One PostgreSQL 15 cluster per test process, started on first use. Databases are made
// for the role `explorer` (password authentication over TCP), which owns every object.
class PostgresServer {
 public:
  static PostgresServer& Shared();

  PostgresServer();  // starts a cluster of its own
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  static constexpr const char* kUser = "explorer";
  const std::string& password() const { return password_; }

  // A fresh, uniquely named database loaded with db/schema.sql; returns its name.
  std::string CreateDatabase(std::string_view hint);
  // libpq key/value connection string for the explorer role over TCP.
  std::string ConnString(const std::string& db) const;
  // DB_HOST/DB_PORT/DB_USER/DB_PASSWORD/DB_NAME/DB_SSLMODE for the server process.
  std::map<std::string, std::string> ServerEnv(const std::string& db) const;
  // Runs SQL (several statements allowed) as the explorer role; throws on error.
  void Exec(const std::string& db, const std::string& sql) const;
  // Runs one query and returns the first column of the first row as text ("" for NULL);
  // throws on error or when there is no row.
  std::string QueryValue(const std::string& db, const std::string& sql) const;

  // Stops the cluster (fast shutdown: open connections are cut) / starts it again on the
  // same port with the same data.
  void Stop();
  void Start();
  bool Running() const { return process_.pid() > 0 && running_; }

 private:
  void initCluster();
  void startOnAFreePort();
  void waitReady();
  void execAs(const std::string& user, const std::string& db, const std::string& sql) const;

  std::string dir_;
  int port_ = 0;
  std::string password_;
  ChildProcess process_;
  bool running_ = false;
  bool templateReady_ = false;
  int dbCounter_ = 0;
  std::mutex mu_;
};

// redis-server without persistence on a free port. A TLS server also listens for TLS on a
// second port, with a self-signed certificate for 127.0.0.1.
class RedisServer {
 public:
  enum class Transport { Plain, Tls };
  explicit RedisServer(Transport transport = Transport::Plain);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "redis://127.0.0.1:PORT/0", or "rediss://127.0.0.1:TLSPORT/0" for a TLS server.
  std::string Url() const;
  // The certificate a TLS client must trust.
  std::string CAFile() const { return certDir_ + "/cert.pem"; }
  void Stop();
  void Start();  // same port, empty data

  // Sends one command; the reply as text: status and bulk strings as they are, integers
  // in decimal, a nil reply as "(nil)", an error as "(error) " + its message, and an
  // array as its elements joined by "\n". Throws when Redis cannot be reached.
  std::string Command(const std::vector<std::string>& args) const;

 private:
  int port_ = 0;
  int tlsPort_ = 0;      // 0: no TLS
  std::string certDir_;  // TLS only
  ChildProcess process_;
};

// A local anvil dev chain node (tools/node_modules/.bin/anvil) on a free port.
class AnvilNode {
 public:
  AnvilNode();
  ~AnvilNode();
  AnvilNode(const AnvilNode&) = delete;
  AnvilNode& operator=(const AnvilNode&) = delete;

  int port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:PORT"
  // Sends a JSON-RPC call and returns the raw reply body.
  std::string Call(std::string_view method, std::string_view paramsJson = "[]") const;

 private:
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace testsupport
