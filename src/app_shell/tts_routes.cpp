#include "app_shell/tts_routes.hpp"

namespace sorvanel::app_shell {

rt::Task<TtsRoutes::Map> TtsRoutes::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return routes_;
}

rt::Task<void> TtsRoutes::set(std::string lang, TtsOutputRoute route) {
  auto guard = co_await mutex_.lock();
  routes_.insert_or_assign(normalize_lang(lang), route);
}

}  // namespace sorvanel::app_shell
