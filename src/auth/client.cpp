#include "auth/client.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace sorvanel::auth {

DesktopClientError DesktopClientError::desktop_api_unavailable() {
  return {"desktop_api_unavailable", "Desktop sign-in is unavailable.", std::nullopt, false};
}

DesktopClientError DesktopClientError::invalid_response() {
  return {"invalid_response", "The server returned an invalid response.", std::nullopt, false};
}

DesktopClientError DesktopClientError::invalid_request() {
  return {"invalid_request", "The desktop request is invalid.", std::nullopt, false};
}

DesktopClientError DesktopClientError::request_timeout() {
  return {"request_timeout", "The server did not respond in time.", std::nullopt, true};
}

DesktopClientError DesktopClientError::network_unavailable() {
  return {"network_unavailable", "The server could not be reached.", std::nullopt, true};
}

namespace {

namespace strict = util::strict;

// A backend code counts only in this shape, whatever the envelope holds.
bool is_code_shaped(std::string_view code) {
  if (code.empty() || code.size() > 96) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

}  // namespace

std::optional<BackendErrorEnvelope> BackendErrorEnvelope::read(std::string_view body) {
  // Lenient by design: the backend may add anything to its error object
  // without costing the client the code.
  strict::Record error;
  error.fields = {strict::required("code", strict::text())};
  error.refuse_repeated_keys = false;
  strict::Record envelope;
  envelope.fields = {strict::required("error", strict::record(std::move(error)))};
  envelope.refuse_repeated_keys = false;
  const auto read = strict::read(body, strict::record(std::move(envelope)));
  if (!read) return std::nullopt;
  return BackendErrorEnvelope{BackendError{(*read)["error"]["code"].get<std::string>()}};
}

DesktopClientError DesktopClientError::from_status(std::uint16_t status, std::string_view body) {
  DesktopClientError e;
  if (status == 401) {
    e = {"invalid_credentials", "Desktop sign-in has expired.", status, false};
  } else if (status == 404) {
    e = {"not_found", "The requested item was not found.", status, false};
  } else if (status == 409) {
    e = {"conflict", "The request conflicts with current state.", status, false};
  } else if (status == 429) {
    e = {"rate_limited", "Too many requests. Try again later.", status, true};
  } else if (status >= 500 && status <= 599) {
    e = {"backend_unavailable", "The server is temporarily unavailable.", status, true};
  } else {
    e = {"request_failed", "The request could not be completed.", status, false};
  }
  if (const auto envelope = BackendErrorEnvelope::read(body)) {
    const std::string& code = envelope->error.code;
    if (is_code_shaped(code) &&
        std::find(ALLOWED_BACKEND_CODES.begin(), ALLOWED_BACKEND_CODES.end(), code) !=
            ALLOWED_BACKEND_CODES.end()) {
      e.code = code;
    }
  }
  return e;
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

namespace {

namespace urls = boost::urls;

// The request address: the path without its leading slashes, resolved as a
// relative reference against the base (RFC 3986). A path that would leave the
// base's origin ("evil.example:1/x" reads as a scheme) or carries a query or
// fragment is refused; "//host/x" loses its slashes first and so stays on
// the base host.
std::expected<urls::url, DesktopClientError> resolve_path(const urls::url& base,
                                                          std::string_view path) {
  const auto refused = std::unexpected(DesktopClientError::desktop_api_unavailable());
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto reference = urls::parse_uri_reference(path);
  if (!reference) return refused;
  urls::url resolved;
  if (!urls::resolve(base, *reference, resolved)) return refused;
  if (resolved.scheme() != base.scheme() || resolved.encoded_host() != base.encoded_host() ||
      resolved.port() != base.port() || resolved.has_userinfo()) {
    return refused;
  }
  if (resolved.has_query() || resolved.has_fragment()) return refused;
  return resolved;
}

DesktopClientError transport_error(const net::HttpError& error) {
  return error.kind == net::HttpErrorKind::Timeout ? DesktopClientError::request_timeout()
                                                   : DesktopClientError::network_unavailable();
}

}  // namespace

net::HttpClientOptions DesktopBackendClient::default_http_options() {
  net::HttpClientOptions o;
  o.connect_timeout = kConnectTimeout;
  o.total_timeout = kTotalTimeout;
  return o;
}

DesktopBackendClient::DesktopBackendClient(boost::urls::url base_url, net::HttpClient http,
                                           std::shared_ptr<const InstallationIdentity> identity,
                                           Clock clock)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      identity_(std::move(identity)),
      clock_(std::move(clock)) {}

std::expected<DesktopBackendClient, DesktopClientError> DesktopBackendClient::create(
    std::string_view base_url, std::shared_ptr<const InstallationIdentity> identity) {
  return create(base_url, std::move(identity), default_http_options(), util::UtcTime::now);
}

std::expected<DesktopBackendClient, DesktopClientError> DesktopBackendClient::create(
    std::string_view base_url, std::shared_ptr<const InstallationIdentity> identity,
    net::HttpClientOptions options, Clock clock) {
  auto base = validate_base_url(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  if (!identity || !clock) return std::unexpected(DesktopClientError::desktop_api_unavailable());
  // Sent once means once: a request resent on a fresh connection after a
  // reused one died would carry a used nonce and be refused as a replay.
  options.reuse_connections = false;
  auto http = net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(DesktopClientError::desktop_api_unavailable());
  return DesktopBackendClient(std::move(*base), std::move(*http), std::move(identity),
                              std::move(clock));
}

boost::asio::awaitable<std::expected<std::string, DesktopClientError>>
DesktopBackendClient::read_bounded(net::HttpResponse& response) {
  net::BodyLimits limits;
  limits.max_bytes = kMaxReplyBytes;
  limits.check_declared_length = true;
  auto body = co_await response.read_body(limits);
  if (body) co_return std::move(*body);
  // Too much is the server's fault, not the network's.
  if (body.error().kind == net::HttpErrorKind::TooLarge) {
    co_return std::unexpected(DesktopClientError::invalid_response());
  }
  co_return std::unexpected(transport_error(body.error()));
}

boost::asio::awaitable<std::expected<std::string, DesktopClientError>>
DesktopBackendClient::send_signed(std::string_view method, std::string_view path,
                                  std::string_view body,
                                  std::optional<std::string_view> installation,
                                  std::optional<std::string_view> bearer,
                                  std::uint16_t expected_status) const {
  // Everything the request needs of `this` is taken before the first
  // suspension.
  const net::HttpClient http = http_;
  auto url = resolve_path(base_url_, path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto headers = identity_->signed_headers(method, url->encoded_path(), body, installation);
  if (!headers) co_return std::unexpected(DesktopClientError::invalid_request());

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url->buffer());
  request.headers.push_back(net::HttpHeader{std::string(kTimestampHeader), headers->timestamp});
  request.headers.push_back(net::HttpHeader{std::string(kNonceHeader), headers->nonce});
  request.headers.push_back(net::HttpHeader{std::string(kSignatureHeader), headers->signature});
  if (headers->installation) {
    request.headers.push_back(
        net::HttpHeader{std::string(kInstallationHeader), *headers->installation});
  }
  if (bearer) {
    request.headers.push_back(net::HttpHeader{"Authorization", "Bearer " + std::string(*bearer)});
  }
  if (!body.empty()) {
    request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    request.body = std::string(body);
  }

  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return std::unexpected(transport_error(sent.error()));
  net::HttpResponse response = std::move(*sent);
  auto reply = co_await read_bounded(response);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // The status only now, so that an error reply too large to read is
  // invalid_response like any other.
  const int status = response.status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        DesktopClientError::from_status(static_cast<std::uint16_t>(status), *reply));
  }
  if (status != expected_status) co_return std::unexpected(DesktopClientError::invalid_response());
  co_return std::move(*reply);
}

namespace {

constexpr std::string_view kInstallationsPath = "/api/v1/desktop/installations";
constexpr std::string_view kPairingsPath = "/api/v1/desktop/pairings";
constexpr std::string_view kRefreshPath = "/api/v1/desktop/sessions/refresh";
constexpr std::string_view kCurrentSessionPath = "/api/v1/desktop/sessions/current";
constexpr std::string_view kEntitlementsPath = "/api/v1/desktop/entitlements";
constexpr std::size_t kMaxDisplayName = 120;

std::unexpected<DesktopClientError> refused_reply() {
  return std::unexpected(DesktopClientError::invalid_response());
}

// The id has passed validate_uuid, so it needs no escaping.
std::string pairing_path(std::string_view pairing_id, std::string_view action = {}) {
  std::string path = std::string(kPairingsPath) + "/" + std::string(pairing_id);
  if (!action.empty()) path += "/" + std::string(action);
  return path;
}

// Wipes a buffer that held a token when the operation ends, however it ends.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& s) : s_(s) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { platform::wipe_string(s_); }

 private:
  std::string& s_;
};

}  // namespace

boost::asio::awaitable<std::expected<RegisterResponse, DesktopClientError>>
DesktopBackendClient::register_installation(std::string_view display_name) const {
  if (!validate_text(display_name, kMaxDisplayName)) co_return refused_reply();
  const std::string public_key = identity_->public_key();
  RegisterRequest request;
  request.public_key = public_key;
  request.display_name = std::string(display_name);
  const auto body = request.to_json();
  if (!body) co_return std::unexpected(DesktopClientError::invalid_request());
  auto reply =
      co_await send_signed("POST", kInstallationsPath, *body, std::nullopt, std::nullopt, 200);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto registered = read_register_response(*reply, public_key);
  if (!registered) co_return refused_reply();
  co_return std::move(*registered);
}

boost::asio::awaitable<std::expected<PairingCreated, DesktopClientError>>
DesktopBackendClient::create_pairing(std::string_view installation_id) const {
  if (!validate_uuid(installation_id)) co_return refused_reply();
  const Clock clock = clock_;
  auto reply =
      co_await send_signed("POST", kPairingsPath, "{}", installation_id, std::nullopt, 201);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto created = read_pairing_created(*reply, clock());
  if (!created) co_return refused_reply();
  co_return std::move(*created);
}

boost::asio::awaitable<std::expected<PairingPolled, DesktopClientError>>
DesktopBackendClient::poll_pairing(std::string_view installation_id,
                                   std::string_view pairing_id) const {
  if (!validate_uuid(installation_id) || !validate_uuid(pairing_id)) co_return refused_reply();
  const std::string path = pairing_path(pairing_id);
  auto reply = co_await send_signed("GET", path, "", installation_id, std::nullopt, 200);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto polled = read_pairing_polled(*reply, pairing_id);
  if (!polled) co_return refused_reply();
  co_return std::move(*polled);
}

boost::asio::awaitable<std::expected<DesktopTokens, DesktopClientError>>
DesktopBackendClient::exchange_pairing(std::string_view installation_id,
                                       std::string_view pairing_id) const {
  if (!validate_uuid(installation_id) || !validate_uuid(pairing_id)) co_return refused_reply();
  const Clock clock = clock_;
  const std::string path = pairing_path(pairing_id, "exchange");
  auto reply = co_await send_signed("POST", path, "", installation_id, std::nullopt, 200);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const WipedOnExit wipe_reply(*reply);
  auto tokens = parse_tokens(*reply, clock());
  if (!tokens) co_return refused_reply();
  co_return std::move(*tokens);
}

boost::asio::awaitable<std::expected<void, DesktopClientError>>
DesktopBackendClient::cancel_pairing(std::string_view installation_id,
                                     std::string_view pairing_id) const {
  if (!validate_uuid(installation_id) || !validate_uuid(pairing_id)) co_return refused_reply();
  const std::string path = pairing_path(pairing_id);
  auto reply = co_await send_signed("DELETE", path, "", installation_id, std::nullopt, 204);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->empty()) co_return refused_reply();
  co_return std::expected<void, DesktopClientError>();
}

boost::asio::awaitable<std::expected<DesktopTokens, DesktopClientError>>
DesktopBackendClient::refresh_session(std::string_view installation_id,
                                      std::string_view refresh_token) const {
  if (!validate_uuid(installation_id) || !validate_secret(refresh_token)) {
    co_return refused_reply();
  }
  const Clock clock = clock_;
  RefreshRequest request;
  request.refresh_token = refresh_token;
  auto body = request.to_json();
  if (!body) co_return std::unexpected(DesktopClientError::invalid_request());
  const WipedOnExit wipe_body(*body);
  auto reply =
      co_await send_signed("POST", kRefreshPath, *body, installation_id, std::nullopt, 200);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const WipedOnExit wipe_reply(*reply);
  auto tokens = parse_tokens(*reply, clock());
  if (!tokens) co_return refused_reply();
  co_return std::move(*tokens);
}

boost::asio::awaitable<std::expected<void, DesktopClientError>> DesktopBackendClient::logout(
    std::string_view installation_id, std::string_view refresh_token) const {
  if (!validate_uuid(installation_id) || !validate_secret(refresh_token)) {
    co_return refused_reply();
  }
  RefreshRequest request;
  request.refresh_token = refresh_token;
  auto body = request.to_json();
  if (!body) co_return std::unexpected(DesktopClientError::invalid_request());
  const WipedOnExit wipe_body(*body);
  auto reply = co_await send_signed("DELETE", kCurrentSessionPath, *body, installation_id,
                                    std::nullopt, 204);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->empty()) co_return refused_reply();
  co_return std::expected<void, DesktopClientError>();
}

boost::asio::awaitable<std::expected<AccountEntitlement, DesktopClientError>>
DesktopBackendClient::entitlements(std::string_view installation_id,
                                   std::string_view access_token) const {
  if (!validate_uuid(installation_id) || !validate_secret(access_token)) {
    co_return refused_reply();
  }
  auto reply =
      co_await send_signed("GET", kEntitlementsPath, "", installation_id, access_token, 200);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto entitlement = read_entitlements(*reply);
  if (!entitlement) co_return refused_reply();
  co_return std::move(*entitlement);
}

}  // namespace sorvanel::auth
