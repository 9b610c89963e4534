#pragma once

// Watches the X display for the application's top-level windows, apart from
// the test file so that Xlib's macros never meet GoogleTest's names.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace sorvanel::e2e {

struct Rect {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  }
};

// Opens its own connection and follows every top-level window from the
// moment it is made, so that it can tell where a window was when it first
// appeared, whatever moved it later.
class WindowWatcher {
 public:
  WindowWatcher();
  ~WindowWatcher();
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Grabs Control+Shift+<key> on the root window, as a rival application
  // would; held until the watcher is gone.
  void grab_control_shift(char key);

  // Where the window titled `title` (of the application's window class) was
  // when it was first mapped; waits for that at most `limit`.
  std::optional<Rect> first_mapped(const std::string& title, std::chrono::milliseconds limit);

 private:
  void handle_pending();

  void* display_ = nullptr;
  std::map<unsigned long, Rect> geometry_;
  std::map<std::string, Rect> first_map_;
};

}  // namespace sorvanel::e2e
