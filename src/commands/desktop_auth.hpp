#pragma once

// Bodies of the four desktop sign-in commands. The shell hands in the
// sign-in runtime (available or not), and for the sign-out the session
// coordinator and its event emitter. The snapshot reaches the pages only as
// these commands' results: no window event carries it.

#include <expected>
#include <memory>

#include "auth/runtime.hpp"
#include "contracts.hpp"
#include "error.hpp"
#include "events.hpp"
#include "runtime/runtime.hpp"
#include "session/coordinator.hpp"

namespace sorvanel::commands {

using DesktopAuthReply = std::expected<DesktopAuthSnapshot, AppError>;

// "get_desktop_auth_state": waits for the initialize attempt (its outcome is
// not used), then resolves with the snapshot as it stands; never rejects.
// Without sign-in it resolves with the fixed "desktop_auth_unavailable"
// failure.
rt::Task<DesktopAuthSnapshot> get_desktop_auth_state(auth::DesktopAuthRuntime runtime);

// "create_desktop_pairing" and "cancel_desktop_pairing": the snapshot after
// the operation, or its error as an AppError of source "auth".
rt::Task<DesktopAuthReply> create_desktop_pairing(auth::DesktopAuthRuntime runtime);
rt::Task<DesktopAuthReply> cancel_desktop_pairing(auth::DesktopAuthRuntime runtime);

// "logout_desktop": stops the translation session first and publishes the
// session state to "controls" ("session://state", whatever the stop gave;
// a failure to emit is ignored), then signs out. Rejects with the sign-out's
// error, else with the stop's own error (the desktop is signed out all the
// same), else resolves with the snapshot after the sign-out.
rt::Task<DesktopAuthReply> logout_desktop(std::shared_ptr<session::SessionCoordinator> coordinator,
                                          auth::DesktopAuthRuntime runtime, EventEmitter& emitter);

}  // namespace sorvanel::commands
