#pragma once
// An HTTP client for POST requests (libcurl). Each exchange is bounded by the client's
// time-out (connection, request, reply head and body together) and by the caller's
// context. One transfer thread of the client runs every exchange on one curl multi handle,
// which keeps the connections for reuse; a caller waits for its exchange without holding a
// thread (on a coroutine its loop goes on serving others).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
  // Stops the transfer thread; exchanges still running end as failed.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks that `url` is an absolute http or https URL. The error never quotes the URL.
  static platform::Error CheckURL(const std::string& url);

  // Sends a POST and returns the reply. A failure before the reply head arrived is the
  // error result, which says what went wrong ("connection refused", "timed out", "host
  // name not resolved", ...) and never quotes the URL: URLs of hosted services carry
  // access keys. A context that ends gives its own error at once. The body of a reply whose
  // status is not 200 is not read.
  platform::Result<Response> Post(const ContextPtr& ctx, const std::string& url, std::string_view contentType,
                                  std::string_view body);

 private:
  struct Transfers;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Transfers> transfers_;
};

}  // namespace platform::http
