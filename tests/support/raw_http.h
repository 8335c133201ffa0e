#pragma once
// Raw loopback HTTP clients and an in-process server for the HTTP server's tests.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.h"

namespace testsupport {

using platform::http::Handler;
using platform::http::Server;
using platform::http::ServerOptions;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A raw loopback connection: sends bytes as given and reads responses by Content-Length.
class RawConn {
 public:
  // `from`: the loopback address to connect from (any of 127.0.0.0/8). `receiveBuffer`: a
  // receive buffer of about that many bytes that the kernel does not grow, so that a large
  // reply never read stays stuck at the server.
  explicit RawConn(int port, const char* from = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // The next Close resets the connection instead of ending it in order.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  int fd() const { return fd_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; status 0 when the connection ended first. A HEAD response is read
  // without a body.
  Response Read(bool head = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    r.status = std::stoi(statusLine.substr(9, 3));
    statusLine_ = statusLine;
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = headText.find("\r\n", start);
      std::string line =
          headText.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t length = head || !r.Has("Content-Length") ? 0 : std::stoul(r.Get("Content-Length"));
    while (buf_.size() < length) {
      if (!fill()) break;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (EOF or reset) with nothing more to read.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // True once the server has ended the connection (its FIN or a reset has come) within
  // `timeout`; bytes it sent before may still wait unread.
  bool EndedWithin(std::chrono::milliseconds timeout) {
    pollfd end{fd_, POLLRDHUP, 0};
    return ::poll(&end, 1, static_cast<int>(timeout.count())) == 1 &&
           (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  const std::string& statusLine() const { return statusLine_; }

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::string statusLine_;
};

// A server on 127.0.0.1 with a port the system picks, served from its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_("127.0.0.1:0", std::move(handler), options) {
    auto err = server_.Listen();
    if (!err.ok()) throw std::runtime_error(err.Message());
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
    EXPECT_EQ(result_.kind(), platform::ErrorKind::ServerClosed) << result_.Message();
    // Every connection has gone, and with it every byte charged to the memory budget.
    const Server::Load load = server_.CurrentLoad();
    EXPECT_EQ(load.heldBytes, 0u) << "still charged to the memory budget";
    EXPECT_EQ(load.closingBytes, 0u) << "still counted as closing";
  }
  int port() const { return server_.BoundPort(); }
  Server::Load load() const { return server_.CurrentLoad(); }

 private:
  Server server_;
  std::thread thread_;
  platform::Error result_;
};

inline std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Waits until `done` holds, up to `limit`; returns whether it did.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
