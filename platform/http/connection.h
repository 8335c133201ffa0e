#pragma once
// Serves accepted connections on their loop. A connection with nothing to read waits
// without a coroutine and without a buffer; the bytes of a request, head and body, are
// gathered by plain handlers; once a request is complete, a coroutine of the loop runs the
// handler chain. The reply goes out from that coroutine when the socket takes it at once,
// else by plain handlers: only a running handler holds a coroutine and its stack.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "platform/http/capacity.h"
#include "platform/http/http.h"
#include "platform/http/peer.h"
#include "platform/http/server.h"

namespace platform::http::detail {

// What the connections of one server share with it.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  // Called on the connection's loop once its socket has been closed.
  std::function<void()> ended;
};

// Starts serving the accepted non-blocking socket `fd`. Runs on `io`'s thread; `shared`
// and `loop` outlive every connection.
void StartConnection(boost::asio::io_context& io, int fd, const Peer& peer, const ServerShared& shared,
                     LoopConnections& loop);

}  // namespace platform::http::detail
