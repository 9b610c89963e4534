// The application binary as a person starts it, on a private Xvfb display
// with a throw-away keyring (the test's wrapper provides both): its start-up
// line, where its windows first appear, its exit on SIGTERM, and its refusal
// to start without a display. No address is configured, so nothing leaves
// the machine; sessions belong to the end-to-end tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

#include "x11_watch.hpp"

extern char** environ;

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
  App(const std::filesystem::path& stderr_file, std::vector<std::string> unset,
      std::vector<std::string> set)
      : stderr_file_(stderr_file) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool dropped = false;
      for (const auto& name : unset) dropped |= entry.starts_with(name + "=");
      for (const auto& extra : set) {
        dropped |= entry.starts_with(extra.substr(0, extra.find('=') + 1));
      }
      if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = SORVANEL_APP_BINARY;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) { kill(pid_, sig); }

  // The exit status once the process ended by itself; none when it was
  // killed or did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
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
  pid_t pid_ = -1;
  std::optional<int> status_;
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
