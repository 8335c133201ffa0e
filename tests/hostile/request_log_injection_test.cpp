// A request path cannot forge request-log lines or spoil them for a log reader: control
// characters, bytes that are not valid UTF-8 and Unicode line breaks that arrive
// percent-encoded are written escaped, on the request's own line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/server_process.h"

namespace {

std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(RequestLogInjectionTest, ControlCharactersInThePathAreEscaped) {
  // No database is needed: the path matches no route and is answered 404.
  testsupport::ServerProcess server(
      std::map<std::string, std::string>{{"JWT_SECRET", "request-log-test"}, {"DB_PORT", "1"}});
  ASSERT_TRUE(server.WaitForPort());
  const std::string reply =
      exchange(server.port(),
               "GET /nothing%0a2020/01/01%2000:00:00%20GET%20/forged%20200%201ms%0d%07%7f HTTP/1.1\r\n"
               "Host: t\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 404");

  auto line = server.WaitForLine("GET /nothing");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("GET /nothing\\x0a2020/01/01 00:00:00 GET /forged 200 1ms\\x0d\\x07\\x7f 404 "),
            std::string::npos)
      << *line;
  for (const std::string& l : server.Lines()) EXPECT_NE(l.rfind("2020/01/01", 0), 0u) << l;
}

TEST(RequestLogInjectionTest, BytesThatAreNotValidTextAndLineBreaksAreEscaped) {
  testsupport::ServerProcess server(
      std::map<std::string, std::string>{{"JWT_SECRET", "request-log-test"}, {"DB_PORT", "1"}});
  ASSERT_TRUE(server.WaitForPort());
  struct Case {
    std::string name, encoded, logged;  // the path is "/" + name + encoded
  } cases[] = {
      {"bad", "%ff%feend", "\\xff\\xfeend"},
      {"ls", "%e2%80%a8end", "\\xe2\\x80\\xa8end"},
      {"nel", "%c2%85end", "\\xc2\\x85end"},
      // Valid text other than the line breaks stays readable.
      {"cafe", "%c3%a9%e2%82%ac", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(
        server.port(), "GET /" + c.name + c.encoded + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 404") << c.name;
    auto line = server.WaitForLine("GET /" + c.name);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_NE(line->find("GET /" + c.name + c.logged + " 404 "), std::string::npos) << *line;
  }
  for (const std::string& l : server.Lines()) {
    for (const char* raw : {"\xFF", "\xFE", "\xC2\x85", "\xE2\x80\xA8"}) {
      EXPECT_EQ(l.find(raw), std::string::npos) << l;
    }
  }
}

}  // namespace
