#pragma once
// HTTP/1.1 server on Boost.Beast: one thread per connection runs the handler chain
// synchronously. Adds Date and Content-Length, answers HEAD without a body, keeps
// connections alive, and enforces the listener's protections.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/http.h"

namespace platform::http {

struct ServerOptions {
  std::chrono::seconds headerReadTimeout{30};   // whole request head must arrive in time
  std::chrono::seconds idleTimeout{120};        // idle keep-alive connection closed after
  std::chrono::seconds bodyReadTimeout{30};     // whole request body must arrive in time
  std::size_t maxHeaderBytes = 1 << 20;         // larger heads answered 431
  std::size_t maxBodyBytes = 1 << 20;           // larger bodies answered 413
  std::size_t maxConnections = 4096;            // excess connections closed at accept
};

// What Serve returns once Close has been called (kind ServerClosed).
const platform::Error& ErrServerClosed();  // "http: Server closed"

class Server {
 public:
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address (":8080", "127.0.0.1:0") and serves until the listener fails.
  platform::Error ListenAndServe();
  // Opens the listener. ":port" listens on every interface (IPv6 and IPv4 where the
  // machine has IPv6), port 0 lets the system pick.
  platform::Error Listen();
  // Accepts connections on the open listener until accepting fails for good or Close.
  platform::Error Serve();
  // Stops accepting, shuts every open connection down and waits for their threads
  // (handlers still running are waited for).
  void Close();
  // After Listen: the bound port (useful with port 0).
  int BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
