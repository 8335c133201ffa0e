#pragma once
// A JSON-RPC node stand-in for the faults a real node will not produce on demand: any
// status, any body, a delay before the reply. One thread, one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace track1test {

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};      // before the reply head
  std::chrono::milliseconds bodyDelay{0};  // between the head and the body
};

class FakeNode {
 public:
  using Responder = std::function<FakeReply(const std::string& requestBody)>;

  explicit FakeNode(Responder responder) : responder_(std::move(responder)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      throw std::runtime_error("fake node: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const { return Requests().size(); }

 private:
  static const char* reason(int status) { return status == 200 ? "OK" : "Status"; }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos, need = 0;
    while (true) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        auto at = data.find("Content-Length: ");
        need = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + need) break;
    }
    std::string body = data.substr(headEnd + 4, need);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(body);
    }
    FakeReply reply = responder_(body);
    sleepUnlessStopped(reply.delay);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (reply.status != 204) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    sleepUnlessStopped(reply.bodyDelay);
    if (reply.status != 204) send(conn, reply.body.data(), reply.body.size(), MSG_NOSIGNAL);
  }

  void sleepUnlessStopped(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Responder responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace track1test
