#pragma once

// What the tests of the GTK shell share. Each test runs one shell under a
// display (the tests run under Xvfb); a driver thread acts as the test
// script: it runs page scripts, reads what arrived and asks for the exit,
// while the test's main thread runs the window event loop.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/gtk_shell.hpp"
#include "desktop/gtk_shell_testing.hpp"
#include "ipc.hpp"

namespace sorvanel::desktop::shell_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "media-src 'self' blob: data:; object-src 'none'; base-uri 'none'";

// The web views' storage and the tray image of this process's tests.
std::filesystem::path scratch_root();
std::filesystem::path scratch_dir(const std::string& name);

// Three windows over the test pages: "main" (transparent, undecorated, on
// top, fixed size), "other" and "hidden", with the test commands' grants.
ShellConfig test_config(const std::string& name);

// Commands of the test pages: echo now, echo later from another thread,
// decline, reject with an object, drop the resolver, report the caller, keep
// a channel.
struct TestCommands {
  std::mutex mutex;
  std::vector<std::string> callers;
  std::vector<StreamChannelPtr> channels;
  std::vector<std::thread> threads;

  ~TestCommands() {
    for (auto& t : threads) t.join();
  }

  // The channels opened so far, in order.
  std::vector<StreamChannelPtr> opened_channels() {
    std::lock_guard lock(mutex);
    return channels;
  }

  CommandHandler handler() {
    return [this](Invocation& call) -> bool {
      std::lock_guard lock(mutex);
      callers.push_back(call.window_label + ":" + call.command);
      if (call.command == "sync_echo") {
        call.resolver.resolve(call.payload);
      } else if (call.command == "async_echo") {
        threads.emplace_back([r = std::move(call.resolver), p = call.payload]() mutable {
          std::this_thread::sleep_for(5ms);
          r.resolve(json{{"later", p}});
        });
      } else if (call.command == "fails_with_object") {
        call.resolver.reject(json{{"code", "test_failure"}, {"recoverable", true}});
      } else if (call.command == "drops_resolver") {
        Resolver dropped = std::move(call.resolver);
      } else if (call.command == "who_am_i") {
        call.resolver.resolve(call.window_label);
      } else if (call.command == "open_channel") {
        auto channel = call.channel("channel");
        if (!channel) {
          call.resolver.reject_text("no channel");
          return true;
        }
        channels.push_back(channel);
        call.resolver.resolve(nullptr);
      } else {
        return false;
      }
      return true;
    };
  }
};

// The test script's side: blocking helpers that hand work to the main thread.
class Driver {
 public:
  explicit Driver(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

  // Runs an async function body in the page and returns its JSON value.
  json eval(const std::string& label, const std::string& body,
            std::chrono::milliseconds limit = 10s) {
    auto result = GtkShellTesting::run_script_waiting(shell_, label, body, limit);
    if (!result) return json{{"driver_error", result.error()}};
    return json::parse(*result, nullptr, false);
  }

  // Waits until `body` returns true in the page.
  bool wait_for(const std::string& label, const std::string& body,
                std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(label, body, 2s) == json(true)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until each page has set itself up; the failure names the first
  // that did not.
  template <class... Labels>
  ::testing::AssertionResult wait_ready(const Labels&... labels) {
    for (const auto& label : {std::string(labels)...}) {
      if (!wait_for(label, "return !!(window.testState && window.testState.ready);")) {
        return ::testing::AssertionFailure() << "the page of " << label << " never got ready";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Lets the page run for `time`, so that what must not happen has had its
  // chance; false when the page did not answer.
  bool let_run(const std::string& label, std::chrono::milliseconds time) {
    return wait_for(label, "return await new Promise(r => setTimeout(() => r(true), " +
                               std::to_string(time.count()) + "));");
  }

  template <class F>
  auto on_main(F f) {
    return shell_->call(std::move(f), 5s);
  }

 private:
  std::shared_ptr<GtkShell> shell_;
};

// Every test runs its shell and leaves nothing in the temporary folder,
// passed or failed: its shell is gone by TearDown.
class GtkShellTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Makes `shell` over test_config(name), its page calls going to
  // `commands`; false after a reported failure.
  bool make_shell(const std::string& name);
  // Runs `shell` with `script` on a driver thread, then asks it to exit with
  // 0; a run that ends with any other code fails the test.
  void run_with_driver(std::function<void(Driver&)> script);

  TestCommands commands;
  std::shared_ptr<GtkShell> shell;
};

}  // namespace sorvanel::desktop::shell_test
