/*
 * Gives handlers query parsing, case-insensitive header fields that reuse their strings, percent
 * encoding, reason phrases, and the error, redirect and JSON replies. Headers keeps live fields in
 * fields_[0, size_) and spare ones after them, so Clear, Del and Set only move that boundary or
 * swap fields, and Add fills a spare's strings first. The reply helpers set headers before calling
 * WriteHeader and Write, since header changes after the status is sent are ignored.
 */
#include "platform/http/http.h"

#include <algorithm>

#include "platform/http/router.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace platform::http {
namespace {

// Calls visit(name, value) for every query pair whose name and value decode; stops when
// visit returns false. Pairs are split on "&" only; empty pairs are skipped.
template <class Visit>
void forEachQueryPair(std::string_view query, Visit visit) {
  // Reused for every pair so decoding keeps their room; visit may move from value.
  std::string name;
  std::string value;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // "a=1&&b" yields "a=1", then an empty pair that is skipped, then "b" as the last pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    // With no '=' the value is empty: "b" gives name "b", value "".
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A pair with a bad escape in its name or value is skipped; the pairs after it are still read.
    if (!Unescape(rawName, true, name) || !Unescape(rawValue, true, value)) continue;
    if (!visit(name, value)) return;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // Reserved for the unescaped size; each of the five escaped characters grows it further.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bytes outside ASCII are not valid in a header value as sent; write them as %XX.
bool isASCII(unsigned char c) {
  return c < 0x80;
}

}  // namespace

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      // Each byte not kept becomes three characters, high nibble first: 0xC3 gives "%C3".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  // Grows only, so this object's spare fields past other's size keep their strings, and assign
  // reuses the room already there.
  if (fields_.size() < other.size_) fields_.resize(other.size_);
  for (std::size_t i = 0; i < other.size_; ++i) {
    fields_[i].first.assign(other.fields_[i].first);
    fields_[i].second.assign(other.fields_[i].second);
  }
  size_ = other.size_;
  return *this;
}

std::size_t Headers::Footprint() const {
  // Every field up to the vector's capacity counts, spares included, plus each string's own room.
  std::size_t bytes = fields_.capacity() * sizeof(Field);
  for (const Field& f : fields_) bytes += f.first.capacity() + f.second.capacity();
  return bytes;
}

Headers::Field* Headers::find(std::string_view name) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (text::EqualFoldASCII(fields_[i].first, name)) return &fields_[i];
  }
  return nullptr;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : Fields()) {
    if (text::EqualFoldASCII(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  const auto fields = Fields();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return text::EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Field* found = find(name);
  if (found == nullptr) {
    Add(name, value);
    return;
  }
  found->second.assign(value);
  // Later fields of the name are removed after the kept first one: A=1, B, A=2 with Set("a", "3")
  // become A=3, B, the stored name keeping its case "A".
  removeFrom(static_cast<std::size_t>(found - fields_.data()) + 1, name);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    // Copied before the vector grows: name or value may lie in one of its fields.
    fields_.emplace_back(std::string(name), std::string(value));
    ++size_;
    return;
  }
  // A spare field past size_ is reused, its strings keeping their room.
  Field& f = fields_[size_++];
  f.first.assign(name);
  f.second.assign(value);
}

void Headers::Del(std::string_view name) {
  removeFrom(0, name);
}

void Headers::removeFrom(std::size_t from, std::string_view name) {
  // Kept fields move forward by swapping, so the removed ones' strings stay as spares.
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    // Removing X from [X, Y, X, Z] from 0: Y swaps to 0, Z to 1, size_ becomes 2, and both X
    // fields remain as spares at 2 and 3.
    if (text::EqualFoldASCII(fields_[i].first, name)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  size_ = kept;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  forEachQueryPair(rawQuery, [&](const std::string& n, std::string& v) {
    // Case-sensitive compare on the decoded name; the first match's value is moved out and the
    // walk stops.
    if (n != name) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  forEachQueryPair(rawQuery, [&](const std::string& n, const std::string& v) {
    pairs.emplace_back(n, v);
    return true;
  });
  return pairs;
}

bool Unescape(std::string_view in, bool plusAsSpace, std::string& out) {
  return text::PercentDecode(in, plusAsSpace, out);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Unlisted codes, such as 418, give an empty view.
      return {};
  }
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A Content-Length set earlier would not match the message body written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  // One more byte for the newline, so the appends below never reallocate.
  body.reserve(message.size() + 1);
  body.append(message);
  body += '\n';
  w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  Headers& h = w.Header();
  // Checked before Location is set: a Content-Type the handler chose turns off both the HTML type
  // and the body.
  const bool hadContentType = h.Has("Content-Type");
  // Bytes from 0x80 up become %XX, so "/é" in UTF-8 goes out as "/%C3%A9"; ASCII, spaces included,
  // passes unchanged.
  h.Set("Location", PercentEncode(target, isASCII));
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the HTML type but no body; other methods get neither.
  if (!hadContentType && r.method == "GET") {
    std::string body = "<a href=\"";
    // The body links the target as given, escaped for HTML, not the percent-encoded Location.
    body += htmlEscape(target);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

void WriteJson(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  // Status 0 leaves the first Write to send 200.
  if (status != 0) w.WriteHeader(status);
  w.Write(body);
}

}  // namespace platform::http
