#pragma once
// HTTP/1.1 server on the event loops: each connection lives on one loop; while it has a
// request to serve, a coroutine of that loop runs the handler chain synchronously. Adds
// Date and Content-Length, answers HEAD without a body, keeps connections alive, and
// enforces the listener's protections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/loop/loops.h"

namespace platform::http {

struct ServerOptions {
  std::chrono::seconds headerReadTimeout{30};  // whole request head must arrive in time
  std::chrono::seconds idleTimeout{120};       // idle keep-alive connection closed after
  std::chrono::seconds bodyReadTimeout{30};    // whole request body must arrive in time
  std::chrono::seconds writeTimeout{30};  // a reply that makes no progress this long closes its connection
  std::size_t maxHeaderBytes = 64 << 10;  // larger heads answered 431
  std::size_t maxHeaderFields = 100;      // heads with more fields answered 431
  std::size_t maxBodyBytes = 64 << 10;    // larger bodies answered 413
  // At the cap a newcomer takes the place of a waiting connection (idle, arriving, or
  // deferred for its client's turn) of the client holding the most; when every connection
  // is being served it is closed at accept.
  std::size_t maxConnections = 4096;
  // Bytes held for requests still arriving and for replies their peers do not take, in
  // all: past it the largest holder is closed.
  std::size_t memoryBudget = std::size_t{256} << 20;
  // Handlers run at once, shared evenly by the loops (at least one each); further complete
  // requests wait their turn without a coroutine, counted against the budget. Slots go to
  // clients (peer addresses, IPv6 by /64) in turn: to the client with the fewest handlers
  // running, oldest request first.
  std::size_t maxHandlers = 2048;
  // Picks the requests whose handlers answer from what the server holds, without waiting on
  // a database or another service: they have slots of their own (as many again), so they
  // never wait behind handlers that wait, and they are read even from a client whose
  // connections are held back. It decides from the request line alone (method, target, path
  // and query): it is asked before the rest of the request is read. Unset: every handler
  // may wait.
  std::function<bool(const Request&)> answersAtOnce;
  // The loops that serve the connections; nullptr: the server runs one per CPU of its own.
  loop::EventLoops* loops = nullptr;
};

// Connections beyond the cap that may be open at once while those making room for them
// close: descriptors to keep in reserve above the cap.
inline constexpr std::size_t kRoomInFlight = 16;

// What Serve returns once Close has been called (kind ServerClosed).
const platform::Error& ErrServerClosed();  // "server closed"

// Raises the process's open-file soft limit to its hard limit and returns the limit now in
// force: every connection holds one descriptor, so this bounds the connection cap.
std::size_t RaiseOpenFileLimit();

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
  // Accepts connections on the open listener, on the calling thread, and hands them to
  // the loops in turn until accepting fails for good or Close.
  platform::Error Serve();
  // Stops accepting, shuts every open connection down and waits until each has ended
  // (handlers still running are waited for).
  void Close();
  // After Listen: the bound port (useful with port 0).
  int BoundPort() const;

  // Bytes now charged to the memory budget, those of connections closing for room
  // included, and the part of them that is closing; the connections open (those closing
  // included) and those held back for their client's turn (zero before Listen).
  struct Load {
    std::size_t heldBytes = 0;
    std::size_t closingBytes = 0;
    std::size_t connections = 0;
    std::size_t heldBack = 0;
  };
  Load CurrentLoad() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
