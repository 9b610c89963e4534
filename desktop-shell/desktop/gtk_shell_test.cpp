// The shell's life: a start that fails, the setup, and exit requests from the
// application and the system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/gtk_shell_fixture_testing.hpp"

namespace sorvanel::desktop {
namespace {

using namespace shell_test;

TEST_F(GtkShellTest, PageMissingFromTheAssetsFailsTheStart) {
  auto config = test_config("missing");
  config.windows[1].page = "/pages/missing.html?v=1";
  ::testing::internal::CaptureStderr();
  auto shell = GtkShell::create(std::move(config));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(shell);
  const std::string text =
      "the page /pages/missing.html of the window other is not among the embedded assets";
  EXPECT_EQ(shell.error(), text);
  EXPECT_THAT(diagnostics, ::testing::HasSubstr("[sorvanel:shell] " + text + "\n"));
}

TEST_F(GtkShellTest, ExitHookCancelsTheFirstRequestOnly) {
  ASSERT_TRUE(make_shell("exit"));
  std::vector<std::pair<int, bool>> seen;
  std::atomic<bool> main_thread_only{true};
  shell->set_exit_hook([&](const std::shared_ptr<AppHandle>& app, ExitRequest& request) {
    if (!app->on_main_thread()) main_thread_only = false;
    bool first = seen.empty();
    seen.emplace_back(request.code, request.source == ExitSource::kSystem);
    if (first) request.cancel();
  });
  std::thread requests;
  shell->set_setup([&](const std::shared_ptr<AppHandle>& app) -> std::expected<void, std::string> {
    // From another thread, as the tray's and the exit task's requests come.
    requests = std::thread([app] {
      (void)app->request_exit(7);
      std::this_thread::sleep_for(50ms);
      (void)app->request_exit(3);
    });
    return {};
  });
  EXPECT_EQ(shell->run(), 3);
  // Joined, so that its hold on the shell ends here: the shell's last owner
  // must be this thread, where GTK and WebKit live.
  if (requests.joinable()) requests.join();
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{7, false}, {3, false}}));
  EXPECT_TRUE(main_thread_only);
}

TEST_F(GtkShellTest, SignalIsAnExitRequestFromTheSystem) {
  // SIGHUP: the terminal the application runs in was closed.
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(make_shell("signal"));
    std::vector<std::pair<int, bool>> seen;
    shell->set_exit_hook([&](const std::shared_ptr<AppHandle>&, ExitRequest& request) {
      seen.emplace_back(request.code, request.source == ExitSource::kSystem);
    });
    shell->set_setup([sig](const std::shared_ptr<AppHandle>&) -> std::expected<void, std::string> {
      kill(getpid(), sig);
      return {};
    });
    EXPECT_EQ(shell->run(), 128 + sig);
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{128 + sig, true}}));
  }
}

TEST_F(GtkShellTest, FailedSetupEndsTheRun) {
  ASSERT_TRUE(make_shell("setup"));
  std::vector<std::string> labels_at_setup;
  shell->set_setup([&](const std::shared_ptr<AppHandle>& app) -> std::expected<void, std::string> {
    labels_at_setup = app->webview_labels();
    return std::unexpected("overlay window is unavailable");
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell->run(), kSetupFailedCode);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("overlay window is unavailable"));
  EXPECT_EQ(labels_at_setup, (std::vector<std::string>{"main", "other", "hidden"}));
}

}  // namespace
}  // namespace sorvanel::desktop
