#pragma once
// The bytes of an answer, written in place. They lie in blocks that grow to 64 KiB and are
// never filled before they are written: an answer costs time in proportion to its length,
// nothing written is copied again, and no block is so large that malloc maps and unmaps it
// for every answer. The connection sends the blocks as they lie.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex {

class Buffer {
 public:
  static constexpr std::size_t kFirstBlock = 1024;
  static constexpr std::size_t kLargestBlock = 64 * 1024;  // unless one value needs more

  Buffer() = default;
  Buffer(Buffer&& o) noexcept { take(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  Buffer(const Buffer& o) {
    o.each([this](std::string_view s) { append(s); });
  }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      Buffer copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  ~Buffer() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // What the blocks hold, written or not.
  std::size_t allocated() const noexcept {
    std::size_t n = first_.cap;
    for (const Block& b : rest_) n += b.cap;
    return n;
  }

  // The written bytes, block by block, in order.
  template <class F>
  void each(F&& f) const {
    if (first_.size > 0) f(std::string_view(first_.data, first_.size));
    for (const Block& b : rest_)
      if (b.size > 0) f(std::string_view(b.data, b.size));
  }
  std::string str() const {
    std::string out;
    out.reserve(size_);
    each([&out](std::string_view s) { out.append(s); });
    return out;
  }

  // At least n writable bytes past the end, in one block; hand the count written to wrote().
  // More than the block has left starts a block of at least n: a writer asks for what one
  // step writes, never for the rest of its input, or every step costs a block.
  char* room(std::size_t n) {
    if (room_left() < n) add_block(n);
    Block& b = last();
    return b.data + b.size;
  }
  std::size_t room_left() const noexcept {
    const Block& b = rest_.empty() ? first_ : rest_.back();
    return b.cap - b.size;
  }
  void wrote(std::size_t n) noexcept {
    last().size += n;
    size_ += n;
  }
  // Room for about n bytes in the first block, before anything is written.
  void reserve(std::size_t n) {
    if (first_.data == nullptr) add_block(std::min(n, kLargestBlock));
  }
  // Drops what lies past the first n bytes.
  void truncate(std::size_t n) noexcept {
    while (size_ > n) {
      Block& b = last();
      const std::size_t drop = std::min(b.size, size_ - n);
      b.size -= drop;
      size_ -= drop;
      if (b.size == 0 && !rest_.empty()) {
        std::free(b.data);
        rest_.pop_back();
      }
    }
  }
  // The byte at offset i of the bytes written.
  char& at(std::size_t i) noexcept {
    std::size_t start = size_;
    for (auto b = rest_.rbegin(); b != rest_.rend(); ++b) {
      start -= b->size;
      if (i >= start) return b->data[i - start];
    }
    return first_.data[i];
  }

  void append(std::string_view s) {
    while (!s.empty()) {
      if (room_left() == 0) add_block(std::min(s.size(), kLargestBlock));
      const std::size_t n = std::min(s.size(), room_left());
      std::memcpy(room(n), s.data(), n);
      wrote(n);
      s.remove_prefix(n);
    }
  }
  void push_back(char c) {
    *room(1) = c;
    wrote(1);
  }

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
  };

  Block& last() noexcept { return rest_.empty() ? first_ : rest_.back(); }

  void add_block(std::size_t n) {
    // Blocks double up to the largest size: a short answer takes one, a long one a few.
    std::size_t cap = first_.data == nullptr ? kFirstBlock : std::min(last().cap * 2, kLargestBlock);
    if (cap < n) cap = n;
    auto* p = static_cast<char*>(std::malloc(cap));
    if (p == nullptr) throw std::bad_alloc();
    Block& b = last();
    if (b.size == 0) {  // no block yet, or room asked for and not used: replace it
      std::free(b.data);
      b = {p, 0, cap};
      return;
    }
    rest_.push_back({p, 0, cap});
  }
  void take(Buffer& o) noexcept {
    first_ = std::exchange(o.first_, Block{});
    rest_ = std::move(o.rest_);
    o.rest_.clear();
    size_ = std::exchange(o.size_, 0);
  }
  void release() noexcept {
    std::free(first_.data);
    for (const Block& b : rest_) std::free(b.data);
    first_ = {};
    rest_.clear();
    size_ = 0;
  }

  Block first_;
  std::vector<Block> rest_;
  std::size_t size_ = 0;
};

}  // namespace tarvex
