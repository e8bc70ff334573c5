/*
 * Implements the JSON media-type check and the streaming body decoder. is_json_content_type splits
 * the header at semicolons, requires the type and subtype to be tokens and each parameter to be
 * name=token or name="quoted", then accepts the subtype json or any subtype ending in +json,
 * ignoring case. Decoder chooses zlib, brotli or zstd once, from the encoding name, and passes any
 * other coding through unchanged. feed runs each piece through a 16 KiB stack buffer and checks
 * the limit before each append; finish drains what remains and refuses a stream that stopped
 * early. Once error_ is set, both feed and finish return Error at once.
 */
#include "http/body.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>

namespace tarvex::http {
namespace {

// A token character in HTTP: an ASCII letter or digit, or one of the listed symbols.
bool tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string is not a token, so "application/" or "/json" is refused.
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tchar(c)) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Case-insensitive suffix test: "vnd.api+JSON" matches "+json".
bool iends_with(std::string_view a, std::string_view suffix) {
  return a.size() >= suffix.size() && iequals(a.substr(a.size() - suffix.size()), suffix);
}

// One decode step writes at most this many bytes, so the limit is checked at least once per 16 KiB
// of decoded output.
constexpr size_t kChunk = 16384;

}  // namespace

bool is_json_content_type(std::string_view value) {
  // With no ';' this is npos, and substr takes the whole value as the media type.
  auto semi = value.find(';');
  std::string_view media = trim(value.substr(0, semi));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash), sub = media.substr(slash + 1);
  if (!token(type) || !token(sub)) return false;
  // Parameters must be well formed too: name=value, value a token or a quoted string.
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = trim(value.substr(0, semi));
    // A single trailing ';' with nothing after it is tolerated ("application/json;"), but an empty
    // parameter in the middle fails the '=' test below.
    if (param.empty() && semi == std::string_view::npos) break;
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !token(param.substr(0, eq))) return false;
    std::string_view v = param.substr(eq + 1);
    // A quoted value may hold no inner quote at all, so a backslash-escaped quote is refused; a
    // lone '"' falls through to the token test and fails there.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      if (v.substr(1, v.size() - 2).find('"') != std::string_view::npos) return false;
    } else if (!token(v)) {
      return false;
    }
  }
  return iequals(sub, "json") || iends_with(sub, "+json");
}

struct Decoder::Impl {
  enum Kind { Identity, Zlib, Brotli, Zstd } kind = Identity;
  z_stream z{};
  bool z_ended = false;
  BrotliDecoderState* br = nullptr;
  ZSTD_DStream* zs = nullptr;
  size_t zstd_hint = 1;  // nonzero: the zstd frame is not complete yet

  ~Impl() {
    // z_ended is set once inflateEnd has run or inflateInit2 failed, so zlib state is never ended
    // twice.
    if (kind == Zlib && !z_ended) inflateEnd(&z);
    if (br) BrotliDecoderDestroyInstance(br);
    if (zs) ZSTD_freeDStream(zs);
  }
};

Decoder::Decoder(std::string_view encoding) : impl_(std::make_unique<Impl>()) {
  encoding = trim(encoding);
  auto& d = *impl_;
  if (iequals(encoding, "gzip") || iequals(encoding, "x-gzip") || iequals(encoding, "deflate")) {
    d.kind = Impl::Zlib;
    // Adding 16 to the window bits makes zlib expect a gzip header; plain MAX_WBITS expects the
    // zlib wrapper that "deflate" bodies use.
    int bits = iequals(encoding, "deflate") ? MAX_WBITS : MAX_WBITS + 16;
    if (inflateInit2(&d.z, bits) != Z_OK) {
      d.z_ended = true;
      error_ = "failed to start the decoder";
    }
  } else if (iequals(encoding, "br")) {
    d.kind = Impl::Brotli;
    d.br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  } else if (iequals(encoding, "zstd")) {
    d.kind = Impl::Zstd;
    d.zs = ZSTD_createDStream();
    ZSTD_initDStream(d.zs);
  }
}

Decoder::~Decoder() = default;

Decoder::Result Decoder::feed(std::string_view in, std::string& out, size_t limit) {
  auto& d = *impl_;
  if (!error_.empty()) return Result::Error;
  char buf[kChunk];
  switch (d.kind) {
    case Impl::Identity:
      // The whole piece is refused or kept: with limit 100, 90 bytes held and 20 incoming, this
      // returns Overflow and out stays at 90 bytes.
      if (out.size() + in.size() > limit) return Result::Overflow;
      out.append(in);
      return Result::Ok;
    case Impl::Zlib: {
      if (d.z_ended) {
        if (!in.empty()) return error_ = "unexpected data after the compressed stream", Result::Error;
        return Result::Ok;
      }
      // zlib's next_in is not const, but inflate only reads the input.
      d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      d.z.avail_in = static_cast<uInt>(in.size());
      for (;;) {
        d.z.next_out = reinterpret_cast<Bytef*>(buf);
        d.z.avail_out = kChunk;
        int rc = inflate(&d.z, Z_NO_FLUSH);
        size_t got = kChunk - d.z.avail_out;
        // Overflow sets no error_, and out never passes limit because the check comes before the
        // append.
        if (out.size() + got > limit) return Result::Overflow;
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
          inflateEnd(&d.z);
          d.z_ended = true;
          if (d.z.avail_in > 0) return error_ = "unexpected data after the compressed stream", Result::Error;
          return Result::Ok;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          error_ = d.z.msg ? d.z.msg : "corrupt compressed stream";
          return Result::Error;
        }
        // Done with this piece once the input is used up and the output was not full.
        if (d.z.avail_in == 0 && d.z.avail_out > 0) return Result::Ok;
        // Z_BUF_ERROR with no output means inflate cannot advance until more input arrives.
        if (rc == Z_BUF_ERROR && got == 0) return Result::Ok;
      }
    }
    case Impl::Brotli: {
      const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
      size_t avail_in = in.size();
      for (;;) {
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        size_t avail_out = kChunk;
        auto rc = BrotliDecoderDecompressStream(d.br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        size_t got = kChunk - avail_out;
        if (out.size() + got > limit) return Result::Overflow;
        out.append(buf, got);
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
          error_ = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d.br));
          return Result::Error;
        }
        // The output buffer filled up, so loop again to drain the rest of this input.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS && avail_in > 0)
          return error_ = "unexpected data after the compressed stream", Result::Error;
        return Result::Ok;
      }
    }
    case Impl::Zstd: {
      // After a complete frame an empty call would start waiting for the next one.
      if (in.empty() && d.zstd_hint == 0) return Result::Ok;
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      for (;;) {
        ZSTD_outBuffer ob{buf, kChunk, 0};
        size_t rc = ZSTD_decompressStream(d.zs, &ob, &ib);
        if (ZSTD_isError(rc)) {
          error_ = ZSTD_getErrorName(rc);
          return Result::Error;
        }
        d.zstd_hint = rc;
        if (out.size() + ob.pos > limit) return Result::Overflow;
        out.append(buf, ob.pos);
        // A finished frame (rc 0) is fully flushed: calling again would start a new one.
        if (ib.pos == ib.size && (ob.pos < ob.size || rc == 0)) return Result::Ok;
      }
    }
  }
  return Result::Ok;
}

Decoder::Result Decoder::finish(std::string& out, size_t limit) {
  auto& d = *impl_;
  if (!error_.empty()) return Result::Error;
  // Drain what the decoder still holds, then insist that the stream was complete.
  switch (d.kind) {
    case Impl::Identity: return Result::Ok;
    case Impl::Zlib:
      // feed already loops until inflate stops, so nothing is buffered; the stream is complete
      // only if Z_STREAM_END was reached.
      if (!d.z_ended) return error_ = "incomplete compressed stream", Result::Error;
      return Result::Ok;
    case Impl::Brotli: {
      // Feeding empty input lets brotli flush any output it still holds.
      auto r = feed({}, out, limit);
      if (r != Result::Ok) return r;
      if (!BrotliDecoderIsFinished(d.br)) return error_ = "incomplete compressed stream", Result::Error;
      return Result::Ok;
    }
    case Impl::Zstd: {
      auto r = feed({}, out, limit);
      if (r != Result::Ok) return r;
      // A nonzero hint means the last zstd frame never completed.
      if (d.zstd_hint != 0) return error_ = "incomplete compressed stream", Result::Error;
      return Result::Ok;
    }
  }
  return Result::Ok;
}

}  // namespace tarvex::http
