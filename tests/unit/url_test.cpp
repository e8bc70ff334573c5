// The URL parser: absolute addresses, resolution, serialization and form encoding.
#include "base/url.hpp"
#include "pattern/status_answer.hpp"

#include <gtest/gtest.h>

namespace tarvex::url {
namespace {

struct Good {
  std::string input;
  std::string href;
};

TEST(UrlParse, SerializesWhatItParses) {
  const std::vector<Good> cases = {
      {"https://Example.COM:443/a/../b/./c?x=1#f", "https://example.com/b/c?x=1#f"},
      {"HTTP://example.com:80", "http://example.com/"},
      {"http://example.com:8080/p", "http://example.com:8080/p"},
      {"http://user:pa ss@host/p", "http://user:pa%20ss@host/p"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"http://[1:0:0:0:0:0:0:1]", "http://[1::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235777", "http://192.168.1.1/"},
      {"http://192.168.0.1./", "http://192.168.0.1/"},
      {"http://ex%41mple.com", "http://example.com/"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://example.com/\xC3\xA4?\xC3\xB6#\xC3\xBC", "http://example.com/%C3%A4?%C3%B6#%C3%BC"},
      {"  https://x.org/a\tb\n ", "https://x.org/ab"},
      {"https://x.org/a b", "https://x.org/a%20b"},
      {"http://x.org/?q='a'", "http://x.org/?q=%27a%27"},
      {"foo://x.org/?q='a'", "foo://x.org/?q='a'"},
      {"http:\\\\x.org\\a\\b", "http://x.org/a/b"},
      {"https:x.org/p", "https://x.org/p"},
      {"https://x.org/%2e%2E/a/%2e/b", "https://x.org/a/b"},
      {"foo://Bar.EXAMPLE/baz", "foo://Bar.EXAMPLE/baz"},
      {"foo:/a/../b", "foo:/b"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"file:///C:/x/../../y", "file:///C:/y"},
      {"file://localhost/etc", "file:///etc"},
      {"wss://h:443/", "wss://h/"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << message(u.error());
    EXPECT_EQ(u->serialize(), c.href) << c.input;
  }
}

TEST(UrlParse, PartsOfAnHttpsAddress) {
  auto u = parse("https://User:Pw@Sub.Example.org:8443/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_EQ(u->host(), "sub.example.org");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->request_target(), "/a%20b/c?x=1&y");
  EXPECT_EQ(u->fragment(), "frag");

  auto v6 = parse("https://[2001:db8::1]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6->port_or_default(), 443);
  EXPECT_FALSE(v6->port().has_value());
  EXPECT_TRUE(parse("mailto:x@y")->opaque_path());
}

struct Bad {
  std::string input;
  std::string text;
};

TEST(UrlParse, RefusalsCarryTheParsersTexts) {
  const std::vector<Bad> cases = {
      {"", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"/register", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://:443/", "empty host"},
      {"https://x.org:99999/", "invalid port number"},
      {"https://x.org:65536", "invalid port number"},
      {"https://x.org:12a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://\xCC\x80"
       "a.com/",
       "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_FALSE(u.ok()) << c.input << " parsed as " << u->serialize();
    EXPECT_EQ(message(u.error()), c.text) << c.input;
  }
  EXPECT_EQ(message(ParseError::SetHostOnCannotBeABaseUrl),
            "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  auto st = status_error(ParseError::InvalidPort);
  EXPECT_EQ(st.code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(http_status(st.code()), 400u);
}

TEST(UrlResolve, AgainstABase) {
  struct Case {
    std::string base, input, href;
  };
  const std::vector<Case> cases = {
      {"https://console.example.com:8443/app/?x=1#y", "/register", "https://console.example.com:8443/register"},
      {"https://u:p@console.example.com/app", "/register", "https://u:p@console.example.com/register"},
      {"https://a.b/c/d", "../e", "https://a.b/e"},
      {"https://a.b/c/d", "e", "https://a.b/c/e"},
      {"https://a.b/c", "//other.host/p", "https://other.host/p"},
      {"https://a.b/c?q", "?r", "https://a.b/c?r"},
      {"https://a.b/c?q", "#f", "https://a.b/c?q#f"},
      {"https://a.b/c", "http://x.y/", "http://x.y/"},
      {"mailto:x@y", "#f", "mailto:x@y#f"},
  };
  for (const auto& c : cases) {
    auto base = parse(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto u = parse(c.input, *base);
    ASSERT_TRUE(u.ok()) << c.base << " + " << c.input;
    EXPECT_EQ(u->serialize(), c.href) << c.base << " + " << c.input;
  }
  auto opaque = parse("mailto:x@y");
  auto r = parse("/register", *opaque);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message(r.error()), "relative URL with a cannot-be-a-base base");
}

TEST(UrlForm, EncodesNamesAndValues) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("a b&c=d/\xC3\xA9~+%"), "a+b%26c%3Dd%2F%C3%A9%7E%2B%25");
  EXPECT_EQ(form_urlencoded({{"code", "x&grant_type=y"}, {"a b", ""}}), "code=x%26grant_type%3Dy&a+b=");

  auto u = parse("https://console.example.com/app/?old=1#frag");
  auto reg = parse("/register", *u);
  ASSERT_TRUE(reg.ok());
  reg->append_query_pair("invite", "id 1&x=\xC3\xA9");
  EXPECT_EQ(reg->serialize(), "https://console.example.com/register?invite=id+1%26x%3D%C3%A9");
}

}  // namespace
}  // namespace tarvex::url
