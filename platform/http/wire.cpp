/*
 * Turns Beast parser callbacks into a filled Request, and a handler's buffered response into the
 * bytes sent back. RequestParser copies the method, target, fields and body into the Request as
 * the parser reports them; it counts fields and refuses any non-chunked transfer coding once the
 * head is complete. BufferedWriter collects status, headers and body while a handler runs.
 * WriteResponseHead then serializes them, adding Date, Content-Length and Connection itself.
 * WriteRefusal builds a complete closing reply without a writer, and ReadRequestLine with
 * SplitTarget parses a request line straight from raw bytes.
 */
#include "platform/http/wire.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/text/ascii.h"

namespace platform::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// True when the comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  // Each pass cuts one item off the front; once no comma remains, value becomes empty and the loop
  // ends after that last item. Example: "keep-alive, Close" yields "keep-alive", then " Close",
  // trimmed to "Close", which matches "close".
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
  // Each upper-case letter is set together with its lower-case pair; every byte not listed,
  // including all bytes from 0x80 up, stays false.
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A header name or a method.
bool isToken(std::string_view name) {
  // Empty names are refused; casting to unsigned char makes bytes above 0x7F index the table
  // instead of a negative slot.
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

// Appends a header value with any CR or LF replaced by a blank: a line break inside a
// value would split the response.
void appendHeaderValue(std::string& out, std::string_view value) {
  // The start offset limits the replacement pass to the newly appended bytes and leaves earlier
  // output alone.
  const std::size_t from = out.size();
  out += value;
  // In the common case there is no CR or LF, and the value stays as appended with no second pass.
  if (!std::memchr(value.data(), '\r', value.size()) && !std::memchr(value.data(), '\n', value.size())) {
    return;
  }
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// The IMF-fixdate of the current second, formatted at most once a second per thread.
std::string_view httpDate() {
  // The cache is per thread, so no lock is needed; -1 forces formatting on a thread's first call.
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
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now.tv_sec;
  }
  // The format gives a fixed 29 characters for four-digit years: 5 for the day name, 3 for the
  // day, 4 for the month, 5 for the year, 9 for the time and 3 for GMT. The view points into
  // thread-local storage and changes when this thread next formats a new second.
  return {text, 29};
}

void appendNumber(std::string& out, std::size_t n) {
  // 24 characters hold the 20 decimal digits of any 64-bit value, so to_chars always fits.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, res.ptr);
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  const std::string_view text = StatusText(status);
  // When StatusText has no phrase for the code, the number is repeated as the phrase: 599 then
  // gives "HTTP/1.1 599 status code 599".
  if (text.empty()) {
    out += "status code ";
    appendNumber(out, static_cast<std::size_t>(status));
  } else {
    out += text;
  }
  out += "\r\n";
}

}  // namespace

// --- RequestParser

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                                    int version, error_code&) {
  // The verb enum is ignored and the method is kept as sent, so unknown methods still reach the
  // handler; Beast reports version as major*10+minor (11 for HTTP/1.1).
  r_.method.assign(method.data(), method.size());
  r_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                                  error_code& ec) {
  // The count is checked before Add, so the field that crosses the limit is never stored. With
  // maxFields 100, the 101st field sets header_limit and stops the parse.
  if (++fields_ > maxFields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  // This is only recorded here; the decision waits for on_header_impl, after all fields are known.
  if (field == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
  r_.header.Add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request body framed by anything but chunked cannot be delimited: refuse it rather
  // than read its bytes as the next request.
  if (sawTransferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has already refused lengths above the body limit.
  if (length) r_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code&) {
  r_.body.append(body.data(), body.size());
  // Returning the full size tells Beast that every byte was consumed.
  return body.size();
}

// Chunk sizes and extensions are dropped and only the data is appended, so the Request body holds
// the de-chunked payload.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
  r_.body.append(body.data(), body.size());
  return body.size();
}

// --- BufferedWriter

void BufferedWriter::Reset(bool head) {
  // Returns the writer to its unsent state for the next request; head marks a HEAD request, for
  // which Write counts bytes but stores none.
  headers_.Clear();
  status_ = 0;
  body_.clear();
  bodyLength_ = 0;
  head_ = head;
  // detached_ keeps its old contents; with the flag false, the next Header() after sending copies
  // headers_ afresh.
  detachedValid_ = false;
}

Headers& BufferedWriter::Header() {
  // A status_ of 0 means nothing is committed yet, so the live headers may still change.
  if (status_ == 0) return headers_;
  // Sent headers are frozen: later changes land on a copy nobody sends.
  if (!detachedValid_) {
    detached_ = headers_;
    detachedValid_ = true;
  }
  return detached_;
}

void BufferedWriter::Write(std::string_view bytes) {
  // A first Write without WriteHeader commits status 200, which freezes headers_.
  if (status_ == 0) WriteHeader(200);
  // For 204 and 304 the bytes are neither stored nor counted.
  if (!BodyAllowed(status_)) return;
  bodyLength_ += bytes.size();
  // For HEAD the length is still counted, so the head can carry the length the body would have
  // had.
  if (!head_) body_.append(bytes);
}

void BufferedWriter::WriteHeader(int status) {
  // Only the first committed status counts; later calls are ignored.
  if (status_ != 0) return;
  // Informational replies are not supported; the final status comes later.
  if (status >= 100 && status <= 199) return;
  // Codes outside 200–999, such as 0 or 1000, become 500.
  status_ = (status >= 200 && status <= 999) ? status : 500;
}

// --- Response bytes

bool BodyAllowed(int status) {
  return status != 204 && status != 304;
}

void WriteResponseHead(const BufferedWriter& writer, int version, bool& keepAlive, std::string& out) {
  const int status = writer.Status();
  // out is rebuilt from scratch; keepAlive comes in as the connection's choice, and this function
  // can only turn it off.
  out.clear();
  appendStatusLine(out, status);
  bool hasDate = false;
  for (const auto& [name, value] : writer.SentHeaders().Fields()) {
    // Names that are not tokens, such as names with spaces, colons or control bytes, are dropped
    // instead of written.
    if (!isToken(name)) continue;
    // Framing headers are the server's own.
    if (text::EqualFoldASCII(name, "Content-Length") || text::EqualFoldASCII(name, "Transfer-Encoding"))
      continue;
    // The handler's Connection header is never copied; the Connection line is written below from
    // keepAlive alone.
    if (text::EqualFoldASCII(name, "Connection")) {
      if (hasToken(value, "close")) keepAlive = false;
      continue;
    }
    // A handler-supplied Date is kept, and it suppresses the generated one.
    if (text::EqualFoldASCII(name, "Date")) hasDate = true;
    out += name;
    out += ": ";
    appendHeaderValue(out, value);
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (BodyAllowed(status)) {
    out += "Content-Length: ";
    appendNumber(out, writer.BodyLength());
    out += "\r\n";
  }
  // HTTP/1.1 is persistent by default, so keep-alive is spelled out only for version 10 and below.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void WriteRefusal(int status, std::string& out) {
  // The body is the code followed by StatusText; it is built before the head so Content-Length can
  // be its exact size.
  std::string text;
  appendNumber(text, static_cast<std::size_t>(status));
  text += ' ';
  text += StatusText(status);
  out.clear();
  appendStatusLine(out, status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += httpDate();
  out += "\r\nContent-Length: ";
  appendNumber(out, text.size());
  out += "\r\n\r\n";
  out += text;
}

bool SplitTarget(Request& r) {
  std::string_view target = r.target;
  const auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery.assign(target.substr(q + 1));
  if (rawPath.empty()) return false;
  // A target that is neither origin form nor "*" must contain "://" to be read as absolute form.
  if (rawPath.front() != '/' && rawPath != "*") {
    const auto scheme = rawPath.find("://");
    if (scheme == std::string_view::npos) return false;
    const auto slash = rawPath.find('/', scheme + 3);
    rawPath = slash == std::string_view::npos ? std::string_view{} : rawPath.substr(slash);
  }
  r.rawPath.assign(rawPath);
  // rawPath keeps the escaped form and path receives Unescape's output; Unescape's result becomes
  // the return value.
  return Unescape(rawPath, false, r.path);
}

bool ReadRequestLine(std::string_view bytes, Request& r) {
  while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  // Without a CRLF the line is incomplete, and false means more bytes are needed.
  if (line.size() == bytes.size()) return false;  // not all there yet
  const auto methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos || !isToken(line.substr(0, methodEnd))) return false;
  const auto targetEnd = line.find(' ', methodEnd + 1);
  // The target must be non-empty, so two adjacent spaces fail; only the "HTTP/" prefix of the
  // version is examined.
  if (targetEnd == std::string_view::npos || targetEnd == methodEnd + 1 ||
      !line.substr(targetEnd + 1).starts_with("HTTP/")) {
    return false;
  }
  r.method.assign(line.substr(0, methodEnd));
  r.target.assign(line.substr(methodEnd + 1, targetEnd - methodEnd - 1));
  return SplitTarget(r);
}

}  // namespace platform::http::detail
