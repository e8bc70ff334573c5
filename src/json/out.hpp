#pragma once

// Output cursor over a caller's Buffer or std::string: room is made in large steps and
// filled through a raw pointer, so that each value costs one capacity check.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/buffer.hpp"

namespace tarvex::json::detail {

class Out {
 public:
  // Writes past the buffer's end; the length is set when the cursor goes.
  explicit Out(Buffer& b) noexcept : buffer_(&b), base_(b.data()), p_(base_ + b.size()), end_(base_ + b.capacity()) {}
  // Writes into room made at the string's end; the string is trimmed to what was written
  // when the cursor goes.
  explicit Out(std::string& s) noexcept : string_(&s), base_(s.data()), p_(base_ + s.size()), end_(p_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (buffer_ != nullptr) {
      buffer_->resize_written(size());
    } else {
      string_->resize(size());
    }
  }

  // At least n writable bytes at the returned pointer; hand the new end to commit().
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* end) noexcept { p_ = end; }

  void put(char c) {
    room(1)[0] = c;
    ++p_;
  }
  void put(std::string_view v) {
    char* q = room(v.size());
    std::memcpy(q, v.data(), v.size());
    p_ = q + v.size();
  }

  std::size_t size() const noexcept { return static_cast<std::size_t>(p_ - base_); }
  char& at(std::size_t i) noexcept { return base_[i]; }
  void truncate(std::size_t n) noexcept { p_ = base_ + n; }

 private:
  void grow(std::size_t n) {
    const std::size_t used = size();
    if (buffer_ != nullptr) {
      buffer_->resize_written(used);
      base_ = buffer_->room(n) - used;
      end_ = base_ + buffer_->capacity();
    } else {
      // The string's own capacity grows geometrically; only this step's room is filled.
      string_->resize(used + n + 1024);
      base_ = string_->data();
      end_ = base_ + string_->size();
    }
    p_ = base_ + used;
  }

  Buffer* buffer_ = nullptr;
  std::string* string_ = nullptr;
  char* base_;
  char* p_;
  char* end_;
};

// The writer primitives (writer.hpp) on the cursor.
void put_string(Out& o, std::string_view s);
// The same for text followed by at least 16 readable bytes, which it may read.
void put_padded_string(Out& o, std::string_view s);
void put_double(Out& o, double v);  // null when not finite
void put_float(Out& o, float v);
void put_uint(Out& o, std::uint64_t v);
void put_int(Out& o, std::int64_t v);
void put_base64(Out& o, std::string_view bytes);
// nullptr, or the failure text (nothing written then).
const char* put_timestamp(Out& o, std::int64_t seconds, std::int32_t nanos);
void put_any(Out& o, std::string_view type_url, std::string_view value);

}  // namespace tarvex::json::detail
