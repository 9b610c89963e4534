// The application binary as a person starts it, on a private Xvfb display
// with a throw-away keyring (the test's wrapper provides both): its start-up
// line, where its windows first appear, its exit on SIGTERM, and its refusal
// to start without a display. No address is configured, so nothing leaves
// the machine; sessions belong to the end-to-end tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/child_process.hpp"
#include "x11_watch.hpp"

namespace sorvanel::e2e {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a working application; only a hang
// ends there.
constexpr auto kHangGuard = 60s;

class Scratch {
 public:
  Scratch()
      : dir_(std::filesystem::temp_directory_path() /
             ("sorvanel-startup-test-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The binary with this process's environment, less `unset`, plus `set`, its
// standard error going to `stderr_file`.
class App {
 public:
  App(const std::filesystem::path& stderr_file, const std::vector<std::string>& unset,
      const std::vector<std::string>& set)
      : stderr_file_(stderr_file) {
    auto process = util::ChildProcess::start({SORVANEL_APP_BINARY},
                                             {.environment = util::environment_with(set, unset),
                                              .err = util::ChildStream::file(stderr_file)});
    if (process) process_ = std::move(*process);
  }

  bool started() const { return process_.pid() > 0; }
  void signal(int sig) { process_.signal(sig); }

  // The exit status once the process ended by itself; none when it was
  // killed or did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto status = process_.wait_for(limit);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  // Waits until standard error holds `text`.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(stderr_file_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string stderr_text() const { return read_file(stderr_file_); }

 private:
  std::filesystem::path stderr_file_;
  util::ChildProcess process_;
};

// Blank addresses: device authorization, usage and the backend are
// unavailable and transcription is in mock mode, so the application makes no
// request at all.
const std::vector<std::string> kOffline = {"SUPABASE_FUNCTIONS_URL=", "RTT_SERVER_URL="};

TEST(ApplicationBinary, StartsWithItsWindowsPlacedAndEndsWithZeroOnSigterm) {
  Scratch scratch;
  WindowWatcher watcher;  // before the application makes any window
  ASSERT_TRUE(watcher.connected()) << "no display: run under scripts/with-xvfb";
  App app(scratch.dir() / "stderr", {}, kOffline);
  ASSERT_TRUE(app.started());

  const std::string line =
      "[sorvanel:startup] webview windows created=[\"overlay\", \"controls\", \"audio\"]\n";
  ASSERT_TRUE(app.wait_for_stderr(line, kHangGuard)) << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find(line), 0u) << app.stderr_text();

  // Xvfb's one 1280x800 screen without panels at scale 1: the overlay covers
  // it, the controls window is the bar of the geometry table (margin 12,
  // height 72, width 720, centred), and both appear there first.
  EXPECT_EQ(watcher.first_mapped("Sorvanel Business", kHangGuard), (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(watcher.first_mapped("Sorvanel Controls", kHangGuard), (Rect{280, 716, 720, 72}));
  // The hidden audio page's window never appears.
  EXPECT_EQ(watcher.first_mapped("Sorvanel Audio", 0ms), std::nullopt);

  // Idle: the stop has nothing to wait for.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(kHangGuard), 0) << app.stderr_text();
}

TEST(ApplicationBinary, ShortcutHeldByAnotherApplicationEndsTheStartWith101) {
  Scratch scratch;
  WindowWatcher rival;
  ASSERT_TRUE(rival.connected()) << "no display: run under scripts/with-xvfb";
  rival.grab_control_shift('T');
  App app(scratch.dir() / "stderr", {}, kOffline);
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_exit(kHangGuard), 101);
  const std::string text = app.stderr_text();
  EXPECT_NE(text.find("[sorvanel:startup] webview windows created="), std::string::npos) << text;
  EXPECT_NE(text.find("[sorvanel:shell] the shortcut CommandOrControl+Shift+T is taken by another "
                      "application\n"),
            std::string::npos)
      << text;
  // Nothing after the failed step: no page loaded, so no page wrote a line.
  EXPECT_EQ(text.find("[sorvanel:frontend]"), std::string::npos) << text;
}

TEST(ApplicationBinary, WithoutADisplayEndsWith101) {
  Scratch scratch;
  App app(scratch.dir() / "stderr", {"DISPLAY", "WAYLAND_DISPLAY"}, kOffline);
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait_exit(kHangGuard), 101);
  EXPECT_EQ(app.stderr_text(), "failed to build Sorvanel Business: cannot open the display\n");
}

}  // namespace
}  // namespace sorvanel::e2e
