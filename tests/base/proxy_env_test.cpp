#include "base/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "support/scoped_env.h"

namespace tessaron::base {
namespace proxy_env_test {

// Every variable the tests set starts unset and gets its old value back
// after the test: a proxy left behind would reach every later request of
// this program.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      cleared_.emplace_back(name, nullptr);
    }
  }

  std::deque<test::ScopedEnv> cleared_;
};

TEST_F(ProxyEnvTest, ByScheme) {
  EXPECT_FALSE(proxy_applies("https://a.test/"));
  setenv("https_proxy", "http://proxy:3128", 1);
  EXPECT_TRUE(proxy_applies("https://a.test/"));
  EXPECT_FALSE(proxy_applies("http://a.test/"));
  setenv("HTTP_PROXY", "http://proxy:3128", 1);
  EXPECT_TRUE(proxy_applies("http://a.test/"));
  setenv("REQUEST_METHOD", "GET", 1);  // CGI: the upper-case form may come from a client
  EXPECT_FALSE(proxy_applies("http://a.test/"));
  setenv("ALL_PROXY", "socks5://proxy", 1);
  EXPECT_TRUE(proxy_applies("http://a.test/"));
}

TEST_F(ProxyEnvTest, NoProxyEntries) {
  setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  setenv("NO_PROXY", " .corp.test, exact.test,10.0.0.0/8 ,::1", 1);
  const std::pair<const char*, bool> rows[] = {
      {"https://corp.test/", false}, {"https://x.corp.test/", false},
      {"https://xcorp.test/", true}, {"https://EXACT.test./", false},
      {"https://10.1.2.3/", false},  {"https://11.1.2.3/", true},
      {"https://[::1]/", false},     {"https://[::2]/", true},
      {"https://other.test/", true},
  };
  for (const auto& [url, applies] : rows) EXPECT_EQ(proxy_applies(url), applies) << url;
  setenv("NO_PROXY", "*", 1);
  EXPECT_FALSE(proxy_applies("https://other.test/"));
}

}  // namespace proxy_env_test
}  // namespace tessaron::base
