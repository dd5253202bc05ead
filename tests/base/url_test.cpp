#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaron::base {
namespace url_test {

struct UrlRow {
  const char* input;
  const char* base;  // nullptr: parsed alone
  const char* href;  // nullptr: the parse fails
};

// Expected values are what a browser's URL parser (Node's URL) gives.
const UrlRow kRows[] = {
    {"http://example.com", nullptr, "http://example.com/"},
    {"HTTP://Example.COM:80/a/../b?q#f", nullptr, "http://example.com/b?q#f"},
    {"https://a.b:443/x", nullptr, "https://a.b/x"},
    {"https://a.b:8443/x/./y/../z", nullptr, "https://a.b:8443/x/z"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://4294967296/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.256/", nullptr, "http://1.0.1.0/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[::ffff:127.0.0.1]:8080/p", nullptr, "http://[::ffff:7f00:1]:8080/p"},
    {"http://[1:0:0:0:0:0:0:1]/", nullptr, "http://[1::1]/"},
    {"http://[1:0::0:1:0:0]/", nullptr, "http://[1::1:0:0]/"},
    {"http://[::]/", nullptr, "http://[::]/"},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[g::1]/", nullptr, nullptr},
    {"http://bücher.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://xn--bcher-kva.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
    {"http://a..b/", nullptr, "http://a..b/"},
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"http://a b/", nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/"},
    {"http://us@er@host/", nullptr, "http://us%40er@host/"},
    {"http://@host/", nullptr, "http://host/"},
    {"http://:@host/", nullptr, "http://host/"},
    {"http://a:b@/", nullptr, nullptr},
    {"http://host:65535/", nullptr, "http://host:65535/"},
    {"http://host:65536/", nullptr, nullptr},
    {"http://host:8x/", nullptr, nullptr},
    {"http://host:/", nullptr, "http://host/"},
    {"http:\\\\host\\a\\b", nullptr, "http://host/a/b"},
    {"http:/host/x", nullptr, "http://host/x"},
    {"http:host", nullptr, "http://host/"},
    {"http:foo", nullptr, "http://foo/"},
    {"https:///x", nullptr, "https://x/"},
    {"http://a/%2e%2E/b", nullptr, "http://a/b"},
    {"http://a/b/.%2e/c", nullptr, "http://a/c"},
    {"http://a/b c?d e#f g", nullptr, "http://a/b%20c?d%20e#f%20g"},
    {"http://a/?'\"<>`", nullptr, "http://a/?%27%22%3C%3E`"},
    {"http://a/#'\"<>`{}", nullptr, "http://a/#'%22%3C%3E%60{}"},
    {"http://a/{}^|`", nullptr, "http://a/%7B%7D^|%60"},
    {"http://a/é?é#é", nullptr, "http://a/%C3%A9?%C3%A9#%C3%A9"},
    {"ftp://x", nullptr, "ftp://x/"},
    {"ftp://x:21/", nullptr, "ftp://x/"},
    {"ws://x:80/", nullptr, "ws://x/"},
    {"wss://x/", nullptr, "wss://x/"},
    {"file:///etc/passwd", nullptr, "file:///etc/passwd"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file://host/share", nullptr, "file://host/share"},
    {"file:c:/x", nullptr, "file:///c:/x"},
    {"file:///C|/a/../..", nullptr, "file:///C:/"},
    {"file://C:/x", nullptr, "file:///C:/x"},
    {"file:/a/b/../../..", nullptr, "file:///"},
    {"mailto:user@example.com", nullptr, "mailto:user@example.com"},
    {"data:text/plain, hi there ", nullptr, "data:text/plain, hi there"},
    {"a:/b/../c", nullptr, "a:/c"},
    {"a://h:1/x", nullptr, "a://h:1/x"},
    {"a://h%20x/", nullptr, "a://h%20x/"},
    {"a://h x/", nullptr, nullptr},
    {"sc://ñ/", nullptr, "sc://%C3%B1/"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    {"urn:isbn:0451450523", nullptr, "urn:isbn:0451450523"},
    {"  http://trim.me/  ", nullptr, "http://trim.me/"},
    {"ht\ttp://a\n.b/", nullptr, "http://a.b/"},
    {"http://a/\0", nullptr, "http://a/"},
    {"1http://a/", nullptr, nullptr},
    {"http://%zz/", nullptr, nullptr},
    {"http://%/", nullptr, nullptr},
    {"http://./", nullptr, "http://./"},
    {"http://../", nullptr, "http://../"},
    {"http://a.b/c?x=1&y=%zz", nullptr, "http://a.b/c?x=1&y=%zz"},
    {"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://xn--zca.de/", nullptr, "http://xn--zca.de/"},
    {"http://a\u200db.de/", nullptr, nullptr},
    {"http://-x.de/", nullptr, "http://-x.de/"},
    {"http://x-.de/", nullptr, "http://x-.de/"},
    {"http://ab--c.de/", nullptr, "http://ab--c.de/"},
    {"http://xn--a.de/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://0.0.0.0x100/", nullptr, nullptr},
    {"http://09.1/", nullptr, nullptr},
    {"http://foo.0x4/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://ＡＢ.com/", nullptr, "http://ab.com/"},
    {"http://a。b/", nullptr, "http://a.b/"},
    {"non-spec:/.//p", nullptr, "non-spec:/.//p"},
    {"non-spec:/..//p", nullptr, "non-spec:/.//p"},
    {"web+demo:/x?y#z", nullptr, "web+demo:/x?y#z"},
    {"https://example.org/l/?uddg=https%3A%2F%2Fx.y%2F&rut=1", nullptr,
     "https://example.org/l/?uddg=https%3A%2F%2Fx.y%2F&rut=1"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[0:0:0:0:0:ffff:7f00:1]/", nullptr, "http://[::ffff:7f00:1]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:1.2.3.4]/", nullptr, "http://[1:2:3:4:5:6:102:304]/"},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"../c", "http://a/b/d", "http://a/c"},
    {"/x?y", "http://a/b", "http://a/x?y"},
    {"?q", "http://a/b?z#f", "http://a/b?q"},
    {"#f", "http://a/b?z", "http://a/b?z#f"},
    {"//h2/p", "https://a/b", "https://h2/p"},
    {"", "http://a/b?q#f", "http://a/b?q"},
    {"g;x", "http://a/b/c/d;p?q", "http://a/b/c/g;x"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"\\x", "http://a/b/c", "http://a/x"},
    {"http:foo", "http://a/b", "http://a/foo"},
    {"http:/foo", "http://a/b", "http://a/foo"},
    {"https:foo", "http://a/b", "https://foo/"},
    {"file.txt", "file:///dir/a", "file:///dir/file.txt"},
    {"C|/x", "file:///dir/a", "file:///C:/x"},
    {"/y", "file:///C:/dir", "file:///C:/y"},
    {"#x", "mailto:a@b", "mailto:a@b#x"},
    {"x", "mailto:a@b", nullptr},
    {"./a", "a:/b/c", "a:/b/a"},
    {"..", "http://a/b/c/", "http://a/b/"},
    {"file:///etc/passwd", "http://a/b", "file:///etc/passwd"},
    {"//", "http://a/b", nullptr},
    {"/\\evil", "http://a/b", "http://evil/"},
    {"?x", "file:///a?y", "file:///a?x"},
    {"//s/", "file:///a", "file://s/"},
};

TEST(UrlTest, ParsesAndSerialisesLikeBrowsers) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.input) + (row.base ? std::string(" against ") + row.base : ""));
    Result<Url> base_url = Err(std::string("none"));
    if (row.base != nullptr) {
      base_url = parse_url(row.base);
      ASSERT_TRUE(base_url.ok());
    }
    auto url = parse_url(row.input, row.base ? &base_url.value() : nullptr);
    if (row.href == nullptr) {
      EXPECT_FALSE(url.ok()) << url.value().href();
    } else {
      ASSERT_TRUE(url.ok()) << url.error();
      EXPECT_EQ(url.value().href(), row.href);
      // Serialising is stable: the href parses to itself.
      auto again = parse_url(url.value().href());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value().href(), row.href);
    }
  }
}

TEST(UrlTest, ExposesParts) {
  auto url = parse_url("HTTPS://u:p@[::FFFF:127.0.0.1]:8443/a%20b/c?x=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::ffff:7f00:1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path_text(), "/a%20b/c");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  auto plain = parse_url("http://h/");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->port_or_default(), 80);
  auto mail = parse_url("mailto:x@y");
  ASSERT_TRUE(mail.ok());
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_EQ(mail->opaque_path, "x@y");
}

TEST(UrlTest, FailuresSayWhy) {
  EXPECT_EQ(parse_url("no scheme").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("http://h:99999/").error(), "invalid port number");
  EXPECT_EQ(parse_url("http://[::1/").error(), "invalid IPv6 address");
  EXPECT_EQ(parse_url("http://1.2.3.4.5/").error(), "invalid IPv4 address");
  EXPECT_EQ(parse_url("http:///").error(), "empty host");
}

// Expected pairs are what URLSearchParams gives.
TEST(UrlTest, FormUrlencodedLikeUrlSearchParams) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> rows[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d&&=x&y", {{"a b", "c d"}, {"", "x"}, {"y", ""}}},
      {"%41%zz=%E2%82%AC", {{"A%zz", "\u20ac"}}},
      {"x=%FF", {{"x", "\ufffd"}}},
      {"k=v=w&k=2", {{"k", "v=w"}, {"k", "2"}}},
      {"", {}},
      {"&&&", {}},
      {"a%2Bb=%26", {{"a+b", "&"}}},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(parse_form_urlencoded(input), expected) << input;
  }
}

}  // namespace url_test
}  // namespace tessaron::base
