#include "config.hpp"

#include <cstdlib>

#include "auth/client.hpp"
#include "util/text.hpp"

namespace sorvanel {

std::optional<std::string> normalize_base_address(std::string_view text) {
  std::string_view s = util::trim_white_space(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

AppConfig AppConfig::from_endpoint(std::optional<std::string_view> endpoint) {
  AppConfig config;
  if (endpoint) config.rtt_server_url = normalize_base_address(*endpoint);
  config.rtt_server_url_missing = !config.rtt_server_url.has_value();
  config.rtt_server_url_valid =
      config.rtt_server_url && auth::validate_base_url(*config.rtt_server_url).has_value();
  return config;
}

AppConfig AppConfig::load(const EnvLookup& env) {
  // An unset variable and one that is not text both select the default; a
  // set but blank one means "not configured".
  const auto read = [&env](std::string_view name, std::string_view fallback) {
    std::optional<std::string> value = env(name);
    if (!value || !util::is_valid_utf8(*value)) return std::string(fallback);
    return std::move(*value);
  };
  const std::string functions = read("SUPABASE_FUNCTIONS_URL", kDefaultSupabaseFunctionsUrl);
  const std::string backend = read("RTT_SERVER_URL", kDefaultRttServerUrl);
  AppConfig config = from_endpoint(backend);
  config.supabase_functions_url = normalize_base_address(functions);
  return config;
}

AppConfig AppConfig::load() {
  return load([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace sorvanel
