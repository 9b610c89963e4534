/*
 * Talks to the device sign-in function over HTTP and turns its replies into typed results. The
 * factory checks and normalises the address, then stores it with a trailing slash beside an HTTP
 * client. Each operation puts its arguments into a JSON body, a header or the path and hands them
 * to one shared request routine, which joins the path to the base, sends, refuses redirects, reads
 * a size-limited body and maps failing statuses to errors. A strict reader then checks the body of
 * a successful reply. Failures travel back as AuthResult values, so each step returns early on the
 * first one.
 */
#include "device_auth/api.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <utility>

#include "net/error_reply.hpp"
#include "net/local_host.hpp"
#include "net/url_path.hpp"
#include "util/diag.hpp"
#include "util/json_strict.hpp"

namespace sorvanel::device_auth {

namespace {

namespace urls = boost::urls;

constexpr std::string_view kScope = "device-auth-http";

// Used for log lines only: 404 becomes "404 Not Found", and a code for which reason_phrase gives
// nothing, say 599, becomes "599 Unknown".
std::string status_text(int status) {
  std::string_view reason = net::reason_phrase(status);
  if (reason.empty()) reason = "Unknown";
  return std::to_string(status) + " " + std::string(reason);
}

AuthError too_large() {
  return AuthError::stable("response_too_large", "Edge response is too large");
}
AuthError invalid_response() {
  return AuthError::stable("invalid_response", "Edge response is invalid");
}

// An error reply, its code and message falling back to this client's own.
AuthError error_from_reply(int status, std::string_view body) {
  auto reply = net::read_error_reply(body, {"edge_error", "Edge request failed"});
  return AuthError::http(static_cast<std::uint16_t>(status), reply.code, reply.message);
}

// Drops the strict reader's own error, so callers see the single code invalid_response whatever
// was wrong with the body.
template <typename T>
AuthResult<T> read_reply(std::expected<T, util::strict::Error> read) {
  if (!read) return std::unexpected(invalid_response());
  return std::move(*read);
}

// For replies with no fixed record type. Text that the strict reader refuses still ends as
// invalid_response.
AuthResult<util::json> read_any(std::string_view body) {
  return read_reply(util::strict::read(body, util::strict::any()));
}

// The relative path under the base, joined by hand (see net::join_path).
AuthResult<std::string> resolve(std::string_view base, std::string_view path) {
  // A path that cannot be joined is reported as a configuration error and not a network one, since
  // nothing has been sent yet.
  auto joined = net::join_path(base, path);
  if (!joined) return std::unexpected(AuthError::config(joined.error()));
  return std::move(*joined);
}

}  // namespace

// The id comes from outside and must pass path_segment before it may stand in a path; the action
// is appended unchanged, so pass only fixed words. An id that yields the segment c1 gives
// "challenges/c1/status". There is no leading slash, because the result is joined under the base.
AuthResult<std::string> challenge_path(std::string_view challenge_id, std::string_view action) {
  auto segment = net::path_segment(challenge_id);
  if (!segment) {
    return std::unexpected(AuthError::config("challenge id cannot be used in a request path"));
  }
  return "challenges/" + *segment + "/" + std::string(action);
}

net::HttpClientOptions EdgeApi::default_client_options() {
  net::HttpClientOptions o;
  o.connect_timeout = kConnectTimeout;
  o.total_timeout = kTotalTimeout;
  return o;
}

AuthResult<std::shared_ptr<EdgeApi>> EdgeApi::create_client(std::string_view address) {
  return create_client(address, default_client_options());
}

AuthResult<std::shared_ptr<EdgeApi>> EdgeApi::create_client(std::string_view address,
                                                            net::HttpClientOptions options) {
  const auto parsed = urls::parse_uri(address);
  if (!parsed) {
    return std::unexpected(
        AuthError::config("invalid functions address: " + parsed.error().message()));
  }
  // The parse result is only a view into the caller's text; this copy owns its buffer, so it can
  // be normalised and extended below.
  urls::url u(*parsed);
  // Scheme and host compare without regard to case, as browsers read them.
  u.normalize_scheme();
  u.normalize_authority();

  // A plain comparison is enough here because the scheme has already been lower-cased.
  const bool https = u.scheme() == "https";
  // "http://" or "http://:8080/fn" names no host at all: the address is
  // unusable, not merely insecure.
  if ((https || u.scheme() == "http") && u.has_authority() && u.encoded_host().empty()) {
    return std::unexpected(AuthError::config("invalid functions address: no host"));
  }
  // Plain http only to this machine, named exactly as localhost, 127.0.0.1
  // or [::1]; other loopback spellings (127.0.0.2, 127.1) are refused.
  const bool local_http = u.scheme() == "http" && u.has_authority() &&
                          net::is_local_host(u, net::LocalHosts::usual_names);
  if (!https && !local_http) {
    return std::unexpected(AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS"));
  }
  // Only https can get this far without an authority, as in "https:/fn", because the local http
  // case already requires one.
  if (!u.has_authority()) {
    return std::unexpected(AuthError::config("invalid functions address: no host"));
  }
  // The address names the function itself; requests go under it.
  if (u.encoded_path().empty()) {
    u.set_path_absolute(true);
  } else if (!u.encoded_path().ends_with('/')) {
    // The path is copied into a new string first, because encoded_path is a view into the very
    // buffer that the setter rewrites.
    u.set_encoded_path(std::string(u.encoded_path()) + "/");
  }

  auto client = net::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(AuthError::config(client.error()));
  return std::shared_ptr<EdgeApi>(new EdgeApi(std::string(u.buffer()), std::move(*client)));
}

// The parameters are taken by value so that they live in the coroutine frame across its
// suspensions; references or views could dangle by then.
rt::Task<AuthResult<std::string>> EdgeApi::call(std::string method, std::string path,
                                                std::vector<net::HttpHeader> headers,
                                                std::optional<util::json> body) const {
  // Taken before the first suspension: the request needs nothing of `this`
  // afterwards.
  const net::HttpClient client = client_;
  auto url = resolve(base_, path);
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Only the method and the relative path are logged here. Headers and body stay out because they
  // carry poll secrets, tokens and refresh credentials.
  util::diag(kScope, "request method=" + method + " path=" + path);

  net::HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.headers = std::move(headers);
  // Without a body, as in the status poll, no Content-Type is sent either.
  if (body) {
    request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    request.body = util::to_json_text(*body);
  }

  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    // A caller that gave up abandons the request; that is no network failure.
    if (sent.error().kind != net::HttpErrorKind::Cancelled) {
      util::diag(kScope, "network failure path=" + path + " error=" + sent.error().message);
    }
    co_return std::unexpected(AuthError::network(sent.error()));
  }
  net::HttpResponse response = std::move(*sent);
  const int status = response.status();
  // Any 3xx, 304 included, ends the call here, before the status is logged or the body is read.
  if (status >= 300 && status <= 399) {
    co_return std::unexpected(
        AuthError::stable("redirect_rejected", "Edge redirects are not allowed"));
  }
  util::diag(kScope, "response path=" + path + " status=" + status_text(status));

  // The limit is set before success and failure are told apart, so an oversized error page is cut
  // off just like an oversized good reply.
  net::BodyLimits limits;
  limits.max_bytes = net::kMaxBodyBytes;
  limits.check_declared_length = true;
  auto bytes = co_await response.read_body(limits);
  if (!bytes) {
    if (bytes.error().kind == net::HttpErrorKind::TooLarge) co_return std::unexpected(too_large());
    co_return std::unexpected(AuthError::network(bytes.error()));
  }
  // Only 2xx counts as success. With 3xx already handled, what falls through is below 200 or from
  // 400 up, and its body is read for an error code and message.
  if (status >= 200 && status <= 299) co_return std::move(*bytes);
  co_return std::unexpected(error_from_reply(status, *bytes));
}

// The parameters are views, copied into the body before the first co_await and not used after it.
// The caller's strings must stay alive until the coroutine has run that far.
rt::Task<AuthResult<CreateResponse>> EdgeApi::create(std::string_view installation_id,
                                                     std::string_view device_name,
                                                     std::string_view platform,
                                                     std::optional<std::string_view> app_version) {
  // util::json keeps its keys sorted, which is the order the function expects.
  util::json body = util::json::object();
  // Without a version the key is left out, not sent as null.
  if (app_version) body["app_version"] = std::string(*app_version);
  body["device_name"] = std::string(device_name);
  body["installation_id"] = std::string(installation_id);
  body["platform"] = std::string(platform);
  std::vector<net::HttpHeader> headers;
  auto reply = co_await call("POST", "challenges", std::move(headers), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_create_response(*reply));
}

rt::Task<AuthResult<StatusResponse>> EdgeApi::status(std::string_view challenge_id,
                                                     std::string_view poll_secret) {
  auto path = challenge_path(challenge_id, "status");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::vector<net::HttpHeader> headers;
  // The poll secret goes in a header and not in the URL, which keeps it out of the path that gets
  // logged.
  headers.push_back(net::HttpHeader{"X-Poll-Secret", std::string(poll_secret)});
  std::optional<util::json> no_body;
  auto reply = co_await call("GET", std::move(*path), std::move(headers), std::move(no_body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_status_response(*reply));
}

// Here the poll secret travels in the body, unlike in the status poll. The idempotency key is sent
// as the caller gave it; nothing in this method creates one or retries.
rt::Task<AuthResult<util::json>> EdgeApi::cancel(std::string_view challenge_id,
                                                 std::string_view poll_secret,
                                                 std::string_view idempotency_key) {
  auto path = challenge_path(challenge_id, "cancel");
  if (!path) co_return std::unexpected(std::move(path.error()));
  util::json body = util::json::object();
  body["idempotency_key"] = std::string(idempotency_key);
  body["poll_secret"] = std::string(poll_secret);
  std::vector<net::HttpHeader> headers;
  auto reply = co_await call("POST", std::move(*path), std::move(headers), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_any(*reply);
}

rt::Task<AuthResult<TokenResponse>> EdgeApi::exchange(std::string_view challenge_id,
                                                      std::string_view exchange_token,
                                                      std::string_view idempotency_key) {
  util::json body = util::json::object();
  // The id goes into the body as a JSON string, so it needs no path_segment check, unlike in
  // status and cancel.
  body["challenge_id"] = std::string(challenge_id);
  body["exchange_token"] = std::string(exchange_token);
  body["idempotency_key"] = std::string(idempotency_key);
  std::vector<net::HttpHeader> headers;
  auto reply = co_await call("POST", "exchange", std::move(headers), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_token_response(*reply));
}

// Both values are copied out of the record before the first co_await, so the record may change or
// go away once the request is under way. The record itself is not updated: the new tokens are only
// returned.
rt::Task<AuthResult<TokenResponse>> EdgeApi::refresh(const CredentialRecord& record,
                                                     std::string_view idempotency_key) {
  util::json body = util::json::object();
  body["device_id"] = record.device_id;
  body["idempotency_key"] = std::string(idempotency_key);
  body["refresh_credential"] = record.refresh_credential;
  std::vector<net::HttpHeader> headers;
  auto reply = co_await call("POST", "refresh", std::move(headers), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_token_response(*reply));
}

// The access token identifies the caller through the Authorization header, and the body holds just
// the idempotency key. Success means a 2xx reply with acceptable JSON; clearing stored credentials
// is not done here.
rt::Task<AuthResult<util::json>> EdgeApi::logout(std::string_view access_token,
                                                 std::string_view idempotency_key) {
  util::json body = util::json::object();
  body["idempotency_key"] = std::string(idempotency_key);
  std::vector<net::HttpHeader> headers;
  headers.push_back(net::HttpHeader{"Authorization", "Bearer " + std::string(access_token)});
  auto reply = co_await call("POST", "logout", std::move(headers), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_any(*reply);
}

}  // namespace sorvanel::device_auth
