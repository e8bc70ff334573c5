#pragma once
// The bytes of an answer, written in place. Room grows geometrically and is never filled
// before it is written, so an answer costs time in proportion to its length; the
// connection sends the bytes as they lie.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tarvex {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  Buffer(const Buffer& o) { append(o.view()); }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      size_ = 0;
      append(o.view());
    }
    return *this;
  }
  ~Buffer() { std::free(data_); }

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // At least n writable bytes past the end, at the returned pointer.
  char* room(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void reserve(std::size_t n) {
    if (n > cap_) grow(n - size_);
  }
  // The length once bytes up to `n` are written (past the end) or dropped (before it).
  void resize_written(std::size_t n) noexcept { size_ = n; }

  void append(std::string_view s) {
    char* p = room(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    *room(1) = c;
    ++size_;
  }

 private:
  void grow(std::size_t n) {
    std::size_t cap = cap_ * 2;
    if (cap < size_ + n) cap = size_ + n;
    if (cap < 1024) cap = 1024;
    // realloc may move large blocks by remapping their pages rather than copying them.
    void* p = std::realloc(data_, cap);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace tarvex
