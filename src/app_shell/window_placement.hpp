#pragma once

// Where the controls window goes: a bar at the bottom of the work area
// (compact), or nearly the whole work area while the controls page shows its
// sign-in or settings panels (expanded). Physical pixels throughout; the
// logical sizes are multiplied by the controls window's scale factor.

#include <cstdint>
#include <expected>

#include "app_handle.hpp"
#include "error.hpp"
#include "window_layout.hpp"

namespace sorvanel::app_shell {

// Logical pixels of the compact bar.
inline constexpr double kBarMargin = 12;
inline constexpr double kBarHeight = 72;
inline constexpr double kBarPreferredWidth = 720;

// The scale factor when it is finite and greater than 0, else 1.0.
double effective_scale(double scale) noexcept;

// `v` rounded to the nearest integer, halves away from zero, then clamped to
// 0..4,294,967,295 (not-a-number gives 0).
std::uint32_t px(double v) noexcept;

// The compact bar: margin m = px(12 s), height h = px(72 s), width the
// smaller of px(720 s) and the work area's width less two margins (stopping
// at 0), centred (x rounded down), its bottom one margin above the work
// area's bottom. `scale` is the window's factor as read; x and y saturate at
// the limits of 32-bit coordinates.
WorkArea compact_bar(const WorkArea& work_area, double scale) noexcept;

// The expanded rectangle: the work area less one margin at the bottom (the
// height stopping at 0).
WorkArea expanded_rect(const WorkArea& work_area, double scale) noexcept;

// Lays the "controls" window out for the mode, in this order: find it, read
// its monitor's work area, read its scale factor, compute, apply (position
// before size), show, and focus it when expanded. The first failure ends it
// (a rectangle already applied stays): "controls_window_missing", the work
// area's and `apply_rect`'s errors, "window_scale_factor_failed",
// "controls_show_failed", "controls_focus_failed".
//
// Reading the work area off the main thread waits up to 2 seconds for the
// main thread: runtime tasks call this through rt::run_blocking.
std::expected<void, AppError> set_controls_mode_inner(AppHandle& app, bool expanded);

// set_controls_mode_inner, then, only when it succeeded, "controls://settings"
// with `expanded` to "controls" (the page opens or closes its settings
// dialog); a failure to emit is ignored. Blocks like set_controls_mode_inner.
std::expected<void, AppError> set_controls_mode_and_notify_settings(AppHandle& app, bool expanded);

}  // namespace sorvanel::app_shell
