#pragma once

// Output cursor over a caller's std::string: room is made in large steps and filled
// through a raw pointer, so that each value costs one capacity check.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvex::json::detail {

class Out {
 public:
  explicit Out(std::string& s) noexcept : s_(s), start_(s.size()), p_(s.data() + s.size()), end_(p_) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Trims the string to what was written.
  ~Out() { s_.resize(size()); }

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

  std::size_t size() const noexcept { return static_cast<std::size_t>(p_ - s_.data()); }
  char& at(std::size_t i) noexcept { return s_[i]; }
  void truncate(std::size_t n) noexcept { p_ = s_.data() + n; }

 private:
  // Grows by what this cursor wrote, not by what the string held before it: records appended
  // one by one to a long answer then zero-fill only their own share.
  void grow(std::size_t n) {
    const std::size_t used = size();
    s_.resize(used + std::max(used - start_, n + 1024));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  std::size_t start_;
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
