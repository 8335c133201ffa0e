#pragma once
// Serves accepted connections on their loop. A connection with nothing to read waits
// without a coroutine and without a buffer; the bytes of a request head are gathered by
// plain handlers; once a head is complete, a coroutine of the loop reads the body, runs the
// handler chain, writes the reply and goes on while complete requests are buffered.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <unordered_set>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace platform::http::detail {

class Connection;

// The open connections of one loop, so that a server close reaches each. Touched on that
// loop's thread only.
class LoopConnections {
 public:
  // Shuts every connection of the loop down (each then ends on its own), and every
  // connection started on it later at once.
  void ShutdownAll();

 private:
  friend class Connection;
  std::unordered_set<Connection*> open_;
  bool closed_ = false;
};

// What the connections of one server share with it.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  // Called on the connection's loop once its socket has been closed.
  std::function<void()> ended;
};

// Starts serving the accepted non-blocking socket `fd` of a peer of address family
// `family`. Runs on `io`'s thread; `shared` and `loop` outlive every connection.
void StartConnection(boost::asio::io_context& io, int fd, int family, std::string remoteAddr,
                     std::string remoteIP, const ServerShared& shared, LoopConnections& loop);

}  // namespace platform::http::detail
