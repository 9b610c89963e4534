#pragma once

// Bodies of the window commands: the overlay's click-through, the status
// bar's visibility, the overlay flags, the subtitle look and the controls
// window's mode.

#include <expected>

#include "app_handle.hpp"
#include "app_shell/overlay_state.hpp"
#include "contracts.hpp"
#include "error.hpp"
#include "events.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::commands {

// "overlay://state" with `state` to "overlay", then to "controls"; failures
// to emit are ignored.
void emit_overlay_state(EventEmitter& emitter, const OverlayState& state);

// The one switch of click-through: asks the "overlay" window to let the mouse
// pass (enabled) or take it again, then stores clickThrough and sends the
// flags as they now stand to both windows. The stored value is not looked at:
// the same value is requested, stored and sent again. Fails before changing
// anything with "overlay_window_missing" or "click_through_failed".
rt::Task<std::expected<OverlayState, AppError>> set_click_through_inner(
    AppHandle& app, app_shell::GuardedOverlayState& overlay, bool enabled);

// "toggle_status_ui": flips statusUiVisible first. Hiding asks the "controls"
// window to hide (no window is no failure; "controls_hide_failed"); showing
// lays it out as the compact bar and tells its page to close the settings
// (the errors of that layout). When that window step fails the flag stays
// flipped and nothing is sent; otherwise the flags go to both windows.
rt::Task<std::expected<OverlayState, AppError>> toggle_status_ui(
    AppHandle& app, app_shell::GuardedOverlayState& overlay);

// "get_overlay_state": both flags.
rt::Task<OverlayState> get_overlay_state(app_shell::GuardedOverlayState& overlay);

// Accepts the preferences unchanged when the layout is exactly "translation"
// or "original-translation", the font size 20, 24, 28 or 32 and the visible
// lines 1 to 4; else "invalid_subtitle_preferences". `reset` is not looked at.
std::expected<SubtitlePreferences, AppError> validate_subtitle_preferences(
    SubtitlePreferences preferences);

// "apply_subtitle_preferences": validated preferences go to "overlay" as
// "preferences://subtitle" exactly as received. A failed emission is
// "subtitle_preferences_emit_failed"; no overlay window is no failure.
std::expected<void, AppError> apply_subtitle_preferences(EventEmitter& emitter,
                                                         SubtitlePreferences preferences);

// "set_controls_mode": the controls window in its mode, on the calling (main)
// thread; sends no "controls://settings", since the page asked for it.
std::expected<void, AppError> set_controls_mode(AppHandle& app, bool expanded);

}  // namespace sorvanel::commands
