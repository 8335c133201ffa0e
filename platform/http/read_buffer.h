#pragma once
// The bytes a connection has read and not yet parsed.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace platform::http::detail {

// Starts at one step and grows by one step only when full, so a head in progress costs
// about its own size; it is freed with its exchange.
class ReadBuffer {
 public:
  static constexpr std::size_t kStep = 4096;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { std::free(data_); }

  bool Empty() const { return begin_ == end_; }
  std::size_t Capacity() const { return capacity_; }
  std::string_view Unread() const { return {data_ + begin_, end_ - begin_}; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for the next read, growing the buffer to at most `limit` bytes; empty when it is
  // full at the limit.
  std::pair<char*, std::size_t> Space(std::size_t limit) {
    if (end_ == capacity_) {
      if (begin_ > 0) {
        std::memmove(data_, data_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (capacity_ < limit) {
        const std::size_t grown = std::min(capacity_ + kStep, std::max(limit, kStep));
        void* grownData = std::realloc(data_, grown);
        if (grownData == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(grownData);
        capacity_ = grown;
      }
    }
    return {data_ + end_, capacity_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

  // The whole buffer as scratch space, its contents dropped (for draining a closing
  // connection).
  std::pair<char*, std::size_t> Scratch() {
    begin_ = end_ = 0;
    return Space(kStep);
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace platform::http::detail
