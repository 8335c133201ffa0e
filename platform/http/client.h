#pragma once
// An HTTP client for POST requests (libcurl). Each exchange is bounded by the client's
// time-out (connection, request, reply head and body together) and by the caller's
// context. Connections are kept and reused across requests through a small pool of
// curl handles.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"

namespace platform::http {

class Client {
 public:
  struct Response {
    int status = 0;
    std::string body;  // read only for status 200
    // Set when the reply head arrived but reading the body failed (time-out, cancel,
    // connection cut).
    platform::Error bodyError;
  };

  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks that `url` is an absolute http or https URL.
  static platform::Error CheckURL(const std::string& url);

  // Sends a POST and returns the reply. A failure before the reply head arrived is the
  // error result ("Post \"<url>\": <reason>"). The body of a reply whose status is not
  // 200 is not read.
  platform::Result<Response> Post(const ContextPtr& ctx, const std::string& url,
                                  std::string_view contentType, std::string_view body);

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> handle);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace platform::http
