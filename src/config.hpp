#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel {

// Deployment settings: the addresses used when the environment does not name
// them. The functions address is the device-authorization function itself.
inline constexpr std::string_view kDefaultSupabaseFunctionsUrl =
    "https://sorvanel.supabase.co/functions/v1/device-auth";
inline constexpr std::string_view kDefaultRttServerUrl = "https://api.sorvanel.com";

// The two remote base addresses, read once at start-up. Both are kept as text
// without surrounding white space and trailing slashes; absent when blank.
struct AppConfig {
  std::optional<std::string> rtt_server_url;
  std::optional<std::string> supabase_functions_url;
  // True exactly when rtt_server_url is absent (recognition then runs mocked).
  bool rtt_server_url_missing = true;
  // True when rtt_server_url is present and passes auth::validate_base_url.
  bool rtt_server_url_valid = false;

  // Returns the raw bytes of an environment variable, or nothing when unset.
  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Reads RTT_SERVER_URL and SUPABASE_FUNCTIONS_URL; a variable that is unset
  // or not valid UTF-8 takes its built-in default. Never fails.
  static AppConfig load();
  static AppConfig load(const EnvLookup& env);

  // The backend fields from a raw address (nothing: as if blank); the
  // functions address is left absent.
  static AppConfig from_endpoint(std::optional<std::string_view> endpoint);

  bool operator==(const AppConfig&) const = default;
};

// Trims Unicode white space, then removes every trailing '/'; an empty result
// is nothing. White space uncovered by removing slashes stays.
std::optional<std::string> normalize_base_address(std::string_view text);

}  // namespace sorvanel
