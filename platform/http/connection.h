#pragma once
// Serves one accepted connection: reads requests, runs the handler chain synchronously and
// writes each buffered response with one system call.
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/watch.h"

namespace platform::http::detail {

class Connection;
struct ConnectionDeleter {
  void operator()(Connection* conn) const;
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

// Creates the connection for an accepted socket and registers it with the watcher, so a
// server close reaches it even before its thread starts.
ConnectionPtr NewConnection(int fd, std::string remoteAddr, std::string remoteIP,
                            const Handler& handler, const ServerOptions& options, ConnWatcher& watcher);
// Serves until the connection ends, then unregisters and closes the socket.
void Serve(ConnectionPtr conn);

}  // namespace platform::http::detail
