#pragma once

// The port through which the usage manager reaches the hosted usage function,
// and its one implementation over HTTPS. The manager only ever sees the port,
// so its tests drive it with an in-process fake.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "usage/types.hpp"

namespace sorvanel::usage {

class UsageApi {
 public:
  virtual ~UsageApi() = default;

  // `token` is the device access token, sent as bearer credential. The texts
  // are taken by value, so a caller may drop the pending operation (or its
  // own strings) at any point.
  virtual rt::Task<UsageResult<PrepareResponse>> prepare(std::string token,
                                                         std::string client_instance_id,
                                                         std::string idempotency_key) = 0;
  // `operation` is "activate", "heartbeat" or "stop".
  virtual rt::Task<UsageResult<OperationResponse>> operation(std::string token,
                                                             std::string lease_id,
                                                             std::string operation,
                                                             std::string idempotency_key) = 0;
  virtual rt::Task<UsageResult<UsageSummary>> summary(std::string token) = 0;
};

// The client of the hosted usage function. Nothing in it changes after
// construction, so any number of operations may run at once from any thread;
// they share one HTTP client and its connection pool. One attempt per
// request, no retry, no diagnostic output; the token appears in no error.
class EdgeUsageApi final : public UsageApi {
 public:
  // From the start of connecting until the reply body has been read.
  static constexpr std::chrono::milliseconds kTotalTimeout{5000};

  // The HTTP client settings of production: the total limit above, no connect
  // limit of its own, trust and proxies from the environment.
  static net::HttpClientOptions default_client_options();

  // `address` is the hosted-functions address as configured, normally naming
  // the device-authorization function (".../functions/v1/device-auth"). The
  // base is derived from it: trailing "/" removed, one "/device-auth" suffix
  // removed, "/usage/" appended. Fails with "invalid_configuration": the
  // parser's description when the base does not parse, "Usage endpoint must
  // use HTTPS" when it is neither https nor on the host 127.0.0.1 or
  // localhost (any scheme there), the client's description when the HTTP
  // client cannot be built.
  static UsageResult<std::shared_ptr<EdgeUsageApi>> create_client(std::string_view address);
  // The same with the HTTP client's settings given (tests shorten the limit
  // and trust their own authority).
  static UsageResult<std::shared_ptr<EdgeUsageApi>> create_client(std::string_view address,
                                                                  net::HttpClientOptions options);

  // The absolute base address; its path ends in "/usage/".
  const std::string& base() const { return base_; }
  const net::HttpClientOptions& client_options() const { return client_.options(); }

  rt::Task<UsageResult<PrepareResponse>> prepare(std::string token, std::string client_instance_id,
                                                 std::string idempotency_key) override;
  rt::Task<UsageResult<OperationResponse>> operation(std::string token, std::string lease_id,
                                                     std::string operation,
                                                     std::string idempotency_key) override;
  rt::Task<UsageResult<UsageSummary>> summary(std::string token) override;

 private:
  EdgeUsageApi(std::string base, net::HttpClient client)
      : base_(std::move(base)), client_(std::move(client)) {}

  // One request: method, path relative to the base (already encoded), the
  // bearer token, an optional JSON body text. Gives the body of a 2xx reply,
  // or the error every other outcome maps to; the caller reads the body as
  // its reply record.
  rt::Task<UsageResult<std::string>> send(std::string method, std::string path, std::string token,
                                          std::optional<std::string> body) const;

  std::string base_;  // absolute, already checked, path ending in "/usage/"
  net::HttpClient client_;
};

}  // namespace sorvanel::usage
