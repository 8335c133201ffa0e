/*
 * Measures the per-request state a connection borrows, trims a large reply's room, and keeps a
 * bounded, thread-local stack of spare exchanges so the next request on a loop thread reuses room
 * earlier ones grew.
 */
#include "platform/http/exchange.h"

#include <utility>

namespace platform::http::detail {

std::size_t Exchange::Footprint() const {
  return in.Capacity() + req.method.capacity() + req.target.capacity() + req.rawPath.capacity() +
         req.path.capacity() + req.rawQuery.capacity() + req.header.Footprint() + req.body.capacity() +
         req.remoteAddr.capacity() + req.remoteIP.capacity() + writer.Footprint() + out.capacity();
}

void Exchange::ReleaseLargeReply() {
  // 16 KiB for writer and out together: a 10 KiB reply's room is kept for the next reply, a 20 KiB
  // one is freed.
  constexpr std::size_t kKeptReplyBytes = 16 << 10;
  if (writer.Footprint() + out.capacity() <= kKeptReplyBytes) return;
  writer = BufferedWriter();
  std::string().swap(out);
}

ExchangePool& ExchangePool::OfThisThread() {
  thread_local ExchangePool pool;
  return pool;
}

std::unique_ptr<Exchange> ExchangePool::Take() {
  if (spare_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> ex = std::move(spare_.back());
  spare_.pop_back();
  return ex;
}

void ExchangePool::Give(std::unique_ptr<Exchange> ex) {
  // A full pool or a footprint over 64 KiB means the exchange is not kept and is destroyed with
  // ex; the count check comes first, so a full pool skips summing the footprint.
  if (spare_.size() >= kKept || ex->Footprint() > kKeptBytes) return;
  // A spare holds neither the finished request's context nor its parser.
  ex->req.ctx.reset();
  ex->parser.reset();
  spare_.push_back(std::move(ex));
}

}  // namespace platform::http::detail
