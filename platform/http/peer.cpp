#include "platform/http/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace platform::http::detail {
namespace {

// IPv4 clients in a block no IPv6 /64 of a TCP peer can have (multicast ffff:fffe::/32),
// so that the two never share a key, nor either the key of work for no client.
constexpr loop::ShareKey kIPv4Clients = 0xFFFF'FFFE'0000'0000;

loop::ShareKey fromBytes(const unsigned char* bytes, int count) {
  loop::ShareKey key = 0;
  for (int i = 0; i < count; ++i) key = key << 8 | bytes[i];
  return key;
}

}  // namespace

Peer PeerOf(const sockaddr_storage& address) {
  Peer peer;
  peer.family = address.ss_family;
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  bool v6 = false;
  if (address.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    port = ntohs(sin.sin_port);
    peer.client = kIPv4Clients | fromBytes(reinterpret_cast<const unsigned char*>(&sin.sin_addr), 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(sin6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      ::inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], text, sizeof text);
      peer.client = kIPv4Clients | fromBytes(&sin6.sin6_addr.s6_addr[12], 4);
    } else {
      ::inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
      peer.client = fromBytes(sin6.sin6_addr.s6_addr, 8);
      v6 = true;
    }
  }
  peer.ip = text;
  peer.addr = (v6 ? "[" + peer.ip + "]" : peer.ip) + ':' + std::to_string(port);
  return peer;
}

}  // namespace platform::http::detail
