#pragma once

// The shell's setup, once the windows of the manifest exist and before any
// page loads: the overlay over the whole work area of the controls window's
// monitor, letting the mouse through; the controls window as the compact bar;
// the global shortcuts, the tray, and the event bridges. The controls window
// is neither shown nor focused here: it appears as the manifest describes it.

#include <expected>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "app_shell/app_state.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::app_shell {

// In order, the first failure ending it with its text (nothing after it
// runs): find "overlay" ("overlay window is unavailable") and "controls"
// ("controls window is unavailable"); read the controls window's work area;
// place the overlay over it; read the controls window's scale factor
// ("window_scale_factor_failed"); place the compact bar; make the overlay
// ignore the mouse; register the shortcuts; build the tray; start the
// bridges (device authorization and usage only when those managers exist,
// then transcription, capture errors and speech). On the main thread.
// Triggers and bridges run their tasks on `executor`.
std::expected<void, std::string> setup(const std::shared_ptr<AppHandle>& app,
                                       const std::shared_ptr<AppState>& state,
                                       const rt::Executor& executor);

}  // namespace sorvanel::app_shell
