#include "net/local_host.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace sorvanel::net {
namespace {

TEST(LocalHost, OnlyNamesOfThisMachine) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://LocalHost:8080/x", true},
      {"http://%6Cocalhost", true},
      {"http://127.0.0.1", true},
      {"http://127.200.3.4:1", true},
      {"ws://[::1]:9000", true},
      {"http://localhost.example", false},
      {"http://localhost.", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://host.example", false},
      {"file:///tmp/x", false},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_local_host(*u), c.local) << c.url;
  }
}

TEST(LocalHost, StricterRulesTakeOnlyTheUsualNames) {
  struct Case {
    const char* url;
    bool usual;       // LocalHosts::usual_names
    bool usual_ipv4;  // LocalHosts::usual_ipv4_names
  };
  const Case cases[] = {
      {"http://localhost", true, true},
      {"http://LOCALHOST:8080/x", true, true},
      {"http://%6Cocalhost", true, true},
      {"http://127.0.0.1:1", true, true},
      {"ws://[::1]:9000", true, false},
      {"http://127.0.0.2", false, false},
      // RFC 3986 reads 127.1 as a name, not as the IPv4 shorthand.
      {"http://127.1", false, false},
      {"http://[::ffff:127.0.0.1]", false, false},
      {"http://localhost.example", false, false},
      {"file:///tmp/x", false, false},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_local_host(*u, LocalHosts::usual_names), c.usual) << c.url;
    EXPECT_EQ(is_local_host(*u, LocalHosts::usual_ipv4_names), c.usual_ipv4) << c.url;
  }
}

}  // namespace
}  // namespace sorvanel::net
