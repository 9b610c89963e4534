#include "commands/errors.hpp"

#include <utility>

namespace sorvanel::commands {

AppError map_device_auth_error(device_auth::AuthError error) {
  const bool recoverable = error.code == "network_error";
  return AppError(std::move(error.code), "auth", std::move(error.message), recoverable,
                  "Retry device sign-in");
}

AppError auth_unavailable(const std::optional<device_auth::AuthError>& kept) {
  if (!kept) {
    return AppError("invalid_configuration", "auth", "Device authentication is unavailable", false,
                    "Configure SUPABASE_FUNCTIONS_URL");
  }
  return map_device_auth_error(*kept);
}

}  // namespace sorvanel::commands
