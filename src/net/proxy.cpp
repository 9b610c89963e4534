#include "net/proxy.hpp"

#include <cstdlib>

namespace sorvanel::net {

namespace {

std::string first_set(const ProxyConfig::Lookup& lookup, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = lookup(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::string ProxyConfig::proxy_for(std::string_view scheme) const {
  const std::string& specific = scheme == "https" ? https_proxy : http_proxy;
  if (!specific.empty()) return specific;
  return all_proxy;
}

ProxyConfig ProxyConfig::from_lookup(const Lookup& lookup) {
  ProxyConfig c;
  c.http_proxy = first_set(lookup, "http_proxy", "HTTP_PROXY");
  c.https_proxy = first_set(lookup, "https_proxy", "HTTPS_PROXY");
  c.all_proxy = first_set(lookup, "all_proxy", "ALL_PROXY");
  c.no_proxy = first_set(lookup, "no_proxy", "NO_PROXY");
  return c;
}

ProxyConfig ProxyConfig::from_environment() {
  return from_lookup([](const char* name) { return std::getenv(name); });
}

}  // namespace sorvanel::net
