// A request as it arrives on a connection: Beast's parser with the server's limits reads
// the head, then the body goes through the decoder its content-encoding names. A head that
// parses must write out and parse again to the same head; no decoded body passes 2 MiB.
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "fuzz/check.hpp"
#include "http/body.hpp"
#include "http/connection.hpp"

using namespace tarvex;
namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

namespace {

// Feeds `in` to the parser until it wants no more or fails; gives the bytes taken.
size_t put_head(Parser& p, std::string_view in, boost::beast::error_code& ec) {
  size_t used = 0;
  while (!p.is_header_done() && used < in.size()) {
    size_t n = p.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  return used;
}

bool same_head(const bhttp::request_header<>& a, const bhttp::request_header<>& b) {
  if (a.method_string() != b.method_string() || a.target() != b.target() || a.version() != b.version()) return false;
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (i->name_string() != j->name_string() || i->value() != j->value()) return false;
  return i == a.end() && j == b.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  Parser p;
  http::limit_parser(p);
  boost::beast::error_code ec;
  size_t used = put_head(p, in, ec);
  if (ec || !p.is_header_done()) return 0;
  fuzz::must(used <= 32768, "a head over the limit was read");

  // The head as Beast writes it must read back the same.
  std::ostringstream os;
  os << p.get().base();
  const std::string again_text = os.str();
  Parser again;
  http::limit_parser(again);
  boost::beast::error_code ec2;
  put_head(again, again_text, ec2);
  fuzz::must(!ec2 && again.is_header_done(), "a written head does not parse");
  fuzz::must(same_head(p.get().base(), again.get().base()), "a written head parses to another head");

  auto enc = p.get().find(bhttp::field::content_encoding);
  http::Decoder decoder(enc == p.get().end() ? std::string_view{} : std::string_view(enc->value()));
  std::string out;
  char chunk[4096];
  std::string_view rest = in.substr(used);
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return 0;
    size_t got = sizeof chunk - p.get().body().size;
    if (got == 0 && n == 0) {
      // The bytes ran out: the body ends here as the peer closing would end it.
      p.put_eof(ec);
      if (ec) return 0;
      continue;
    }
    auto r = decoder.feed({chunk, got}, out, http::kBodyLimit);
    fuzz::must(out.size() <= http::kBodyLimit, "a decoded body passed the limit");
    if (r != http::Decoder::Result::Ok) return 0;
  }
  decoder.finish(out, http::kBodyLimit);
  fuzz::must(out.size() <= http::kBodyLimit, "a finished body passed the limit");
  return 0;
}
