#pragma once
// What a connection puts on the wire and takes from it: the request parser that fills the
// handler's Request, the writer that buffers a handler's response, and the bytes of a
// response head and of a refusal.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http::detail {

// Fills a Request straight from the parser's callbacks. More than `maxFields` header
// fields end the parse with error::header_limit, like a head that is too long.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t maxFields) : r_(r), maxFields_(maxFields) {}
  int version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& r_;
  const std::size_t maxFields_;
  std::size_t fields_ = 0;
  int version_ = 11;
  bool sawTransferEncoding_ = false;
};

// Buffers the whole response; the connection serializes it after the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  void Reset(bool head);
  Headers& Header() override;
  void Write(std::string_view bytes) override;
  void WriteHeader(int status) override;

  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeaders() const { return headers_; }
  std::string_view Body() const { return body_; }
  std::size_t BodyLength() const { return bodyLength_; }
  // The bytes its buffers and strings hold.
  std::size_t Footprint() const { return headers_.Footprint() + detached_.Footprint() + body_.capacity(); }

 private:
  Headers headers_;
  Headers detached_;
  bool detachedValid_ = false;
  int status_ = 0;
  std::string body_;
  std::size_t bodyLength_ = 0;
  bool head_ = false;
};

// A response must not carry a body (nor a length) with these codes.
bool BodyAllowed(int status);

// Writes the head of the writer's response into `out`: status line, the handler's headers
// (framing headers are the server's own), Date, Content-Length and the Connection header
// the request's version needs. A "Connection: close" from the handler clears keepAlive.
void WriteResponseHead(const BufferedWriter& writer, int version, bool& keepAlive, std::string& out);

// The whole plain-text reply to a refused request ("431 Request Header Fields Too Large"),
// which closes the connection.
void WriteRefusal(int status, std::string& out);

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Splits the target into raw path and query and decodes the path. The absolute form
// ("http://host/path") keeps only its path. False: the target is not a path.
bool SplitTarget(Request& r);

// Reads the request line at the start of `bytes` (empty lines before it skipped) into
// r.method and r.target, and splits the target. False: the line is not all in `bytes`, or
// is no request line.
bool ReadRequestLine(std::string_view bytes, Request& r);

}  // namespace platform::http::detail
