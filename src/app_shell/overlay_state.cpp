#include "app_shell/overlay_state.hpp"

#include <utility>

namespace sorvanel::app_shell {

rt::Task<OverlayState> GuardedOverlayState::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return state_;
}

rt::Task<OverlayState> GuardedOverlayState::update(std::function<void(OverlayState&)> change) {
  auto guard = co_await mutex_.lock();
  change(state_);
  co_return state_;
}

}  // namespace sorvanel::app_shell
