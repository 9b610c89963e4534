#include "auth/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::auth {
namespace {

struct Case {
  const char* text;
  const char* canonical;  // nullptr: refused
};

TEST(ValidateBaseUrl, AcceptsOriginsAndLoopbackHttpOnly) {
  const std::vector<Case> cases = {
      {"https://host", "https://host/"},
      {"https://host/", "https://host/"},
      {"HTTPS://HOST", "https://host/"},
      {"https://api.example.com:8443", "https://api.example.com:8443/"},
      {"https://api.example.com:443", "https://api.example.com/"},
      {"https://api.example.com:", "https://api.example.com/"},
      {"https://10.0.0.1", "https://10.0.0.1/"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]/"},
      {"https://@host", "https://host/"},
      {"https://host/.", "https://host/"},
      {"http://localhost", "http://localhost/"},
      {"http://LocalHost:8080", "http://localhost:8080/"},
      {"http://localhost:80", "http://localhost/"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
      {"http://127.0.0.2", "http://127.0.0.2/"},
      {"http://127.255.255.254/", "http://127.255.255.254/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      // Refused.
      {"http://127.evil.example", nullptr},
      {"http://localhost.evil.example", nullptr},
      {"http://localhost.", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://example.com", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://[::2]", nullptr},
      {"http://[::ffff:127.0.0.1]", nullptr},
      {"https://host/api", nullptr},
      {"https://host/api/", nullptr},
      {"https://host//", nullptr},
      {"https://host?", nullptr},
      {"https://host/?a=1", nullptr},
      {"https://host#", nullptr},
      {"https://host/#frag", nullptr},
      {"https://user@host", nullptr},
      {"https://user:pass@host", nullptr},
      {"https://:pass@host", nullptr},
      {"ftp://host", nullptr},
      {"wss://host", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"https:host", nullptr},
      {"//host", nullptr},
      {"host", nullptr},
      {"", nullptr},
      {"https://host:65536", nullptr},
      {"https://host:99999999999999999999", nullptr},
      {"https://ho st", nullptr},
      {"https://1.2.3.4.5", nullptr},
      {"http://127.1", nullptr},
      {"http://0x7f.0.0.1", nullptr},
      {"http://2130706433", nullptr},
      {"https://ex%41mple.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = validate_base_url(c.text);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.text << " accepted as " << r->buffer();
      EXPECT_EQ(r.error(), DesktopClientError::desktop_api_unavailable()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->buffer(), c.canonical) << c.text;
    }
  }
}

TEST(DesktopClientError, FixedRecords) {
  const auto unavailable = DesktopClientError::desktop_api_unavailable();
  EXPECT_EQ(unavailable.code, "desktop_api_unavailable");
  EXPECT_EQ(unavailable.message, "Desktop sign-in is unavailable.");
  EXPECT_FALSE(unavailable.status.has_value());
  EXPECT_FALSE(unavailable.retryable);
  const auto invalid = DesktopClientError::invalid_response();
  EXPECT_EQ(invalid.code, "invalid_response");
  EXPECT_EQ(invalid.message, "The server returned an invalid response.");
  EXPECT_FALSE(invalid.status.has_value());
  EXPECT_FALSE(invalid.retryable);
}

}  // namespace
}  // namespace sorvanel::auth
