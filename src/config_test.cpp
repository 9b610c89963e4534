#include "config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/client.hpp"

namespace sorvanel {
namespace {

// An environment of our own: tests never touch the process environment.
AppConfig::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct BackendCase {
  const char* name;
  std::optional<std::string> value;  // nothing: unset
  std::optional<std::string> stored;
  bool missing;
  bool valid;
};

TEST(AppConfigLoad, BackendAddress) {
  const std::vector<BackendCase> cases = {
      {"unset", std::nullopt, std::string(kDefaultRttServerUrl), false, true},
      {"not UTF-8", std::string("https://h\xff"), std::string(kDefaultRttServerUrl), false, true},
      {"empty", "", std::nullopt, true, false},
      {"white space", " \t\n\u3000", std::nullopt, true, false},
      {"slashes only", "///", std::nullopt, true, false},
      {"spaces around slashes", "  //  ", std::nullopt, true, false},
      {"trimmed, two trailing slashes", "  https://api.example.com//  ", "https://api.example.com",
       false, true},
      {"slash, space, slash", "https://api.example.com/ /", "https://api.example.com/ ", false,
       false},
      {"path beyond the root", "https://api.example.com/api/", "https://api.example.com/api", false,
       false},
      {"http localhost", "http://LOCALHOST:8080/", "http://LOCALHOST:8080", false, true},
      {"http 127.x", "http://127.0.0.9", "http://127.0.0.9", false, true},
      {"http ::1", "http://[::1]:3000", "http://[::1]:3000", false, true},
      {"http other host", "http://api.example.com", "http://api.example.com", false, false},
      {"http name beginning with 127", "http://127.evil.example", "http://127.evil.example", false,
       false},
      {"not a URL", "backend", "backend", false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["RTT_SERVER_URL"] = *c.value;
    const AppConfig config = AppConfig::load(env_of(vars));
    EXPECT_EQ(config.rtt_server_url, c.stored) << c.name;
    EXPECT_EQ(config.rtt_server_url_missing, c.missing) << c.name;
    EXPECT_EQ(config.rtt_server_url_valid, c.valid) << c.name;
    // The functions address is independent of the backend's.
    EXPECT_EQ(config.supabase_functions_url, std::string(kDefaultSupabaseFunctionsUrl)) << c.name;
  }
}

TEST(AppConfigLoad, FunctionsAddress) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::string(kDefaultSupabaseFunctionsUrl)},
      {std::string("\xc3"), std::string(kDefaultSupabaseFunctionsUrl)},
      {"https://f.example/functions/v1/device-auth/", "https://f.example/functions/v1/device-auth"},
      {" http://127.0.0.1:54321/functions/v1/device-auth ",
       "http://127.0.0.1:54321/functions/v1/device-auth"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [value, stored] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["SUPABASE_FUNCTIONS_URL"] = *value;
    const AppConfig config = AppConfig::load(env_of(vars));
    EXPECT_EQ(config.supabase_functions_url, stored) << value.value_or("<unset>");
    EXPECT_EQ(config.rtt_server_url, std::string(kDefaultRttServerUrl));
  }
}

TEST(AppConfigFromEndpoint, AbsentAndPresent) {
  EXPECT_EQ(AppConfig::from_endpoint(std::nullopt),
            (AppConfig{std::nullopt, std::nullopt, true, false}));
  EXPECT_EQ(AppConfig::from_endpoint(" / "), (AppConfig{std::nullopt, std::nullopt, true, false}));
  EXPECT_EQ(AppConfig::from_endpoint("https://b.example/"),
            (AppConfig{"https://b.example", std::nullopt, false, true}));
}

TEST(AppConfigDefaults, AreUsableAddresses) {
  // The backend default must be an origin the desktop client accepts, and the
  // functions default an https address of the device-authorization function.
  EXPECT_TRUE(auth::validate_base_url(kDefaultRttServerUrl).has_value());
  EXPECT_TRUE(kDefaultSupabaseFunctionsUrl.starts_with("https://"));
  EXPECT_TRUE(kDefaultSupabaseFunctionsUrl.ends_with("/functions/v1/device-auth"));
  EXPECT_EQ(normalize_base_address(kDefaultSupabaseFunctionsUrl),
            std::string(kDefaultSupabaseFunctionsUrl));
}

}  // namespace
}  // namespace sorvanel
