#pragma once
// Who is at the other end of an accepted connection.
#include <sys/socket.h>

#include <string>

#include "platform/loop/share.h"

namespace platform::http::detail {

struct Peer {
  int family = 0;           // AF_INET or AF_INET6
  std::string addr;         // "ip:port", IPv6 as "[ip]:port"
  std::string ip;           // IPv4-mapped IPv6 addresses shown as IPv4
  loop::ShareKey client{};  // the client it counts for when the server shares its work
};

// A client is an IPv4 address, or the /64 network of an IPv6 address (one subscriber's);
// IPv4-mapped IPv6 addresses count as IPv4.
Peer PeerOf(const sockaddr_storage& address);

}  // namespace platform::http::detail
