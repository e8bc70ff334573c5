// The body decoders. The first byte picks the coding, the limit and the chunking; the rest
// is either a compressed body as it arrives (the decoder must never hold more than the
// limit) or plain bytes that we compress first (the decoder must give them back exactly).
#include "fuzz/check.hpp"
#include "http/body.hpp"
#include "tests/support/compress.hpp"

using namespace tarvex;
using http::Decoder;

namespace {

constexpr std::string_view kCodings[] = {"gzip", "deflate", "br", "zstd", "", "identity", "GZIP", "x-unknown"};

Decoder::Result decode(std::string_view coding, std::string_view in, size_t chunk, size_t limit, std::string& out) {
  Decoder d(coding);
  while (!in.empty()) {
    auto piece = in.substr(0, chunk);
    in.remove_prefix(piece.size());
    auto r = d.feed(piece, out, limit);
    fuzz::must(out.size() <= limit, "a fed decoder holds more than the limit");
    if (r != Decoder::Result::Ok) return r;
  }
  auto r = d.finish(out, limit);
  fuzz::must(out.size() <= limit, "a finished decoder holds more than the limit");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view coding = kCodings[data[0] & 7];
  const size_t chunk = size_t{1} << (data[1] & 15);  // 1 byte .. 32 KiB, as the socket delivers
  // Mostly the real limit; sometimes a small one, so overflow is reached by small inputs.
  const bool small = data[0] & 8;
  const size_t limit = small ? (data[1] >> 4) * 64 : http::kBodyLimit;
  const std::string_view rest = fuzz::text(data + 2, size - 2);
  std::string out;
  if (!(data[0] & 16)) {
    auto r = decode(coding, rest, chunk, limit, out);
    if (coding.empty() || coding == "identity" || coding == "x-unknown")
      fuzz::must(r == Decoder::Result::Overflow || out == rest, "an unencoded body changed");
    return 0;
  }
  if (coding.empty() || coding == "identity" || coding == "x-unknown" || coding == "GZIP") return 0;
  const std::string plain(rest);
  const std::string packed = testing::encode(std::string(coding), plain);
  auto r = decode(coding, packed, chunk, limit, out);
  if (plain.size() > limit) {
    fuzz::must(r == Decoder::Result::Overflow, "a body over the limit was not refused");
  } else {
    fuzz::must(r == Decoder::Result::Ok, "a well-formed compressed body was refused");
    fuzz::must(out == plain, "a compressed body decoded to other bytes");
  }
  return 0;
}
