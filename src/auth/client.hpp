#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace sorvanel::auth {

// The error of the signed backend client and of the checks made on what the
// backend returns: a stable code, a fixed message for the user, the HTTP
// status when the error comes from a reply status, and whether a retry may
// help.
struct DesktopClientError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  bool retryable = false;

  // "desktop_api_unavailable": the base address is refused or the client
  // cannot be built.
  static DesktopClientError desktop_api_unavailable();
  // "invalid_response": the backend returned something this side refuses.
  static DesktopClientError invalid_response();

  bool operator==(const DesktopClientError&) const = default;
};

// Accepts the backend base address only as an origin: an absolute URL with a
// host, no user name or password, no query or fragment (not even empty ones),
// path exactly "/" (an empty path counts as "/"), scheme https, or http when
// the host is loopback: localhost (any ASCII case), an IPv4 address whose
// first number is 127, or [::1]. Scheme and host compare without regard to
// ASCII case. Returns the address in canonical form (lower-case scheme and
// host, default port dropped, path "/").
//
// Parsing follows RFC 3986; forms that only browsers' URL parsing accepts are
// refused: no slashes after the scheme, IPv4 shorthand ("127.1", hex, octal,
// a trailing dot), non-ASCII or percent-encoded host names.
std::expected<boost::urls::url, DesktopClientError> validate_base_url(std::string_view text);

}  // namespace sorvanel::auth
