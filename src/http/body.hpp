#pragma once
// Request bodies: the JSON content-type rule, and content decoding that counts decoded
// bytes against the limit while it inflates, so a small bomb is refused early.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::http {

inline constexpr size_t kBodyLimit = 2097152;

// A media type whose subtype is json or carries the suffix +json.
bool is_json_content_type(std::string_view value);

class Decoder {
 public:
  enum class Result { Ok, Overflow, Error };

  // `encoding`: the content-encoding header (gzip, deflate, br, zstd; anything else is taken
  // as it is).
  explicit Decoder(std::string_view encoding);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends what `in` decodes to; stops as soon as `out` would pass `limit`.
  Result feed(std::string_view in, std::string& out, size_t limit);
  // The body ended: a compressed stream must be complete.
  Result finish(std::string& out, size_t limit);
  const std::string& error() const { return error_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace tarvex::http
