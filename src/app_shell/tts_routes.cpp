#include "app_shell/tts_routes.hpp"

namespace sorvanel::app_shell {

rt::Task<TtsRoutes::Map> TtsRoutes::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return routes_;
}

rt::Task<TtsOutputRoute> TtsRoutes::route_of(std::string_view lang) {
  auto guard = co_await mutex_.lock();
  const auto found = routes_.find(std::string(lang));
  co_return found == routes_.end() ? TtsOutputRoute::kSpeaker : found->second;
}

rt::Task<void> TtsRoutes::set(std::string lang, TtsOutputRoute route) {
  auto guard = co_await mutex_.lock();
  routes_.insert_or_assign(normalize_lang(lang), route);
}

}  // namespace sorvanel::app_shell
