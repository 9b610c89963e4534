#pragma once

// Bodies of the commands through which the controls page reads the session,
// usage and entitlement state and stops a session. Each takes the shared
// application state, which it keeps alive for as long as it runs.

#include <expected>
#include <memory>
#include <vector>

#include "app_shell/app_state.hpp"
#include "contracts.hpp"
#include "error.hpp"
#include "events.hpp"
#include "runtime/runtime.hpp"
#include "usage/types.hpp"

namespace sorvanel::commands {

// What "get_entitlements" calls an account the usage service gave no name.
inline constexpr std::string_view kDefaultAccountDisplayName = "Sorvanel account";

// "get_session_state": the session as it stands; never rejects.
rt::Task<SessionSnapshot> get_session_state(std::shared_ptr<app_shell::AppState> state);

// "stop_session": stops the session (waiting for a start or stop in
// progress), then publishes a fresh snapshot to "controls" as
// "session://state" whatever the stop gave, and resolves with that fresh
// snapshot or rejects with the stop's error.
rt::Task<std::expected<SessionSnapshot, AppError>> stop_session(
    std::shared_ptr<app_shell::AppState> state, EventEmitter& emitter);

// "get_usage_state": the usage manager's snapshot, without asking the usage
// service; `usage_unavailable` without a usage manager.
std::expected<usage::UsageSnapshot, AppError> get_usage_state(const app_shell::AppState& state);

// "get_entitlements": the signed-in account's remaining time, refreshed from
// the usage service, as a list of one summary. Nothing is asked of the usage
// service unless the device is signed in.
rt::Task<std::expected<std::vector<EntitlementSummary>, AppError>> get_entitlements(
    std::shared_ptr<app_shell::AppState> state);

// Why usage is missing: the error start-up kept, not recoverable, with the
// advice to configure both addresses.
AppError usage_unavailable(const app_shell::AppState& state);

}  // namespace sorvanel::commands
