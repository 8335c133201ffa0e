#pragma once
// A plain HTTP/1.1 client over a loopback socket, for talking to the server under test
// byte by byte.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string raw;  // every byte received
  // The first header of that name (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> Headers(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends one request with "Connection: close" to 127.0.0.1:port and reads the reply until
// the server closes. Host and Content-Length are added unless given. A refused
// connection is retried for up to 3 s. Throws on a connection failure, a timeout (10 s)
// or a reply that does not parse.
HttpResponse HttpRequest(int port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = "");

// Parses one reply; HEAD replies carry no body.
HttpResponse ParseHttpResponse(const std::string& raw, bool headRequest = false);

// Sends the bytes as they are and returns everything received until the server closes
// the connection or the timeout passes. Throws when it cannot connect (as above).
std::string RawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
