#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "auth/installation.hpp"
#include "auth/records.hpp"
#include "net/http_client.hpp"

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
  // "invalid_request": signing refused the request, or its body cannot be
  // written; nothing was sent.
  static DesktopClientError invalid_request();
  // "request_timeout": a time limit ran out before or while reading the reply.
  static DesktopClientError request_timeout();
  // "network_unavailable": any other failure to send or to read the reply.
  static DesktopClientError network_unavailable();

  // The error of a reply whose status is outside 200-299: code, message and
  // retryable from the status, the code replaced by the body's backend code
  // when that is one of ALLOWED_BACKEND_CODES. The body is never quoted.
  static DesktopClientError from_status(std::uint16_t status, std::string_view body);

  bool operator==(const DesktopClientError&) const = default;
};

// The backend codes that may stand in an error's code.
inline constexpr std::array<std::string_view, 11> ALLOWED_BACKEND_CODES = {
    "rate_limited",           "lease_closed",           "lease_expired",
    "stale_sequence",         "lease_conflict",         "entitlement_in_use",
    "soniox_unavailable",     "pairing_rate_limited",   "forbidden_entitlement",
    "pairing_code_collision", "temp_key_already_issued"};

// The error body of a failed reply, {"error":{"code":...}}, read leniently:
// other keys at either level are ignored.
struct BackendError {
  std::string code;
};

struct BackendErrorEnvelope {
  BackendError error;

  // None when the body is not such an object.
  static std::optional<BackendErrorEnvelope> read(std::string_view body);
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

// The one HTTP client of desktop sign-in. Every request is signed with the
// installation identity, sent once within a total limit that covers the
// reply body, never redirected, and its body is read up to 65,536 bytes.
// Nothing changes after construction: copies share the connection pool, and
// any number of requests may run at once from any thread.
class DesktopBackendClient {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kTotalTimeout{10000};
  static constexpr std::size_t kMaxReplyBytes = 65536;

  // The two limits above; trust and proxies from the environment.
  static net::HttpClientOptions default_http_options();

  // `create` stands for the constructor: the base address must pass
  // validate_base_url (its error is returned unchanged); a client that
  // cannot be built is desktop_api_unavailable.
  static std::expected<DesktopBackendClient, DesktopClientError> create(
      std::string_view base_url, std::shared_ptr<const InstallationIdentity> identity);
  // The same with the HTTP settings and the UTC clock given (tests shorten
  // the limits, trust their own authority and move the clock).
  static std::expected<DesktopBackendClient, DesktopClientError> create(
      std::string_view base_url, std::shared_ptr<const InstallationIdentity> identity,
      net::HttpClientOptions options, Clock clock);

  const boost::urls::url& base_url() const { return base_url_; }
  const InstallationIdentity& identity() const { return *identity_; }
  // "Now" for the checks made on replies.
  util::UtcTime now() const { return clock_(); }

  // Sends one signed request and gives the body of a reply whose status is
  // `expected_status`. The path is resolved against the base address with
  // its leading slashes removed and must stay on the base's origin without a
  // query or fragment; the path signed is the path on the request line.
  // Headers, in order: the timestamp, nonce and signature, the installation
  // id when given, "Authorization: Bearer <token>" when a token is given, and
  // "Content-Type: application/json" only with a non-empty body.
  //
  // The texts are borrowed until the operation completes.
  boost::asio::awaitable<std::expected<std::string, DesktopClientError>> send_signed(
      std::string_view method, std::string_view path, std::string_view body,
      std::optional<std::string_view> installation, std::optional<std::string_view> bearer,
      std::uint16_t expected_status) const;

  // The eight endpoints. Each checks what it sends first (ids and tokens came
  // from the backend earlier, so a refusal is invalid_response and nothing is
  // sent), then reads the reply by its record's rules (records.hpp); a reply
  // that breaks one is invalid_response. Transport, size, status and signing
  // errors are those of send_signed. The installation id goes in
  // "X-Sorvanel-Installation" on all but registration; only entitlements
  // sends a bearer token. The texts are borrowed until the operation
  // completes, and the client must outlive it.

  // POST installations {"publicKey","displayName"}, 200. The name must pass
  // validate_text with 120 bytes and is sent as given.
  boost::asio::awaitable<std::expected<RegisterResponse, DesktopClientError>> register_installation(
      std::string_view display_name) const;
  // POST pairings "{}", 201.
  boost::asio::awaitable<std::expected<PairingCreated, DesktopClientError>> create_pairing(
      std::string_view installation_id) const;
  // GET pairings/{id}, 200.
  boost::asio::awaitable<std::expected<PairingPolled, DesktopClientError>> poll_pairing(
      std::string_view installation_id, std::string_view pairing_id) const;
  // POST pairings/{id}/exchange without a body, 200.
  boost::asio::awaitable<std::expected<DesktopTokens, DesktopClientError>> exchange_pairing(
      std::string_view installation_id, std::string_view pairing_id) const;
  // DELETE pairings/{id}, 204 with an empty body.
  boost::asio::awaitable<std::expected<void, DesktopClientError>> cancel_pairing(
      std::string_view installation_id, std::string_view pairing_id) const;
  // POST sessions/refresh {"refreshToken"}, 200.
  boost::asio::awaitable<std::expected<DesktopTokens, DesktopClientError>> refresh_session(
      std::string_view installation_id, std::string_view refresh_token) const;
  // DELETE sessions/current {"refreshToken"}, 204 with an empty body; the
  // refresh token in the body is the only proof of the session.
  boost::asio::awaitable<std::expected<void, DesktopClientError>> logout(
      std::string_view installation_id, std::string_view refresh_token) const;
  // GET entitlements with "Authorization: Bearer <access token>", 200.
  boost::asio::awaitable<std::expected<AccountEntitlement, DesktopClientError>> entitlements(
      std::string_view installation_id, std::string_view access_token) const;

  // The reply body, at most kMaxReplyBytes: a declared Content-Length above
  // that is refused unread, a longer body is cut off as soon as it passes;
  // both are invalid_response. A read failure is request_timeout or
  // network_unavailable.
  static boost::asio::awaitable<std::expected<std::string, DesktopClientError>> read_bounded(
      net::HttpResponse& response);

 private:
  DesktopBackendClient(boost::urls::url base_url, net::HttpClient http,
                       std::shared_ptr<const InstallationIdentity> identity, Clock clock);

  boost::urls::url base_url_;
  net::HttpClient http_;
  std::shared_ptr<const InstallationIdentity> identity_;
  Clock clock_;
};

}  // namespace sorvanel::auth
