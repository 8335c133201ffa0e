#pragma once
// One Redis connection (TCP, unix socket or TLS) on a non-blocking socket: each wait for
// it suspends the calling coroutine, bounded by the client's dial, read and write
// time-outs. Used by the pool in redis/client.cpp.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "platform/loop/wait.h"
#include "platform/redis/client.h"

namespace platform::loop {
class Descriptor;
}

namespace platform::redis {

// The OpenSSL client context shared by a client's TLS connections: peer verification on,
// TLS 1.2 at least.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> New(const std::string& caFile);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class Connection {
 public:
  // Connects, performs the TLS handshake when asked, then AUTH and SELECT as configured.
  static Result<std::unique_ptr<Connection>> Dial(const Options& options, TlsContext* tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. After an I/O or protocol error the connection
  // is Broken() and must be dropped; an error reply leaves it usable.
  Result<Reply> RoundTrip(const std::vector<std::string_view>& args);
  bool Broken() const { return broken_; }
  // True when the server closed the connection while it sat idle (or sent stray bytes).
  bool StaleWhileIdle() const;

 private:
  Connection(int fd, const Options& options);
  // Waits for the socket within `limit`.
  loop::Wake waitFor(loop::Direction direction, std::chrono::milliseconds limit);
  Error startTls(TlsContext* tls);
  Error writeAll(std::string_view data);
  void makeRoom();
  Error fill();  // reads more bytes into the buffer
  Result<std::string> readLine();
  Result<std::string> readExact(std::size_t n);
  Result<Reply> readReply(int depth);
  // Marks the connection broken and returns the error.
  Error ioError(std::string message);
  Error closedError();  // the server ended the connection

  static constexpr std::size_t kMinRead = 64 * 1024;

  int fd_ = -1;
  std::unique_ptr<loop::Descriptor> socket_;  // fd_, as the loops wait on it
  SSL* ssl_ = nullptr;
  const Options& options_;
  // Bytes read and not yet parsed are buf_[pos_, end_), in a buffer of cap_ bytes that
  // grows to the largest reply and is kept for the next one.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool broken_ = false;
};

}  // namespace platform::redis
