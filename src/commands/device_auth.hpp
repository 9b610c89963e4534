#pragma once

// Bodies of the device-authorization commands. The shell hands in the
// manager (null when start-up could not build one, with the error it kept
// then, if any) and its event emitter.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "device_auth/manager.hpp"
#include "device_auth/types.hpp"
#include "error.hpp"
#include "events.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::commands {

// "begin_auth_login": starts a pairing with this installation's id and the
// desktop's display name, publishes the resulting snapshot to "controls" as
// "auth://state" and resolves with it. Writes its "auth-command" lines to
// standard error.
rt::Task<std::expected<device_auth::AuthSnapshot, AppError>> begin_auth_login(
    std::shared_ptr<device_auth::DeviceAuthManager> manager,
    std::optional<device_auth::AuthError> init_error, EventEmitter& emitter,
    std::string installation_id, std::string device_name);

// Publishes a sign-in snapshot to the controls window, ignoring a failure.
void emit_auth_state(EventEmitter& emitter, const device_auth::AuthSnapshot& snapshot);

}  // namespace sorvanel::commands
