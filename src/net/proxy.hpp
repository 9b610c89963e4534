#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvanel::net {

// Proxy settings for the HTTP client. The client applies them itself instead of
// letting curl read the environment, because curl ignores upper-case HTTP_PROXY
// (a CGI guard that does not apply to a desktop program) and the settings must
// be injectable for tests.
struct ProxyConfig {
  std::string http_proxy;   // for http:// addresses
  std::string https_proxy;  // for https:// addresses
  std::string all_proxy;    // fallback for either scheme
  std::string no_proxy;     // curl's NO_PROXY list: hosts reached directly

  // The proxy for an address of this scheme ("http" or "https"); empty means
  // a direct connection.
  std::string proxy_for(std::string_view scheme) const;

  static ProxyConfig none() { return {}; }

  // Lower-case names win over upper-case ones, as curl reads them; empty
  // values count as unset.
  static ProxyConfig from_environment();
  using Lookup = std::function<const char*(const char*)>;
  static ProxyConfig from_lookup(const Lookup& lookup);
};

}  // namespace sorvanel::net
