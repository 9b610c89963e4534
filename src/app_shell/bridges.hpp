#pragma once

// The event bridges: long-lived tasks that carry the managers' changes to
// the windows, and the session failure path that two of them run. Managers
// never emit window events; these tasks do, each to one window label:
// "subtitle://update" to `overlay`, everything else to `controls`. A failed
// emission is dropped.
//
//   spawn_auth_event_bridge(app, state, executor);    // started in this order by setup
//   spawn_usage_event_bridge(app, state, executor);
//   spawn_stt_event_bridge(app, state, executor);
//   spawn_audio_error_bridge(app, state, executor);
//   spawn_tts_event_bridge(app, state, executor);
//
// Each spawn function subscribes before it returns, so every item published
// afterwards reaches its task (unless the task falls too far behind), and
// starts one detached task on `executor`. A task handles one item at a time
// and awaits everything it calls, a session stop included, before it takes
// the next; items meanwhile wait in the channel. It ends when its channel is
// closed, and also once the state is gone, which it holds only weakly: the
// managers in the state own the channels, so a task holding the state would
// keep its own channel open for ever.

#include <memory>

#include "app_handle.hpp"
#include "app_shell/app_state.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::app_shell {

// Transcription events: "stt://connection", "stt://result", "app://error" to
// `controls`, "subtitle://update" to `overlay`. A failed connection while the
// session runs goes through `fail_and_cleanup`; a subtitle line carrying a
// speech request offers it to speech under the route of its exact language.
void spawn_stt_event_bridge(std::shared_ptr<AppHandle> app, const std::shared_ptr<AppState>& state,
                            rt::Executor executor);

// Ends a session whose transcription or capture broke underneath it: marks it
// failed and publishes that, stops it and publishes the outcome. A failed stop
// goes to "app://error" and is followed by a fresh snapshot. Never fails and
// does not look at the phase: its callers decide when it applies.
rt::Task<void> fail_and_cleanup(AppHandle& app, const AppState& state);

// Speech status with the shell's routes as "tts://state", speech errors as
// "app://error"; the first playback failure in a row reloads the hidden audio
// page, whose new channel the next playback uses.
void spawn_tts_event_bridge(std::shared_ptr<AppHandle> app, const std::shared_ptr<AppState>& state,
                            rt::Executor executor);

// Refreshes a stored device credential once, sends the sign-in snapshot, then
// looks at it again after each poll interval and sends it only when it
// changed. Starts nothing when the state has no device-authorization manager.
void spawn_auth_event_bridge(std::shared_ptr<AppHandle> app, const std::shared_ptr<AppState>& state,
                             rt::Executor executor);

// Every capture error as "app://error"; when no input is left capturing, the
// failure path, whatever the session's phase.
void spawn_audio_error_bridge(std::shared_ptr<AppHandle> app,
                              const std::shared_ptr<AppState>& state, rt::Executor executor);

// Every usage snapshot as "usage://state" (after a lag, the current one in
// place of those lost), an exhausted one also as "usage://exhausted"; a lease
// that ended stops the session it belongs to. Starts nothing when the state
// has no usage manager.
void spawn_usage_event_bridge(std::shared_ptr<AppHandle> app,
                              const std::shared_ptr<AppState>& state, rt::Executor executor);

}  // namespace sorvanel::app_shell
