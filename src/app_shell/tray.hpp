#pragma once

// The native controls that work when no page can be clicked: the tray icon
// with its menu and two global shortcuts. Every trigger returns at once: it
// starts its action as a detached runtime task whose failures are discarded
// (not returned, logged or sent as "app://error"), except "Quit", which asks
// for the exit directly.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "app_shell/overlay_state.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::app_shell {

inline constexpr std::string_view kClickThroughShortcut = "CommandOrControl+Shift+T";
inline constexpr std::string_view kSettingsShortcut = "CommandOrControl+Shift+A";

// What the triggers act on. The overlay flags belong to the application
// state, which outlives every trigger and task.
struct NativeTriggers {
  std::shared_ptr<AppHandle> app;
  GuardedOverlayState& overlay;
  rt::Executor executor;
};

// Id "main", title "Sorvanel Business" (the tooltip where the tray has none),
// and the menu "Toggle Overlay Status" (toggle_status), "Toggle Click-Through"
// (toggle_click_through), a separator, "Quit" (quit).
TraySpec tray_spec();

// Builds the tray icon with `on_tray_menu` as its menu handler; the shell's
// error when it cannot.
std::expected<void, std::string> build_tray(const NativeTriggers& triggers);

// Registers the click-through shortcut, then the settings shortcut; stops at
// the first one refused and returns the facility's error.
std::expected<void, std::string> register_shortcuts(const NativeTriggers& triggers);

// The chosen entry, by id: "quit" exits with 0; "toggle_status" starts
// toggle_controls_visibility; "toggle_click_through" starts
// toggle_click_through; any other id does nothing.
void on_tray_menu(const NativeTriggers& triggers, std::string_view entry_id);

// An event of the tray icon. Only a double click of the left button acts:
// it starts show_status_ui with the compact bar. The desktop's tray
// reports no icon events, so this is reached only where a tray does.
enum class MouseButton { kLeft, kRight, kMiddle };
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  bool pressed = true;  // clicks only
};
void on_tray_icon_event(const NativeTriggers& triggers, const TrayIconEvent& event);

// Presses only; a release does nothing. The click-through shortcut starts
// toggle_click_through, the settings shortcut show_status_ui expanded.
void on_click_through_shortcut(const NativeTriggers& triggers, ShortcutState state);
void on_settings_shortcut(const NativeTriggers& triggers, ShortcutState state);

// Flips click-through through the command's one switch; failures discarded.
rt::Task<void> toggle_click_through(std::shared_ptr<AppHandle> app, GuardedOverlayState& overlay);

// Flips statusUiVisible, then hides the controls window or shows it as the
// compact bar, ignoring a missing window or a failed step, and always sends
// the flags to both windows.
rt::Task<void> toggle_controls_visibility(std::shared_ptr<AppHandle> app,
                                          GuardedOverlayState& overlay);

// Sets statusUiVisible, then lays the controls window out for the mode and
// tells its page (failure ignored). Sends no "overlay://state".
rt::Task<void> show_status_ui(std::shared_ptr<AppHandle> app, GuardedOverlayState& overlay,
                              bool expanded);

}  // namespace sorvanel::app_shell
