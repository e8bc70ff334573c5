// Pure functions of the server core: authorization, text repair, body rules, addresses,
// route matching.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "http/body.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/query.hpp"
#include "pattern/status_answer.hpp"
#include "startup.hpp"
#include "support/compress.hpp"
#include "v1/handlers.hpp"

namespace tarvex {
namespace {

// With no value, the request carries no Authorization header at all.
http::Request with_header(std::optional<std::string> value) {
  http::Request r;
  if (value) r.head.insert("Authorization", *value);
  return r;
}

TEST(Query, DecodesEachKeyAndValueOnItsOwn) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // A leading "?" and empty pairs are dropped, and "+" stays a plus sign. A key with an empty name
  // such as "=skipped" yields the pair {"skipped", ""}.
  const Case cases[] = {
      {"a=1&b=x%26y&a=2", {{"a", "1"}, {"b", "x&y"}, {"a", "2"}}},
      {"?k=a+b&&=skipped&flag", {{"k", "a+b"}, {"skipped", ""}, {"flag", ""}}},
      {"k=%E2%82%AC", {{"k", "\u20ac"}}},
      // Decoded bytes that are not UTF-8: the raw text stays.
      {"k=%ff%41", {{"k", "%ff%41"}}},
      // Raw bytes that are not UTF-8 (the request line lets them through) are repaired, as
      // the values become protobuf strings.
      {"filter[createdBy]=a%26b\x84x", {{"filter[createdBy]", "a%26b\ufffdx"}}},
      {"\xff=v", {{"\ufffd", "v"}}},
  };
  for (const auto& c : cases) {
    query::Query q(c.raw);
    EXPECT_EQ(q.pairs(), c.pairs) << c.raw;
  }
  // get returns the first value of a repeated key, and nullopt for a key that is absent.
  query::Query q("a=1&a=2");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.get("b"), std::nullopt);
}

TEST(Authorize, Table) {
  struct Case {
    std::optional<std::string> header;
    std::string scheme, creds;  // scheme empty: refused
    grpc::StatusCode code;
    std::string message;
  };
  using C = grpc::StatusCode;
  // Only "Bearer" or "Basic" followed by a space is accepted, and the scheme's case counts.
  // Everything after that first space is kept verbatim as credentials. A missing header gives
  // UNAUTHENTICATED (401); every other refusal gives INTERNAL (500).
  std::vector<Case> cases = {
      {"Bearer abc.def", "Bearer", "abc.def", C::OK, ""},
      {"Basic dXNlcjpwdw==", "Basic", "dXNlcjpwdw==", C::OK, ""},
      {"Bearer  two", "Bearer", " two", C::OK, ""},
      {"Bearer a\tb", "Bearer", "a\tb", C::OK, ""},
      {std::nullopt, "", "", C::UNAUTHENTICATED, "Authorization is required"},
      {"bearer abc", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"BEARER abc", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"Bearer", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"Basic", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"Token abc", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"", "", "", C::INTERNAL, "A bearer token or basic token is required"},
      {"Bearer caf\xc3\xa9", "", "", C::INTERNAL, "failed to convert header to a str"},
      {"Bearer a\x7f", "", "", C::INTERNAL, "failed to convert header to a str"},
  };
  for (auto& c : cases) {
    auto r = authorize::authorize(with_header(c.header));
    if (!c.scheme.empty()) {
      ASSERT_TRUE(r.ok()) << *c.header;
      EXPECT_EQ(r->scheme, c.scheme);
      EXPECT_EQ(r->credentials, c.creds);
    } else {
      ASSERT_FALSE(r.ok()) << c.header.value_or("(none)");
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(http_status(r.error().code()), c.code == C::UNAUTHENTICATED ? 401u : 500u);
    }
  }
}

// Names match regardless of case, and the header inserted first wins.
TEST(Authorize, FirstOfRepeatedHeadersCounts) {
  http::Request r;
  r.head.insert("authorization", "Basic first");
  r.head.insert("Authorization", "Bearer second");
  auto a = authorize::authorize(r);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->scheme, "Basic");
}

TEST(Text, PercentDecodingAndRepair) {
  struct Case {
    std::string raw, decoded;
  };
  // percent_decode leaves "+" and malformed escapes as they are. utf8_lossy replaces invalid
  // sequences with U+FFFD (EF BF BD); the surrogate ED A0 80 becomes three replacement characters.
  for (auto c : std::vector<Case>{{"abc", "abc"},
                                  {"a%2Fb", "a/b"},
                                  {"%25", "%"},
                                  {"a+b", "a+b"},
                                  {"%zz%4", "%zz%4"},
                                  {"%e2%82%ac", "\xe2\x82\xac"},
                                  {"%ff", "\xef\xbf\xbd"},
                                  {"a%e2%82", "a\xef\xbf\xbd"},
                                  {"%c3%28", "\xef\xbf\xbd("},
                                  {"%ed%a0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}) {
    EXPECT_EQ(text::utf8_lossy(text::percent_decode(c.raw)), c.decoded) << c.raw;
  }
}

TEST(Log, NoValueCanEndALineOrStartATerminalControl) {
  struct Case {
    std::string raw, logged, quoted;
  };
  const std::vector<Case> cases = {
      {"a\nb\r\tc\x01", "a\\nb\\r\\tc\\x01", "\"a\\nb\\r\\tc\\u{1}\""},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F", "\"\\u{1b}[2J\\u{7f}\""},
      // C1 controls as UTF-8: NEL ends a line for many readers, CSI starts a control.
      {"x\xc2\x85[INFO] forged\xc2\x9b" "2J", "x\\u{85}[INFO] forged\\u{9b}2J", "\"x\\u{85}[INFO] forged\\u{9b}2J\""},
      {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}", "\"\\u{80}\\u{9f}\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u{2028}b\\u{2029}c", "\"a\\u{2028}b\\u{2029}c\""},
      // Their neighbours are printable and stay.
      {"\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xb0\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xb0\xf0\x9f\x98\x80",
       "\"\xc2\xa0\xc3\xa9\xe2\x80\xa7\xe2\x80\xb0\xf0\x9f\x98\x80\""},
      // Bytes that are no UTF-8: lone C1 bytes, an overlong line feed, a cut sequence, a
      // surrogate, a code point past U+10FFFF.
      {"\x85\x9b\xff", "\\x85\\x9B\\xFF", "\"\\x85\\x9B\\xFF\""},
      {"\xc0\x8a|\xe2\x80|\xed\xa0\x80|\xf4\x90\x80\x80", "\\xC0\\x8A|\\xE2\\x80|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80",
       "\"\\xC0\\x8A|\\xE2\\x80|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80\""},
      {"plain \\ \"quoted\"", "plain \\ \"quoted\"", "\"plain \\\\ \\\"quoted\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::escape(c.raw), c.logged) << c.raw;
    EXPECT_EQ(env::quoted(c.raw), c.quoted) << c.raw;
  }
}

TEST(Body, JsonContentTypes) {
  // Accepted types are json or +json subtypes, matched without regard to case, parameters allowed.
  // A parameter without "=", as in "application/json; charset", is refused.
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "application/problem+json",
                         "text/json", "APPLICATION/JSON", "application/vnd.api+json;q=\"1\""})
    EXPECT_TRUE(http::is_json_content_type(ok)) << ok;
  for (const char* bad : {"", "text/plain", "application/jsonx", "json", "application/", "/json",
                          "application/json; charset", "application/x-json-stream", "multipart/form-data"})
    EXPECT_FALSE(http::is_json_content_type(bad)) << bad;
}

TEST(Body, DecodesEveryEncoding) {
  std::string json = R"({"device":{"name":")" + std::string(50000, 'x') + R"("}})";
  for (const char* enc : {"gzip", "deflate", "br", "zstd", "identity", ""}) {
    std::string wire = testing::encode(enc, json);
    // Fed in small pieces, as it arrives from the socket.
    http::Decoder d(enc);
    std::string out;
    // The body is fed in 1000-byte slices, so the decoder must carry its state across calls.
    for (size_t i = 0; i < wire.size(); i += 1000)
      ASSERT_EQ(d.feed(std::string_view(wire).substr(i, 1000), out, http::kBodyLimit), http::Decoder::Result::Ok) << enc;
    ASSERT_EQ(d.finish(out, http::kBodyLimit), http::Decoder::Result::Ok) << enc;
    EXPECT_EQ(out, json) << enc;
  }
}

TEST(Body, RefusesBombsBeforeInflatingThem) {
  // The encoded input must be under 1 MiB. The decoder must report Overflow, and out must never
  // exceed kBodyLimit.
  std::string huge(64 * 1024 * 1024, 'a');  // compresses to a few KB
  for (const char* enc : {"gzip", "deflate", "br", "zstd"}) {
    std::string wire = testing::encode(enc, huge);
    EXPECT_LT(wire.size(), 1u << 20) << enc;
    http::Decoder d(enc);
    std::string out;
    EXPECT_EQ(d.feed(wire, out, http::kBodyLimit), http::Decoder::Result::Overflow) << enc;
    EXPECT_LE(out.size(), http::kBodyLimit) << enc;
  }
}

TEST(Body, ExactLimitPassesOneMoreByteOverflows) {
  // Exactly kBodyLimit bytes must pass; one byte more must overflow, both gzip-compressed and
  // plain.
  for (size_t n : {http::kBodyLimit, http::kBodyLimit + 1}) {
    std::string body(n, 'a');
    for (const char* enc : {"gzip", ""}) {
      http::Decoder d(enc);
      std::string out;
      auto r = d.feed(testing::encode(enc, body), out, http::kBodyLimit);
      // finish is called only when feed succeeded; an Overflow or Error from feed is the final
      // result.
      if (r == http::Decoder::Result::Ok) r = d.finish(out, http::kBodyLimit);
      EXPECT_EQ(r, n == http::kBodyLimit ? http::Decoder::Result::Ok : http::Decoder::Result::Overflow) << enc << n;
    }
  }
}

TEST(Body, BrokenStreamsAreErrors) {
  std::string json = R"({"a":1})";
  for (const char* enc : {"gzip", "deflate", "br", "zstd"}) {
    std::string wire = testing::encode(enc, json);
    http::Decoder cut(enc);
    std::string out;
    // Half a stream may be accepted by feed; the missing end must then show as an error from
    // finish.
    auto r = cut.feed(wire.substr(0, wire.size() / 2), out, http::kBodyLimit);
    if (r == http::Decoder::Result::Ok) r = cut.finish(out, http::kBodyLimit);
    EXPECT_EQ(r, http::Decoder::Result::Error) << "truncated " << enc;
    EXPECT_FALSE(cut.error().empty());

    http::Decoder garbage(enc);
    out.clear();
    r = garbage.feed("this is not compressed at all", out, http::kBodyLimit);
    if (r == http::Decoder::Result::Ok) r = garbage.finish(out, http::kBodyLimit);
    EXPECT_EQ(r, http::Decoder::Result::Error) << "garbage " << enc;
  }
}

TEST(Startup, BackendAddresses) {
  struct Case {
    std::string uri;
    bool ok;
    std::string target;
    bool tls;
  };
  // The scheme is required and must be http or https. The port defaults to 80 or 443, IPv6
  // brackets are kept and the path is dropped. A port above 65535 or a space in the host is
  // refused, with err set.
  for (auto c : std::vector<Case>{{"http://localhost:3001", true, "localhost:3001", false},
                                  {"https://store.example:8443/x", true, "store.example:8443", true},
                                  {"http://[::1]:3005", true, "[::1]:3005", false},
                                  {"https://host", true, "host:443", true},
                                  {"http://host", true, "host:80", false},
                                  {"", false, "", false},
                                  {"localhost:3001", false, "", false},
                                  {"ftp://host", false, "", false},
                                  {"http://host:99999", false, "", false},
                                  {"http://ho st", false, "", false}}) {
    std::string err;
    auto a = startup::parse_backend_uri(c.uri, err);
    EXPECT_EQ(a.has_value(), c.ok) << c.uri;
    if (a && c.ok) {
      EXPECT_EQ(a->target, c.target);
      EXPECT_EQ(a->tls, c.tls);
    }
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
  std::string err;
  // An empty host with a port is still accepted, and the host is left empty.
  auto a = startup::parse_backend_uri("http://:3001", err);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->host.empty());
}

TEST(Startup, Ports) {
  // Digits only, leading zeros allowed, values 0 to 65535. Signs, spaces and overflowing input are
  // refused.
  EXPECT_EQ(startup::parse_port("3006"), 3006);
  EXPECT_EQ(startup::parse_port("03006"), 3006);
  EXPECT_EQ(startup::parse_port("0"), 0);
  EXPECT_EQ(startup::parse_port("65535"), 65535);
  for (const char* bad : {"", "abc", "65536", "-1", "+1", " 1", "1 ", "99999999999999999999"})
    EXPECT_FALSE(startup::parse_port(bad)) << bad;
}

TEST(Routes, TableShape) {
  auto scopes = v1::scopes();
  // The counts pin the size of the v1 table, so any added or removed route or scope fails this
  // test.
  EXPECT_EQ(scopes.size(), 34u);
  size_t routes = 0;
  for (auto& s : scopes) routes += s.routes.size();
  EXPECT_EQ(routes, 132u);
  // Registration order of the scopes.
  EXPECT_EQ(scopes.front().path, "/actionAcceptInvites");
  EXPECT_EQ(scopes.back().path, "/users");
}

TEST(Routes, Matching) {
  using V = boost::beast::http::verb;
  auto scopes = v1::scopes();
  // Matching is exact: no trailing slash, case-sensitive, no doubled slash. The verb must match
  // too, so HEAD is not answered by the GET route.
  auto m = http::match(scopes, V::get, "/v1/health");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->name, "get");
  for (const char* p : {"/v1/health/", "/v1/Health", "/v1", "/", "/v1/healthx", "/v1//health"})
    EXPECT_FALSE(http::match(scopes, V::get, p).route) << p;
  EXPECT_FALSE(http::match(scopes, V::head, "/v1/health").route);
}

}  // namespace
}  // namespace tarvex
