#pragma once
// The port through which the device-authorization manager reaches the hosted
// device-authorization function. The manager only ever sees this interface,
// so its tests drive it with an in-process fake.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_auth/types.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace sorvanel::device_auth {

template <typename T>
using AuthResult = std::expected<T, AuthError>;

class EdgeAuthApi {
 public:
  virtual ~EdgeAuthApi() = default;

  // The texts are borrowed: the caller keeps them alive until the operation
  // completes (the manager awaits every call where it makes it).
  virtual rt::Task<AuthResult<CreateResponse>> create(
      std::string_view installation_id, std::string_view device_name, std::string_view platform,
      std::optional<std::string_view> app_version) = 0;
  virtual rt::Task<AuthResult<StatusResponse>> status(std::string_view challenge_id,
                                                      std::string_view poll_secret) = 0;
  // The reply value of cancel and logout is returned but not used by callers.
  virtual rt::Task<AuthResult<util::json>> cancel(std::string_view challenge_id,
                                                  std::string_view poll_secret,
                                                  std::string_view idempotency_key) = 0;
  virtual rt::Task<AuthResult<TokenResponse>> exchange(std::string_view challenge_id,
                                                       std::string_view exchange_token,
                                                       std::string_view idempotency_key) = 0;
  virtual rt::Task<AuthResult<TokenResponse>> refresh(const CredentialRecord& record,
                                                      std::string_view idempotency_key) = 0;
  virtual rt::Task<AuthResult<util::json>> logout(std::string_view access_token,
                                                  std::string_view idempotency_key) = 0;
};

// The client of the hosted device-authorization function over HTTPS (plain
// HTTP only to this machine). Nothing in it changes after construction, so
// any number of operations may run at once from any thread; they share one
// HTTP client and its connection pool.
//
// Every request writes "[sorvanel:device-auth-http]" lines to standard error
// (request, response, network failure) naming the method, the path relative
// to the function and the status; never a poll secret, a token or a body.
class EdgeApi final : public EdgeAuthApi {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kTotalTimeout{15000};

  // The HTTP client settings of production: the two limits above, trust and
  // proxies from the environment.
  static net::HttpClientOptions default_client_options();

  // `address` names the function itself (".../functions/v1/device-auth");
  // requests go under it with "/" appended. Fails with "invalid_configuration"
  // when it does not parse or the client cannot be built, "invalid_edge_url"
  // when it is neither https nor http to localhost, 127.0.0.1 or [::1].
  static AuthResult<std::shared_ptr<EdgeApi>> create_client(std::string_view address);
  // The same with the HTTP client's settings given (tests shorten the limits
  // and trust their own authority).
  static AuthResult<std::shared_ptr<EdgeApi>> create_client(std::string_view address,
                                                            net::HttpClientOptions options);

  // The absolute base address; its path ends in "/".
  const std::string& base() const { return base_; }
  const net::HttpClientOptions& client_options() const { return client_.options(); }

  rt::Task<AuthResult<CreateResponse>> create(std::string_view installation_id,
                                              std::string_view device_name,
                                              std::string_view platform,
                                              std::optional<std::string_view> app_version) override;
  rt::Task<AuthResult<StatusResponse>> status(std::string_view challenge_id,
                                              std::string_view poll_secret) override;
  rt::Task<AuthResult<util::json>> cancel(std::string_view challenge_id,
                                          std::string_view poll_secret,
                                          std::string_view idempotency_key) override;
  rt::Task<AuthResult<TokenResponse>> exchange(std::string_view challenge_id,
                                               std::string_view exchange_token,
                                               std::string_view idempotency_key) override;
  rt::Task<AuthResult<TokenResponse>> refresh(const CredentialRecord& record,
                                              std::string_view idempotency_key) override;
  rt::Task<AuthResult<util::json>> logout(std::string_view access_token,
                                          std::string_view idempotency_key) override;

 private:
  EdgeApi(std::string base, net::HttpClient client)
      : base_(std::move(base)), client_(std::move(client)) {}

  // One request: method ("GET" or "POST"), path relative to the base (already
  // encoded), extra headers in order, an optional JSON body. Gives the body
  // of a 2xx reply, or the error every other outcome maps to; the caller
  // reads the body as its reply record.
  rt::Task<AuthResult<std::string>> call(std::string method, std::string path,
                                         std::vector<net::HttpHeader> headers,
                                         std::optional<util::json> body) const;

  std::string base_;  // absolute, already checked, path ending in "/"
  net::HttpClient client_;
};

// The relative path of a challenge operation ("challenges/<id>/<action>"),
// the id percent-encoded so that it stays one segment and cannot steer the
// request elsewhere. An empty id, "." or ".." is refused with
// "invalid_configuration".
AuthResult<std::string> challenge_path(std::string_view challenge_id, std::string_view action);

}  // namespace sorvanel::device_auth
