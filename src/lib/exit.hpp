#pragma once

// What the application does when asked to end: the first request (the tray's
// "Quit", SIGINT or SIGTERM) is held back while the translation session stops,
// for at most 3 seconds, and the application then ends with 0. A request made
// while that stop runs passes at once with its own code, so whoever started
// the process learns that the clean-up was cut short.

#include <atomic>
#include <chrono>
#include <memory>

#include "app_handle.hpp"
#include "desktop/exit.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session/coordinator.hpp"

namespace sorvanel::lib {

inline constexpr std::chrono::seconds kExitStopLimit{3};

struct ExitOptions {
  // Measures the stop's limit; tests shorten the limit instead of waiting.
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  rt::Clock::duration stop_limit = kExitStopLimit;
};

// Stops the session under the limit (a start still in progress is waited for
// within it), discards whatever came of it and asks the application to end
// with 0. Publishes and writes nothing.
rt::Task<void> exit_task(std::shared_ptr<AppHandle> app,
                         std::shared_ptr<session::SessionCoordinator> coordinator,
                         ExitOptions options = {});

// The shell's exit hook, on the main thread: one swap of `shutdown_started`
// decides. The first request of the process is cancelled and starts
// `exit_task` detached on `executor`; every later one passes unchanged.
// Never waits.
void on_exit_request(const std::shared_ptr<AppHandle>& app, desktop::ExitRequest& request,
                     std::atomic<bool>& shutdown_started,
                     std::shared_ptr<session::SessionCoordinator> coordinator,
                     const rt::Executor& executor, const ExitOptions& options = {});

}  // namespace sorvanel::lib
