#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/log.h"
#include "platform/text/ascii.h"

namespace platform::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kInitialBufferBytes = 8192;
constexpr std::size_t kLingerDrainBytes = 4 << 20;
constexpr std::chrono::seconds kLingerTime{1};


// True when the comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::EqualFoldASCII(item, token)) return true;
  }
  return false;
}

// The characters of an HTTP token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// Appends a header value with any CR or LF replaced by a blank: a line break inside a
// value would split the response.
void appendHeaderValue(std::string& out, std::string_view value) {
  const std::size_t from = out.size();
  out += value;
  if (!std::memchr(value.data(), '\r', value.size()) && !std::memchr(value.data(), '\n', value.size())) {
    return;
  }
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// The IMF-fixdate of the current second, formatted at most once a second per thread.
std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[64];
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    ::gmtime_r(&now.tv_sec, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                  t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now.tv_sec;
  }
  return {text, 29};
}

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, res.ptr);
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    appendNumber(out, static_cast<std::size_t>(status));
  } else {
    out += text;
  }
  out += "\r\n";
}

// A response must not carry a body (nor a length) with these codes.
bool bodyAllowed(int status) { return status != 204 && status != 304; }

// Fills the handler's Request straight from the parser's callbacks.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}
  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (field == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
    r_.header.Add({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(beast::error_code& ec) override {
    // A request body framed by anything but chunked cannot be delimited: refuse it rather
    // than read its bytes as the next request.
    if (sawTransferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The parser has already refused lengths above the body limit.
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& r_;
  int version_ = 11;
  bool sawTransferEncoding_ = false;
};

// Buffers the whole response; the connection serializes it after the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  void Reset(bool head) {
    headers_.Clear();
    status_ = 0;
    body_.clear();
    bodyLength_ = 0;
    head_ = head;
    detachedValid_ = false;
  }

  Headers& Header() override {
    if (status_ == 0) return headers_;
    // Sent headers are frozen: later changes land on a copy nobody sends.
    if (!detachedValid_) {
      detached_ = headers_;
      detachedValid_ = true;
    }
    return detached_;
  }

  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_)) return;
    bodyLength_ += bytes.size();
    if (!head_) body_.append(bytes);
  }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    // Informational replies are not supported; the final status comes later.
    if (status >= 100 && status <= 199) return;
    status_ = (status >= 200 && status <= 999) ? status : 500;
  }

  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeaders() const { return headers_; }
  std::string_view Body() const { return body_; }
  std::size_t BodyLength() const { return bodyLength_; }

 private:
  Headers headers_;
  Headers detached_;
  bool detachedValid_ = false;
  int status_ = 0;
  std::string body_;
  std::size_t bodyLength_ = 0;
  bool head_ = false;
};

}  // namespace

class Connection {
 public:
  Connection(int fd, std::string remoteAddr, std::string remoteIP, const Handler& handler,
             const ServerOptions& options, ConnWatcher& watcher)
      : remoteAddr_(std::move(remoteAddr)),
        remoteIP_(std::move(remoteIP)),
        handler_(handler),
        options_(options),
        watcher_(watcher) {
    watched_.fd = fd;
    watcher_.Add(&watched_);
  }

  ~Connection() {
    watcher_.Remove(&watched_);
    ::close(watched_.fd);
  }

  void Serve() {
    watched_.SetDeadline(options_.headerReadTimeout);
    for (;;) {
      bool keepAlive = false;
      if (!readRequest(keepAlive)) return;
      if (!runHandler()) return;
      if (!sendResponse(keepAlive)) return;
      if (!keepAlive) {
        lingerClose();
        return;
      }
    }
  }

 private:
  int fd() const { return watched_.fd; }

  void resetRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.rawPath.clear();
    req_.path.clear();
    req_.rawQuery.clear();
    req_.header.Clear();
    req_.body.clear();
    req_.remoteAddr = remoteAddr_;
    req_.remoteIP = remoteIP_;
    req_.ctx.reset();
  }

  // Reads one whole request. False: the connection ends (EOF, time limit, or a refused
  // request that has been answered).
  bool readRequest(bool& keepAlive) {
    resetRequest();
    RequestParser parser(req_);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options_.maxBodyBytes);
    parser.eager(true);

    bool started = begin_ < end_;
    if (started) watched_.SetDeadline(options_.headerReadTimeout);
    bool inBody = false;
    for (;;) {
      if (begin_ < end_) {
        beast::error_code ec;
        begin_ += parser.put(boost::asio::const_buffer(buf_.data() + begin_, end_ - begin_), ec);
        if (begin_ == end_) begin_ = end_ = 0;
        if (ec && ec != bhttp::error::need_more) return refuse(ec);
        if (parser.is_done()) break;
        if (!ec && begin_ < end_) continue;
      }
      if (parser.is_header_done() && !inBody) {
        inBody = true;
        watched_.SetDeadline(options_.bodyReadTimeout);
        if (parser.version() >= 11 && text::EqualFoldASCII(req_.header.Get("Expect"), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!sendAll(kContinue, {})) return false;
        }
      }
      if (!fill()) return false;
      if (!started) {
        started = true;
        watched_.SetDeadline(options_.headerReadTimeout);
      }
    }
    version_ = parser.version();
    keepAlive = parser.keep_alive();
    if (!splitTarget()) {
      reply(400);
      return false;
    }
    return true;
  }

  // Reads more bytes into the buffer. False on EOF, error or an expired time limit.
  bool fill() {
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    for (;;) {
      const ssize_t n = ::recv(fd(), buf_.data() + end_, buf_.size() - end_, 0);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Splits the target into raw path and query and decodes the path. The absolute form
  // ("http://host/path") keeps only its path.
  bool splitTarget() {
    std::string_view target = req_.target;
    const auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery.assign(target.substr(q + 1));
    if (rawPath.empty()) return false;
    if (rawPath.front() != '/' && rawPath != "*") {
      const auto scheme = rawPath.find("://");
      if (scheme == std::string_view::npos) return false;
      const auto slash = rawPath.find('/', scheme + 3);
      rawPath = slash == std::string_view::npos ? std::string_view{} : rawPath.substr(slash);
    }
    req_.rawPath.assign(rawPath);
    return Unescape(rawPath, false, req_.path);
  }

  bool refuse(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      reply(431);
    } else if (ec == bhttp::error::body_limit) {
      reply(413);
    } else {
      reply(400);
    }
    return false;
  }

  // Answers a refused request in plain text and closes the connection.
  void reply(int status) {
    std::string text;
    appendNumber(text, static_cast<std::size_t>(status));
    text += ' ';
    text += StatusText(status);
    out_.clear();
    appendStatusLine(out_, status);
    out_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    out_ += httpDate();
    out_ += "\r\nContent-Length: ";
    appendNumber(out_, text.size());
    out_ += "\r\n\r\n";
    out_ += text;
    if (sendAll(out_, {})) lingerClose();
  }

  bool runHandler() {
    writer_.Reset(req_.method == "HEAD");
    auto ctx = Context::WithCancel(Context::Background());
    req_.ctx = ctx;
    watched_.ClearDeadline();
    watched_.EnterHandler(ctx, begin_ < end_);
    bool ok = true;
    try {
      handler_(writer_, req_);
    } catch (const std::exception& e) {
      log::Println(std::string("http: panic serving ") + remoteAddr_ + ": " + e.what());
      ok = false;
    } catch (...) {
      log::Println("http: panic serving " + remoteAddr_ + ": unknown exception");
      ok = false;
    }
    watched_.LeaveHandler();
    ctx->Cancel();
    return ok;
  }

  bool sendResponse(bool& keepAlive) {
    const int status = writer_.Status();
    const bool withBody = bodyAllowed(status);
    out_.clear();
    appendStatusLine(out_, status);
    bool hasDate = false;
    for (const auto& [name, value] : writer_.SentHeaders().Fields()) {
      if (!validHeaderName(name)) continue;
      // Framing headers are the server's own.
      if (text::EqualFoldASCII(name, "Content-Length") || text::EqualFoldASCII(name, "Transfer-Encoding")) continue;
      if (text::EqualFoldASCII(name, "Connection")) {
        if (hasToken(value, "close")) keepAlive = false;
        continue;
      }
      if (text::EqualFoldASCII(name, "Date")) hasDate = true;
      out_ += name;
      out_ += ": ";
      appendHeaderValue(out_, value);
      out_ += "\r\n";
    }
    if (!hasDate) {
      out_ += "Date: ";
      out_ += httpDate();
      out_ += "\r\n";
    }
    if (withBody) {
      out_ += "Content-Length: ";
      appendNumber(out_, writer_.BodyLength());
      out_ += "\r\n";
    }
    if (!keepAlive) {
      out_ += "Connection: close\r\n";
    } else if (version_ < 11) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (!sendAll(out_, withBody ? writer_.Body() : std::string_view{})) return false;
    if (keepAlive) watched_.SetDeadline(begin_ < end_ ? options_.headerReadTimeout : options_.idleTimeout);
    return true;
  }

  // Writes head and body with as few system calls as the socket allows (normally one).
  bool sendAll(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    iovec* next = iov;
    int count = body.empty() ? 1 : 2;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto sent = static_cast<std::size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    return true;
  }

  // Closes our side first and reads what the client still sends for a moment, so that
  // unread request bytes do not turn the close into a reset that destroys the reply.
  void lingerClose() {
    ::shutdown(fd(), SHUT_WR);
    watched_.SetDeadline(kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerDrainBytes) {
      const ssize_t n = ::recv(fd(), buf_.data(), buf_.size(), 0);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  WatchedConn watched_;
  const std::string remoteAddr_;
  const std::string remoteIP_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnWatcher& watcher_;

  std::vector<char> buf_ = std::vector<char>(kInitialBufferBytes);
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  Request req_;
  int version_ = 11;
  BufferedWriter writer_;
  std::string out_;
};

void ConnectionDeleter::operator()(Connection* conn) const { delete conn; }

ConnectionPtr NewConnection(int fd, std::string remoteAddr, std::string remoteIP,
                            const Handler& handler, const ServerOptions& options, ConnWatcher& watcher) {
  return ConnectionPtr(new Connection(fd, std::move(remoteAddr), std::move(remoteIP), handler, options, watcher));
}

void Serve(ConnectionPtr conn) { conn->Serve(); }

}  // namespace platform::http::detail
