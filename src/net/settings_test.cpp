#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace sorvanel::net {
namespace {

ProxyConfig from_map(const std::map<std::string, std::string>& env) {
  return ProxyConfig::from_lookup([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyConfig, ReadsBothCasesWithLowerCaseFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string http, https, no_proxy;
  };
  const Case cases[] = {
      // curl itself ignores upper-case HTTP_PROXY; we map it.
      {{{"HTTP_PROXY", "http://up:1"}}, "http://up:1", "", ""},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://low:1", "", ""},
      {{{"HTTPS_PROXY", "http://s:2"}}, "", "http://s:2", ""},
      // ALL_PROXY stands in for whichever scheme has none of its own.
      {{{"ALL_PROXY", "http://a:3"}, {"https_proxy", "http://s:2"}},
       "http://a:3",
       "http://s:2",
       ""},
      // An empty lower-case value does not hide the upper-case one.
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http://up:1", "", ""},
      {{{"NO_PROXY", "localhost,127.0.0.1"}}, "", "", "localhost,127.0.0.1"},
      {{{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "", "a"},
  };
  for (const auto& c : cases) {
    const ProxyConfig p = from_map(c.env);
    EXPECT_EQ(p.proxy_for("http"), c.http);
    EXPECT_EQ(p.proxy_for("https"), c.https);
    EXPECT_EQ(p.no_proxy, c.no_proxy);
  }
}

TEST(HeaderChecks, RefuseControlBytesButTab) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9 \x80\xff"));
  EXPECT_TRUE(is_valid_header_value(""));
  for (char c : std::string("\r\n\x01\x1f\x7f", 5)) {
    EXPECT_FALSE(is_valid_header_value(std::string("a") + c + "b")) << int(c);
  }
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_TRUE(is_valid_header_name("X-Poll-Secret"));
  EXPECT_FALSE(is_valid_header_name("X Poll"));
  EXPECT_FALSE(is_valid_header_name("X:Poll"));
  EXPECT_FALSE(is_valid_header_name(""));
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(302), "Found");
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace sorvanel::net
