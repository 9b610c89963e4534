#pragma once

// Bodies of the speech commands: the status with the shell's routes, the
// route of one language, and stopping everything spoken or waiting.

#include "app_shell/tts_routes.hpp"
#include "contracts.hpp"
#include "runtime/runtime.hpp"
#include "tts/manager.hpp"

namespace sorvanel::commands {

// The speech queue's state (enabled, isPlaying, queueLength), then a copy of
// the routes. The two are read one after the other, not together: a change
// between the reads shows in one half only. Never fails.
rt::Task<TtsStatus> tts_status(const tts::TtsManager& manager, app_shell::TtsRoutes& routes);

// "get_tts_status": what `tts_status` returns.
rt::Task<TtsStatus> get_tts_status(const tts::TtsManager& manager, app_shell::TtsRoutes& routes);

// "set_tts_route": stores the route under the normalised language, then
// answers `tts_status`. Emits nothing; the route applies to lines offered
// afterwards.
rt::Task<TtsStatus> set_tts_route(const tts::TtsManager& manager, app_shell::TtsRoutes& routes,
                                  std::string lang, TtsOutputRoute route);

// "tts_stop": drops every waiting line and the accepted keys, abandons the
// line in progress and stops playback; speech stays on or off as it was. The
// manager publishes the new status itself. Resolves with nothing.
rt::Task<void> tts_stop(const tts::TtsManager& manager);

}  // namespace sorvanel::commands
