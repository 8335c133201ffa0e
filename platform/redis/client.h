#pragma once
// A small Redis client speaking RESP2 over TCP, a unix socket or TLS (OpenSSL), with a
// bounded connection pool. A connection that fails is dropped, so the next command dials
// a fresh one: a Redis server that went away and came back is picked up again. Every wait
// (a free connection, connect, reads, writes) suspends the calling coroutine.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/loop/lender.h"
#include "platform/result.h"

namespace platform::redis {

struct Options {
  bool unixSocket = false;
  std::string host = "localhost";  // TCP and TLS
  int port = 6379;
  std::string path;  // unix socket
  bool tls = false;
  std::string username;
  std::string password;
  int64_t db = 0;

  // Settings the URL does not give.
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds poolTimeout{4000};  // wait for a free connection
  std::size_t poolSize = 32;                    // connections open at once, at most
  std::string tlsCAFile;                        // empty: the system's trust store
};

// Parses redis://[user[:password]@]host[:port][/db], rediss://... (TLS) and
// unix://[user[:password]@]/path[?db=N]. User and password are percent-decoded.
Result<Options> ParseURL(std::string_view url);

class Connection;
class TlsContext;

struct Reply {
  enum class Type { Status, Integer, Bulk, Nil, Array };
  Type type = Type::Nil;
  std::string str;  // Status and Bulk
  int64_t integer = 0;
  std::vector<Reply> elements;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and returns its reply; an error reply from the server is an Error
  // with the server's text ("WRONGTYPE Operation against a key ...").
  Result<Reply> Do(const std::vector<std::string_view>& args);
  // Closes every idle connection; later commands fail with "the Redis client is closed".
  Error Close();

 private:
  using Lent = loop::Lender<Connection>::Loan;

  Result<Lent> acquire();
  void release(Lent lent, bool healthy);

  Options options_;
  std::shared_ptr<TlsContext> tls_;
  Error tlsError_;  // set when the TLS context could not be made
  loop::Lender<Connection> conns_;
};

}  // namespace platform::redis
