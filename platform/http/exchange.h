#pragma once
// What a connection holds only while it has a request to serve, and the per-loop pool
// that hands it from one request to the next.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/read_buffer.h"
#include "platform/http/wire.h"

namespace platform::http::detail {

struct Exchange {
  ReadBuffer in;
  Request req;
  std::optional<RequestParser> parser;  // of the request being read
  BufferedWriter writer;
  std::string out;

  // The bytes its buffers and strings hold.
  std::size_t Footprint() const;
  // Frees the room a large reply grew, once it has gone out: a pipelined request behind it
  // may wait long for its handler, and would hold that room uncounted meanwhile.
  void ReleaseLargeReply();
};

// The exchanges of finished requests, kept by each loop thread for its next requests: a
// request starts with the room its predecessors grew (buffers, header strings) instead of
// allocating it anew, while idle connections still hold none. The pool is bounded, and an
// exchange that a large head or body went through is freed rather than kept.
class ExchangePool {
 public:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;

  // The pool of the calling loop thread.
  static ExchangePool& OfThisThread();

  std::unique_ptr<Exchange> Take();
  void Give(std::unique_ptr<Exchange> ex);

 private:
  std::vector<std::unique_ptr<Exchange>> spare_;
};

}  // namespace platform::http::detail
