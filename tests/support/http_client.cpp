/*
 * Sends one HTTP/1.1 request over a loopback TCP socket and turns the reply into an HttpResponse.
 * HttpRequest composes the request, adding Host, Connection: close and Content-Length as needed,
 * then connects, retrying while refused. It sends all bytes and reads until the server closes or
 * 10 s pass, then hands the bytes to ParseHttpResponse. That parser splits the status line, the
 * headers and a body framed by chunking, Content-Length or the connection's end. RawExchange skips
 * both composing and parsing. The header lookups scan the headers in received order and ignore
 * case.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/text/ascii.h"

namespace testsupport {

namespace {

using platform::text::EqualFoldASCII;

// A server logs its start-up lines just before it listens, so a refused connection is
// tried again for a short while before it counts.
int connect(int port) {
  // Always targets 127.0.0.1. The three-argument connect call below resolves to the socket
  // function, not to this one-argument helper.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    // A new socket each attempt, because a failed one is closed below.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    close(fd);
    // Only a refusal is retried, every 20 ms for up to 3 s, about 150 tries. Any other error
    // throws at once.
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("connect to port " + std::to_string(port) + ": " + strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void sendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test binary.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close early on hostile input; read what it said
    sent += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or the deadline passes; timedOut tells which.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout, bool& timedOut) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  timedOut = false;
  for (;;) {
    // The time left is recomputed on each pass, so many small reads together still stay within one
    // timeout.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // poll returns 0 when the remaining time ran out with nothing readable.
    if (r == 0) {
      timedOut = true;
      return out;
    }
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // closed (or reset)
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each chunk is a hex size line, CRLF, the data and CRLF. "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
// appends "abc" (pos 3 to 8) and then "de" (pos 11 to 16), and returns at the zero size. Anything
// after the zero line is ignored. A non-hex size makes stoul throw.
std::string decodeChunked(std::string_view data) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) throw std::runtime_error("bad chunked body");
    size_t size = std::stoul(std::string(data.substr(pos, eol - pos)), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return out;
    if (pos + size > data.size()) throw std::runtime_error("truncated chunked body");
    out.append(data.substr(pos, size));
    // The CRLF after the data is skipped without being checked.
    pos += size + 2;
  }
}

}  // namespace

// An empty value and an absent header both give "". HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

HttpResponse ParseHttpResponse(const std::string& raw, bool headRequest) {
  HttpResponse resp;
  resp.raw = raw;
  // A reply without the blank line that ends the head throws, and the message includes everything
  // received.
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("incomplete HTTP reply: " + raw);
  std::string_view head(raw.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  size_t sp1 = statusLine.find(' ');
  if (sp1 == std::string_view::npos || statusLine.substr(0, 5) != "HTTP/") {
    throw std::runtime_error("bad status line: " + std::string(statusLine));
  }
  size_t sp2 = statusLine.find(' ', sp1 + 1);
  // The status is the text between the first two spaces. "HTTP/1.1 404 Not Found" gives sp1=8 and
  // sp2=12, so status 404, and the reason is everything after sp2, spaces included.
  resp.status = std::stoi(std::string(
      statusLine.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1)));
  if (sp2 != std::string_view::npos) resp.reason = std::string(statusLine.substr(sp2 + 1));
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  // Each line splits at its first colon. The value loses surrounding spaces and tabs, the name is
  // kept as sent, and duplicates are all kept in order.
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line: " + std::string(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  std::string_view rest(raw.data() + headEnd + 4, raw.size() - headEnd - 4);
  // HEAD, 204, 304 and 1xx replies get no body, whatever their headers announce.
  bool noBody = headRequest || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
  if (noBody) return resp;
  // Chunking wins over Content-Length. Bytes past Content-Length are dropped, while fewer bytes
  // throw.
  if (EqualFoldASCII(resp.Header("Transfer-Encoding"), "chunked")) {
    resp.body = decodeChunked(rest);
  } else if (resp.HasHeader("Content-Length")) {
    size_t len = std::stoul(resp.Header("Content-Length"));
    if (rest.size() < len) throw std::runtime_error("body shorter than Content-Length");
    resp.body = std::string(rest.substr(0, len));
  } else {
    // With neither header, everything up to the close is the body.
    resp.body = std::string(rest);
  }
  return resp;
}

HttpResponse HttpRequest(int port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  bool hasHost = false, hasLength = false, hasConnection = false;
  for (const auto& [k, v] : headers) {
    hasHost |= EqualFoldASCII(k, "Host");
    // A caller-given Transfer-Encoding also suppresses the added Content-Length.
    hasLength |= EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding");
    hasConnection |= EqualFoldASCII(k, "Connection");
  }
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!hasConnection) req += "Connection: close\r\n";
  // An empty POST, PUT or PATCH still gets "Content-Length: 0". An empty GET gets none.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);

  int fd = connect(port);
  sendAll(fd, req);
  bool timedOut = false;
  // Relies on the server closing after one reply. A Connection header from the caller replaces the
  // added close.
  std::string raw = readUntilClose(fd, std::chrono::seconds(10), timedOut);
  close(fd);
  if (timedOut) throw std::runtime_error("no complete reply within 10 s; got: " + raw);
  return ParseHttpResponse(raw, method == "HEAD");
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = connect(port);
  sendAll(fd, bytes);
  bool timedOut = false;
  // Running out of time is not an error here: whatever arrived by then is returned.
  std::string out = readUntilClose(fd, timeout, timedOut);
  close(fd);
  return out;
}

}  // namespace testsupport
