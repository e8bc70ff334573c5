/*
 * Compresses a string as gzip, zlib-wrapped deflate, brotli or zstd so tests can send encoded
 * request bodies. encode picks the codec by content-encoding name and returns the input unchanged
 * for any other name.
 */
#pragma once
// Request bodies in every content encoding the gateway takes, for tests.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace tarvex::testing {

inline std::string zlib_compress(const std::string& in, bool gzip) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper, while plain MAX_WBITS writes the zlib
  // header used for deflate.
  deflateInit2(&z, 9, Z_DEFLATED, gzip ? MAX_WBITS + 16 : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets a single Z_FINISH call hold all the output. total_out then trims
  // the buffer.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string brotli_compress(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  // n goes in as the buffer size and comes back as the number of bytes written.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

inline std::string zstd_compress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

inline std::string encode(const std::string& encoding, const std::string& in) {
  if (encoding == "gzip") return zlib_compress(in, true);
  if (encoding == "deflate") return zlib_compress(in, false);
  if (encoding == "br") return brotli_compress(in);
  if (encoding == "zstd") return zstd_compress(in);
  return in;
}

}  // namespace tarvex::testing
