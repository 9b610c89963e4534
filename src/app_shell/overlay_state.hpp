#pragma once

// The overlay flags of the application state behind their own lock. The
// lock is held only while the flags are read or written, never across a
// window request, an emission or another call; the operations here are the
// only way to the flags, so no caller can hold it longer.

#include <functional>

#include "contracts.hpp"
#include "runtime/mutex.hpp"

namespace sorvanel::app_shell {

class GuardedOverlayState {
 public:
  // Click-through on and the status bar visible, as every launch starts.
  GuardedOverlayState() = default;
  GuardedOverlayState(const GuardedOverlayState&) = delete;
  GuardedOverlayState& operator=(const GuardedOverlayState&) = delete;

  // A copy of both flags.
  rt::Task<OverlayState> snapshot();

  // Runs `change` on the flags under the lock and returns a copy of both
  // flags as `change` left them.
  rt::Task<OverlayState> update(std::function<void(OverlayState&)> change);

 private:
  rt::AsyncMutex mutex_;
  OverlayState state_{.click_through = true, .status_ui_visible = true};
};

}  // namespace sorvanel::app_shell
