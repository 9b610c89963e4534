#pragma once

// Errors the shell's commands build from device-authorization failures.

#include <optional>

#include "device_auth/types.hpp"
#include "error.hpp"

namespace sorvanel::commands {

// Code and message unchanged, source "auth", recoverable only for a network
// failure, and a hint to retry the sign-in.
AppError map_device_auth_error(device_auth::AuthError error);

// Why device authorization is missing: the error start-up kept when it refused
// the configured address, or, with none kept, that nothing was configured.
AppError auth_unavailable(const std::optional<device_auth::AuthError>& kept);

}  // namespace sorvanel::commands
