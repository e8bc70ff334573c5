#pragma once

// Output cursor over a caller's Buffer or std::string: room is made in large steps and
// filled through a raw pointer, so that each value costs one capacity check.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace tarvex::json::detail {

class Out {
 public:
  // Writes past the buffer's end, block by block; the bytes count once the cursor goes.
  explicit Out(Buffer& b) noexcept : buffer_(&b) { reload(); }
  // Writes into room made at the string's end; the string is trimmed to what was written
  // when the cursor goes.
  explicit Out(std::string& s) noexcept
      : string_(&s), start_(s.size()), mark_(s.data()), p_(mark_ + s.size()), end_(p_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (buffer_ != nullptr) {
      buffer_->wrote(static_cast<std::size_t>(p_ - mark_));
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
  // Any length: what does not fit the block goes on in further ones, so that a long run
  // asks for no block of its own length.
  void put(std::string_view v) {
    if (v.size() > static_cast<std::size_t>(end_ - p_)) return spill(v);
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }

  std::size_t size() const noexcept { return committed_ + static_cast<std::size_t>(p_ - mark_); }
  // A byte already written, at an offset size() gave.
  char& at(std::size_t i) noexcept { return i >= committed_ ? mark_[i - committed_] : buffer_->at(i); }
  void truncate(std::size_t n) noexcept {
    if (n >= committed_) {
      p_ = mark_ + (n - committed_);
      return;
    }
    buffer_->truncate(n);
    reload();
  }

 private:
  void reload() noexcept {
    committed_ = buffer_->size();
    mark_ = p_ = buffer_->room(0);
    end_ = p_ + buffer_->room_left();
  }
  void spill(std::string_view v) {
    if (buffer_ == nullptr) {
      std::memcpy(room(v.size()), v.data(), v.size());
      p_ += v.size();
      return;
    }
    buffer_->wrote(static_cast<std::size_t>(p_ - mark_));
    buffer_->append(v);
    reload();
  }
  void grow(std::size_t n) {
    if (buffer_ != nullptr) {
      // The bytes so far stay where they are; the rest goes to a further block if need be.
      buffer_->wrote(static_cast<std::size_t>(p_ - mark_));
      buffer_->room(n);
      reload();
      return;
    }
    // Grows by what this cursor wrote, not by what the string held before it: records appended
    // one by one to a long answer then zero-fill only their own share.
    const std::size_t used = size();
    string_->resize(used + std::max(used - start_, n + 1024));
    mark_ = string_->data();
    p_ = mark_ + used;
    end_ = mark_ + string_->size();
  }

  Buffer* buffer_ = nullptr;
  std::string* string_ = nullptr;
  std::size_t start_ = 0;      // the string's length before this cursor
  std::size_t committed_ = 0;  // bytes of the buffer written before mark_
  char* mark_ = nullptr;       // where this cursor's uncounted bytes begin
  char* p_ = nullptr;
  char* end_ = nullptr;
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
