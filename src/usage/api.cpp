#include "usage/api.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <utility>

#include "net/error_reply.hpp"
#include "net/local_host.hpp"
#include "net/url_path.hpp"
#include "util/json.hpp"

namespace sorvanel::usage {

namespace {

namespace urls = boost::urls;

constexpr std::string_view kFunctionSuffix = "/device-auth";

UsageError too_large() {
  return UsageError::stable("invalid_response", "Usage service response is too large");
}

UsageError invalid_response() {
  return UsageError::stable("invalid_response", "Usage service returned an invalid response");
}

// An error reply, its code and message falling back to this client's own.
UsageError error_from_reply(int status, std::string_view body) {
  auto reply = net::read_error_reply(body, {"usage_unavailable", "Usage service rejected request"});
  return UsageError::http(static_cast<std::uint16_t>(status), reply.code, reply.message);
}

// The reader's own description of a fault is dropped.
template <typename T>
UsageResult<T> read_reply(std::expected<T, util::strict::Error> read) {
  if (!read) return std::unexpected(invalid_response());
  return std::move(*read);
}

}  // namespace

net::HttpClientOptions EdgeUsageApi::default_client_options() {
  net::HttpClientOptions o;
  o.total_timeout = kTotalTimeout;
  return o;
}

UsageResult<std::shared_ptr<EdgeUsageApi>> EdgeUsageApi::create_client(std::string_view address) {
  return create_client(address, default_client_options());
}

UsageResult<std::shared_ptr<EdgeUsageApi>> EdgeUsageApi::create_client(
    std::string_view address, net::HttpClientOptions options) {
  std::string derived(address);
  while (derived.ends_with('/')) derived.pop_back();
  if (derived.ends_with(kFunctionSuffix)) derived.resize(derived.size() - kFunctionSuffix.size());
  derived += "/usage/";

  const auto parsed = urls::parse_uri(derived);
  if (!parsed) {
    return std::unexpected(
        UsageError::config("invalid usage address: " + parsed.error().message()));
  }
  urls::url u(*parsed);
  // Scheme and host compare without regard to case, as browsers read them.
  u.normalize_scheme();
  u.normalize_authority();

  const bool https = u.scheme() == "https";
  // "https://" or "http://:8080/fn" names no host at all: the address is
  // unusable, not merely insecure.
  if ((https || u.scheme() == "http") && (!u.has_authority() || u.encoded_host().empty())) {
    return std::unexpected(UsageError::config("invalid usage address: no host"));
  }
  // Plain transport only to this machine named exactly as 127.0.0.1 or
  // localhost; the IPv6 loopback and every other spelling are refused.
  if (!https && !(u.has_authority() && net::is_local_host(u, net::LocalHosts::usual_ipv4_names))) {
    return std::unexpected(
        UsageError::stable("invalid_configuration", "Usage endpoint must use HTTPS"));
  }
  // A query or fragment in the configured address would swallow the
  // appended "/usage/", and the requests would leave the usage function.
  if (u.has_query() || u.has_fragment()) {
    return std::unexpected(
        UsageError::config("invalid usage address: a query or fragment is not allowed"));
  }

  auto client = net::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(UsageError::config(client.error()));
  return std::shared_ptr<EdgeUsageApi>(
      new EdgeUsageApi(std::string(u.buffer()), std::move(*client)));
}

rt::Task<UsageResult<std::string>> EdgeUsageApi::send(std::string method, std::string path,
                                                      std::string token,
                                                      std::optional<std::string> body) const {
  // Taken before the first suspension: the request needs nothing of `this`
  // afterwards.
  const net::HttpClient client = client_;
  auto url = net::join_path(base_, path);
  if (!url) co_return std::unexpected(UsageError::config(url.error()));

  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  // A token that cannot be a header value is refused by the client before
  // anything is sent, without the value in its description.
  request.headers.push_back(net::HttpHeader{"Authorization", "Bearer " + token});
  request.headers.push_back(net::HttpHeader{"accept", "application/json"});
  if (body) {
    request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    request.body = std::move(*body);
  }

  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(UsageError::network(sent.error()));
  net::HttpResponse response = std::move(*sent);

  // The size comes before the status: an oversized error reply is too large,
  // not rejected.
  net::BodyLimits limits;
  limits.max_bytes = net::kMaxBodyBytes;
  limits.check_declared_length = true;
  auto bytes = co_await response.read_body(limits);
  if (!bytes) {
    if (bytes.error().kind == net::HttpErrorKind::TooLarge) co_return std::unexpected(too_large());
    co_return std::unexpected(UsageError::network(bytes.error()));
  }
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(*bytes);
  // Every other status, 3xx included: redirects are never followed.
  co_return std::unexpected(error_from_reply(status, *bytes));
}

rt::Task<UsageResult<PrepareResponse>> EdgeUsageApi::prepare(std::string token,
                                                             std::string client_instance_id,
                                                             std::string idempotency_key) {
  // util::json keeps its keys sorted, which is the order the function expects.
  util::json body = util::json::object();
  body["client_instance_id"] = std::move(client_instance_id);
  body["client_type"] = "desktop";
  body["idempotency_key"] = std::move(idempotency_key);
  std::optional<std::string> text = util::to_json_text(body);
  auto reply = co_await send("POST", "leases", std::move(token), std::move(text));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_prepare_response(*reply));
}

rt::Task<UsageResult<OperationResponse>> EdgeUsageApi::operation(std::string token,
                                                                 std::string lease_id,
                                                                 std::string operation,
                                                                 std::string idempotency_key) {
  // ".." would take the request, and its bearer token, to "/usage/<operation>".
  auto segment = net::path_segment(lease_id);
  if (!segment) {
    co_return std::unexpected(UsageError::config("lease id cannot be used in a request path"));
  }
  util::json body = util::json::object();
  body["idempotency_key"] = std::move(idempotency_key);
  std::optional<std::string> text = util::to_json_text(body);
  auto reply = co_await send("POST", "leases/" + *segment + "/" + operation, std::move(token),
                             std::move(text));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_operation_response(*reply));
}

rt::Task<UsageResult<UsageSummary>> EdgeUsageApi::summary(std::string token) {
  std::optional<std::string> no_body;
  auto reply = co_await send("GET", "summary", std::move(token), std::move(no_body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(read_usage_summary(*reply));
}

}  // namespace sorvanel::usage
