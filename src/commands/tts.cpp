#include "commands/tts.hpp"

#include <utility>

namespace sorvanel::commands {

rt::Task<TtsStatus> tts_status(const tts::TtsManager& manager, app_shell::TtsRoutes& routes) {
  TtsStatus status = co_await manager.status();
  status.route_settings = co_await routes.snapshot();
  co_return status;
}

rt::Task<TtsStatus> get_tts_status(const tts::TtsManager& manager, app_shell::TtsRoutes& routes) {
  co_return co_await tts_status(manager, routes);
}

rt::Task<TtsStatus> set_tts_route(const tts::TtsManager& manager, app_shell::TtsRoutes& routes,
                                  std::string lang, TtsOutputRoute route) {
  co_await routes.set(std::move(lang), route);
  co_return co_await tts_status(manager, routes);
}

rt::Task<void> tts_stop(const tts::TtsManager& manager) { co_await manager.clear(); }

}  // namespace sorvanel::commands
