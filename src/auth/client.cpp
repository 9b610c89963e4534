#include "auth/client.hpp"
#include "util/text.hpp"

#include <boost/url/parse.hpp>

namespace sorvanel::auth {

DesktopClientError DesktopClientError::desktop_api_unavailable() {
  return {"desktop_api_unavailable", "Desktop sign-in is unavailable.", std::nullopt, false};
}

DesktopClientError DesktopClientError::invalid_response() {
  return {"invalid_response", "The server returned an invalid response.", std::nullopt, false};
}

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name whose last label is a number is an IPv4 address to URL parsers
// (shorthand such as "127.1" or "0x7f.1"); only the canonical dotted form is
// supported here, so such names are refused rather than treated as names.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (all_of(last, is_digit)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && all_of(last.substr(2), is_hex);
}

// Dot segments ("." and ".." in any percent-encoded spelling) collapse, so a
// path made only of them is the root, as URL parsers read it.
bool is_root_path(std::string_view path) {
  if (path.empty() || path == "/") return true;
  if (!path.starts_with('/')) return false;
  std::size_t i = 1;
  while (i <= path.size()) {
    const auto next = path.find('/', i);
    const std::string_view seg =
        path.substr(i, next == std::string_view::npos ? path.size() - i : next - i);
    const std::string s = util::ascii_lower(seg);
    if (s != "." && s != ".." && s != "%2e" && s != ".%2e" && s != "%2e." && s != "%2e%2e") {
      return false;
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return true;
}

}  // namespace

std::expected<boost::urls::url, DesktopClientError> validate_base_url(std::string_view text) {
  const auto refused = std::unexpected(DesktopClientError::desktop_api_unavailable());
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return refused;
  const boost::urls::url_view& u = *parsed;

  const std::string scheme = util::ascii_lower(u.scheme());
  if (scheme != "https" && scheme != "http") return refused;
  if (!u.has_authority()) return refused;
  // An empty user information ("https://@host") is no user and no password.
  if (!u.encoded_user().empty() || !u.encoded_password().empty()) return refused;
  if (u.has_query() || u.has_fragment()) return refused;
  if (!is_root_path(u.encoded_path())) return refused;

  std::string host;
  bool loopback = false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = u.host_ipv4_address().to_bytes();
      loopback = bytes[0] == 127;
      host = u.host_ipv4_address().to_string();
      break;
    }
    case boost::urls::host_type::ipv6:
      loopback = u.host_ipv6_address().is_loopback();
      host = "[" + u.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name: {
      const std::string_view encoded = u.encoded_host();
      if (encoded.empty() || encoded.find('%') != std::string_view::npos) return refused;
      if (ends_in_number(encoded)) return refused;
      host = util::ascii_lower(encoded);
      loopback = host == "localhost";
      break;
    }
    default:
      return refused;
  }
  if (scheme == "http" && !loopback) return refused;

  std::string port;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    std::size_t start = digits.find_first_not_of('0');
    const std::string_view significant =
        start == std::string_view::npos ? std::string_view("0") : digits.substr(start);
    if (significant.size() > 5) return refused;
    const unsigned long value = std::stoul(std::string(significant));
    if (value > 65535) return refused;
    const bool is_default =
        (scheme == "https" && value == 443) || (scheme == "http" && value == 80);
    if (!is_default) port = std::to_string(value);
  }

  std::string canonical = scheme + "://" + host;
  if (!port.empty()) canonical += ":" + port;
  canonical += "/";
  const auto result = boost::urls::parse_absolute_uri(canonical);
  if (!result) return refused;
  return boost::urls::url(*result);
}

}  // namespace sorvanel::auth
