// The server's own middleware stages: identity and cross-origin headers, the request log
// and the compression pass-through.
#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "api/rest/server.h"
#include "platform/log.h"
#include "platform/text/quote.h"
#include "platform/text/timetext.h"

namespace rest {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// A log line buffer that grew past this (a very long path) is not kept for the next request.
constexpr std::size_t kKeptLogLineCapacity = 4096;

// Records the status a handler writes, for the request log.
class responseWriter final : public ResponseWriter {
 public:
  explicit responseWriter(ResponseWriter& wrapped) : wrapped_(wrapped) {}

  platform::http::Headers& Header() override { return wrapped_.Header(); }
  void Write(std::string_view bytes) override { wrapped_.Write(bytes); }
  void WriteHeader(int code) override {
    statusCode = code;
    wrapped_.WriteHeader(code);
  }

  int statusCode = 200;

 private:
  ResponseWriter& wrapped_;
};

}  // namespace

Handler Server::addMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto& h = w.Header();
    h.Set("X-Explorer-Name", "Tarnwick");
    h.Set("X-Explorer-Version", "1.0.0");
    h.Set("X-Powered-By", "Tarnwick");
    if (r.path.starts_with("/api/")) {
      h.Set("Access-Control-Allow-Origin", "*");
      h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      h.Set("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
    }
    next(w, r);
  };
}

Handler Server::loggingMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    responseWriter recorder(w);
    next(recorder, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The line is put together in a buffer of the thread, reused from request to request;
    // nothing between here and the write below suspends the coroutine.
    thread_local std::string line;
    line.clear();
    line += r.method;
    line += ' ';
    // The path comes from the client, decoded: escaped control bytes and line breaks cannot
    // end the line early or forge further lines, and escaped bytes that are not valid UTF-8
    // keep the line readable for log shippers.
    platform::text::AppendControlsEscaped(line, r.path);
    line += ' ';
    char status[16];
    line.append(status, std::to_chars(status, status + sizeof status, recorder.statusCode).ptr);
    line += ' ';
    platform::text::AppendDuration(line, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    platform::log::Println(line);
    if (line.capacity() > kKeptLogLineCapacity) std::string().swap(line);
  };
}

Handler Server::compressionMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Responses are never compressed; the client's preference is read and ignored.
    (void)r.header.Get("Accept-Encoding");
    next(w, r);
  };
}

}  // namespace rest
