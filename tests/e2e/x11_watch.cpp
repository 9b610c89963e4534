/*
 * Tracks top-level windows over one X connection by listening for child events on the root window.
 * Each create or configure event updates the geometry kept per window id, and a map event copies
 * that geometry under the window's title. Nothing runs in the background: events queue until
 * first_mapped drains them, so the watcher must exist before the windows it reports on.
 */
#include "x11_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <string_view>

namespace sorvanel::e2e {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// The application's windows carry the class GTK gives its program name.
bool ours(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool match = hint.res_name && std::string_view(hint.res_name) == "sorvanel";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Windows come and go while we look at them: a query about one already gone
// fails, which is no fault of the test.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

WindowWatcher::WindowWatcher() {
  // Xlib's default handler ends the process on an error such as BadWindow; this setting is
  // process-wide.
  XSetErrorHandler(&ignore_errors);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Makes the server process the selection before the constructor returns, so no window made
  // afterwards is missed.
  XSync(display, False);
  display_ = display;
}

WindowWatcher::~WindowWatcher() {
  if (display_) XCloseDisplay(dpy(display_));
}

void WindowWatcher::grab_control_shift(char key) {
  Display* display = dpy(display_);
  const char name[2] = {key, 0};
  XGrabKey(display, XKeysymToKeycode(display, XStringToKeysym(name)), ControlMask | ShiftMask,
           DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  // The grab is in force on return, so an application started next finds the keys taken.
  XSync(display, False);
}

void WindowWatcher::handle_pending() {
  Display* display = dpy(display_);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case CreateNotify: {
        const auto& e = event.xcreatewindow;
        geometry_[e.window] =
            Rect{e.x, e.y, static_cast<unsigned>(e.width), static_cast<unsigned>(e.height)};
        break;
      }
      case ConfigureNotify: {
        const auto& e = event.xconfigure;
        geometry_[e.window] =
            Rect{e.x, e.y, static_cast<unsigned>(e.width), static_cast<unsigned>(e.height)};
        break;
      }
      case MapNotify: {
        const Window window = event.xmap.window;
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
          // Events arrive in order, so geometry_ holds the last place before mapping; try_emplace
          // keeps the first entry when a title is mapped again.
          if (ours(display, window)) first_map_.try_emplace(name, geometry_[window]);
          XFree(name);
        }
        break;
      }
      default:
        break;
    }
  }
}

std::optional<Rect> WindowWatcher::first_mapped(const std::string& title,
                                                std::chrono::milliseconds limit) {
  if (!display_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Drained before the deadline check, so a limit of 0 still finds a window already mapped.
    handle_pending();
    if (auto it = first_map_.find(title); it != first_map_.end()) return it->second;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(dpy(display_)), POLLIN, 0};
    // Sleeps until events arrive, at most 100 ms a round: 60000 ms left gives 100, 30 left gives
    // 30.
    poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

}  // namespace sorvanel::e2e
