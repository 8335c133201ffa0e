#pragma once
// The HTTP layer handlers see: requests, the response writer, handlers and the plain-text
// error reply. The router is in platform/http/router.h, the server in platform/http/server.h.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace platform::http {

// Header fields with case-insensitive names, kept in insertion order; a name may repeat.
// Cleared fields keep their strings' room for the next fields, so a connection's headers
// stop allocating once they have seen a request or two.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(const Headers& other) { *this = other; }
  Headers(Headers&& other) noexcept { *this = std::move(other); }
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&& other) noexcept {
    if (this == &other) return *this;
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    other.fields_.clear();
    return *this;
  }

  // The first value of the name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with one value (the first position is kept).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { size_ = 0; }
  std::span<const Field> Fields() const { return {fields_.data(), size_}; }
  // The bytes its strings hold, the spare ones included.
  std::size_t Footprint() const;

 private:
  // Fields_[0, size_) are the fields; the rest are spare strings kept for their room.
  Field* find(std::string_view name);
  // Drops the fields named `name` from position `from` on, keeping the order of the others.
  void removeFrom(std::size_t from, std::string_view name);
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

struct Request {
  std::string method;    // as received, case kept
  std::string target;    // the raw request target, undecoded
  std::string rawPath;   // target up to '?', undecoded
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // after the first '?', undecoded
  Headers header;
  std::string body;        // whole body (bounded by the server's body limit)
  std::string remoteAddr;  // "ip:port"; IPv6 as "[ip]:port"
  std::string remoteIP;    // the bare IP address of the peer (IPv6 without brackets)
  ContextPtr ctx;          // ends when the client goes away

  // Query parameter by exact name: first value, "+" and %XX decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // All (name, value) pairs of the query, decoded, in order.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status is sent are ignored.
  virtual Headers& Header() = 0;
  // Appends body bytes; sends status 200 first when no status was written.
  virtual void Write(std::string_view bytes) = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: drops Content-Length, sets "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", writes the status, then message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

// A redirect: "Location" set to target, the status written; for GET a short HTML body
// linking the target (HTML-escaped), for GET and HEAD "text/html; charset=utf-8".
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// Writes "Content-Type: application/json", the status (0: leave implicit 200) and the body.
void WriteJson(ResponseWriter& w, int status, std::string_view body);

// Decodes %XX (and "+" as blank when plusAsSpace). Invalid escapes: returns false.
// (text::PercentDecode under the name the request code uses.)
bool Unescape(std::string_view in, bool plusAsSpace, std::string& out);

// The standard reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace platform::http
