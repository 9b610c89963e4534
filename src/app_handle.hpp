#pragma once

// The application as command bodies, bridges, the tray and the shortcuts see
// it: its windows by label, exit, work on the window event loop's thread,
// window events (through `EventEmitter`), the tray icon and global shortcuts.
// The desktop shell implements it on GTK/WebKitGTK; tests use the headless
// double of the desktop shell, which records what is done through it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "events.hpp"
#include "window_layout.hpp"

namespace sorvanel {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// How long a caller off the main thread waits for a read or a `call`.
inline constexpr std::chrono::milliseconds kMainThreadCallLimit{2000};

// One window of the application. Requests (show, hide, focus, reload, mouse
// pass-through, and the port's set_position / set_size) are handed to the
// main thread and not waited for when made from another thread; on the main
// thread they run at once. Their only failure is that they cannot be handed
// over. Reads (including the port's current_monitor) are answered by the main
// thread; from another thread they wait at most `kMainThreadCallLimit`.
// As a `WindowSystem` a window goes straight to `primary_work_area` and
// `apply_rect` (physical pixels).
class WindowHandle : public WindowSystem {
 public:
  virtual const std::string& label() const = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> reload() = 0;
  // True: pointer events pass through the window to whatever lies beneath.
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;

  // Physical pixels per logical pixel of the window's monitor.
  virtual std::expected<double, std::string> scale_factor() = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position() = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
};

using WindowHandlePtr = std::shared_ptr<WindowHandle>;

// The tray icon: an id, a title standing in for the tooltip, an RGBA image and
// a menu of entries (a separator has no id).
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool separator = false;
};

struct TraySpec {
  std::string id;
  std::string title;
  std::vector<TrayMenuEntry> menu;
};

enum class ShortcutState { kPressed, kReleased };

// Called with the id of the chosen menu entry.
using TrayMenuHandler = std::function<void(std::string_view entry_id)>;
using ShortcutHandler = std::function<void(ShortcutState state)>;

class AppHandle : public EventEmitter {
 public:
  // The window with `label`, or null when there is none.
  virtual WindowHandlePtr window(std::string_view label) = 0;

  // The labels of every window that holds a web view, in creation order.
  virtual std::vector<std::string> webview_labels() = 0;

  // Asks the application to end with `code`. Callable from any thread; the
  // request passes the exit hook first, which may cancel it.
  virtual std::expected<void, std::string> request_exit(int code) = 0;

  // Hands `job` to the main thread without waiting. Fails only when it
  // cannot be handed over (the event loop has ended); the job is then dropped.
  virtual std::expected<void, std::string> post(std::function<void()> job) = 0;

  // True on the thread that runs the window event loop.
  virtual bool on_main_thread() const = 0;

  // Builds the tray icon with its menu; `on_menu` gets the chosen entry's id.
  virtual std::expected<void, std::string> create_tray(const TraySpec& spec,
                                                       TrayMenuHandler on_menu) = 0;

  // Grabs a global shortcut such as "CommandOrControl+Shift+T". A refused grab
  // is an error.
  virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                             ShortcutHandler on_event) = 0;

  // Runs `job` on the main thread and returns its result: inline when already
  // there, else handed over and waited for at most `limit`. `job` must own
  // what it uses (capture by value): after a time-out it may still run later.
  template <class F>
  auto call(F job, std::chrono::milliseconds limit = kMainThreadCallLimit)
      -> std::expected<std::invoke_result_t<F&>, std::string>;
};

template <class F>
auto AppHandle::call(F job, std::chrono::milliseconds limit)
    -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  }
  // The promise lives in the job: a job dropped without running breaks it,
  // and the waiter learns that at once instead of waiting out the limit.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = post([promise, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  promise.reset();
  if (!posted) return std::unexpected(posted.error());
  if (future.wait_for(limit) != std::future_status::ready) {
    return std::unexpected("the main thread did not answer in time");
  }
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected("the main thread dropped the request");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the main thread's job failed: ") + e.what());
  }
}

}  // namespace sorvanel
