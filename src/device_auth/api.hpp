#pragma once
// The port through which the device-authorization manager reaches the hosted
// device-authorization function. The manager only ever sees this interface,
// so its tests drive it with an in-process fake.
#include <expected>
#include <optional>
#include <string_view>

#include "device_auth/types.hpp"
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

}  // namespace sorvanel::device_auth
