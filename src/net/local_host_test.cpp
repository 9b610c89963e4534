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

}  // namespace
}  // namespace sorvanel::net
