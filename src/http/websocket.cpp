/*
 * Takes an upgraded connection over as a Beast WebSocket stream. refuse_handshake gives the
 * refusal to send when the upgrade request fails a check. accept builds a Stream over a Tap, runs
 * Beast's accept on a fixed request followed by the client's early bytes, then writes its own 101
 * answer with accept_key. FrameCounter walks frame heads to find where a frame is too long or a
 * message has too many frames, and the Tap puts a fixed head in place of the rest. close_answer
 * and close_frame build the close frame sent back.
 */
#include "http/websocket.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cctype>

#include "base/base64.hpp"

namespace tarvex::http::websocket {

namespace {

// ASCII lowering only; passing unsigned char keeps tolower from seeing a negative value.
std::string lower(std::string_view v) {
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Tab and printable ASCII only: an Upgrade value with other bytes is refused before any substring
// test.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

Response refusal(unsigned status, std::string reason) {
  Response r(status);
  r.reason = std::move(reason);
  return r;
}

// What Beast reads in place of a frame past the limit: the head of a masked continuation
// whose length alone is beyond any message, which Beast answers as an oversized message.
constexpr char kTooBig[] = {'\x00', '\xff', '\x7f', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
                            '\0', '\0', '\0', '\0'};

}  // namespace

// Returns npos while every byte may pass; otherwise the index in this call's bytes where the data
// frame past kMaxMessageFrames begins. A frame past kMaxFrameBytes also returns npos, with
// frame_too_big set.
size_t FrameCounter::feed(const unsigned char* p, size_t n) {
  // Once over, nothing more is counted, and every later call returns npos.
  if (over_) return npos;
  // `base` turns an index in this call's bytes into an offset in all bytes fed, so a head split
  // across calls keeps the offset where it began.
  const uint64_t base = fed_;
  fed_ += n;
  for (size_t i = 0; i < n;) {
    // Payload bytes are skipped in bulk; payload_ carries what is left of a payload into the next
    // call.
    if (payload_ > 0) {
      const uint64_t skip = std::min<uint64_t>(payload_, n - i);
      payload_ -= skip;
      i += skip;
      continue;
    }
    if (got_ == 0) head_at_ = base + i;
    // Only a head's first byte is tested. Opcodes 8 and up are control frames, which are not
    // counted and may fall between fragments.
    if (got_ == 0 && (p[i] & 0x0f) < 8) {  // a data frame begins (opcodes 3-7 Beast refuses)
      // A text or binary opcode starts a new message, so the count restarts; a continuation adds
      // to it.
      if ((p[i] & 0x0f) != 0) frames_ = 0;
      // With limit L, a message of L non-final frames passes, and the next data frame head is
      // where the bytes are cut.
      if (frames_ == kMaxMessageFrames) {
        over_ = true;
        return i;
      }
      // The FIN bit (0x80) ends the message, so the next data frame counts from zero.
      frames_ = (p[i] & 0x80) ? 0 : frames_ + 1;
    }
    head_[got_++] = p[i++];
    if (got_ < 2) continue;
    const unsigned len7 = head_[1] & 0x7f;
    // For head_[1] = 0xFE, length 126 with the mask bit: need is 2 + 2 + 4 = 8.
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    if (got_ < need) continue;
    payload_ = len7;
    if (len7 >= 126) {
      payload_ = 0;
      // The extended length is big-endian, in head bytes 2-3 or 2-9.
      for (size_t k = 2; k < (len7 == 126 ? 4u : 10u); ++k) payload_ = (payload_ << 8) | head_[k];
    }
    got_ = 0;
    // The whole oversized frame, from its head, is refused.
    if (payload_ > kMaxFrameBytes) {
      too_big_ = over_ = true;
      return npos;
    }
  }
  return npos;
}

// From here on, Beast reads only the fixed head, whatever the socket holds.
void Tap::refuse_rest() { stand_in_.assign(kTooBig, sizeof kTooBig); }

// Screens the bytes that arrived with the upgrade request, before Beast sees any of them.
void Tap::screen_early(std::string& bytes) {
  const size_t at = frames_.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (frames_.frame_too_big()) {
    // Beast reads it after the upgrade, from the socket as it thinks.
    too_big_held_ = arm_too_big_ = true;
    // Bytes before the oversized frame's head go to Beast with the handshake; the rest, from that
    // head, is kept in stand_in_.
    const auto cut = static_cast<size_t>(frames_.too_big_at());
    stand_in_.assign(bytes, cut);
    bytes.resize(cut);
    return;
  }
  // npos with no oversized frame: every early byte passes.
  if (at == FrameCounter::npos) return;
  // Too many frames: bytes from the offending head on are dropped, and the fixed head takes their
  // place.
  bytes.resize(at);
  bytes.append(kTooBig, sizeof kTooBig);
}

// Only the sending side is shut, so reads stay open.
void teardown(beast::role_type, Tap& t, beast::error_code& ec) {
  t.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

std::optional<Response> refuse_handshake(const Request& req) {
  // Checks run in order and the first failure answers; a non-GET gets 405 with an allow header
  // before any header is read.
  if (req.head.method() != beast::http::verb::get) return refusal(405, "Method Not Allowed").header("allow", "GET");
  auto upgrade = req.header("upgrade");
  // A substring test after lowering, so "WebSocket" or a list containing it passes.
  if (!upgrade || !visible_ascii(*upgrade) || lower(*upgrade).find("websocket") == std::string::npos)
    return refusal(400, "No WebSocket Upgrade header found");
  auto connection = req.header("connection");
  if (!connection || lower(*connection).find("upgrade") == std::string::npos) return refusal(400, "No Connection upgrade");
  auto version = req.header("sec-websocket-version");
  if (!version) return refusal(400, "WebSocket version header is required");
  // Compared exactly: only "13", "8" or "7".
  if (*version != "13" && *version != "8" && *version != "7") return refusal(400, "Unsupported WebSocket version");
  // Only the key's presence is checked, not its form.
  if (!req.header("sec-websocket-key")) return refusal(400, "Handshake error");
  return std::nullopt;
}

// SHA-1 of the client's key with the fixed WebSocket GUID appended, its 20 bytes then
// base64-encoded.
std::string accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  static constexpr base64::Form kAcceptForm{base64::kStandard, true, false};
  return base64::encode({reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH}, kAcceptForm);
}

asio::awaitable<std::unique_ptr<Stream>> accept(beast::tcp_stream stream, std::string early_bytes,
                                                std::string_view key) {
  // No expiry from the HTTP phase carries into the WebSocket.
  stream.expires_never();
  auto ws = std::make_unique<Stream>(Tap(std::move(stream)));
  // Beast fails incoming messages past kMaxMessageBytes, and outgoing messages are not split into
  // frames.
  ws->read_message_max(kMaxMessageBytes);
  ws->auto_fragment(false);
  // Beast only opens a stream through its own handshake, whose checks and answer are not
  // ours: it gets a request it accepts, its answer is dropped, and ours goes out instead.
  std::string handshake =
      "GET / HTTP/1.1\r\nhost: gateway\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
  // Screening comes before appending, so Beast reads early bytes that are already cut.
  ws->next_layer().screen_early(early_bytes);
  handshake.append(early_bytes);
  // swallow is on only across Beast's accept; writes after it reach the socket.
  ws->next_layer().swallow = true;
  auto [ec] = co_await ws->async_accept(asio::buffer(handshake), asio::as_tuple(asio::use_awaitable));
  ws->next_layer().swallow = false;
  // On failure ws, and the socket with it, is destroyed.
  if (ec) co_return nullptr;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-accept: ";
  answer.append(accept_key(key)).append("\r\n\r\n");
  // Written to the TCP stream beneath the Tap, so the swallowing layer is bypassed.
  auto [wec, n] = co_await asio::async_write(ws->next_layer().next_layer(), asio::buffer(answer),
                                             asio::as_tuple(asio::use_awaitable));
  if (wec) co_return nullptr;
  co_return ws;
}

// 1000-1003, 1007-1011 and 3000-4999 pass; 1005 or 2000, for example, does not.
bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

std::string close_answer(const beast::websocket::close_reason& cr) {
  if (cr.code == beast::websocket::close_code::none) return close_frame(std::nullopt);
  // A code outside those ranges is answered with 1002 and no reason.
  if (!valid_close_code(cr.code)) return close_frame(1002);
  return close_frame(cr.code, std::string_view(cr.reason.data(), cr.reason.size()));
}

std::string close_frame(std::optional<unsigned> code, std::string_view reason) {
  // 0x88 is FIN plus opcode 8 (close), unmasked, with length 0 until a code is added.
  std::string f{'\x88', '\0'};
  if (!code) return f;
  // At most 123 bytes, so 2 + 123 = 125 fits the one-byte length field.
  reason = reason.substr(0, 123);
  f[1] = static_cast<char>(2 + reason.size());
  // Big-endian: 1000 gives the bytes 0x03 0xE8.
  f.push_back(static_cast<char>(*code >> 8));
  f.push_back(static_cast<char>(*code & 0xff));
  f.append(reason);
  return f;
}

}  // namespace tarvex::http::websocket
