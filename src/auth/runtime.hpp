#pragma once

// The front of desktop sign-in for the commands: the sign-in port (the
// manager), or none when start-up could not set sign-in up. Initialize and
// sign-out run as single-flight attempts: however many callers ask at once,
// one attempt runs as a detached task and every caller gets its outcome, so
// an attempt finishes even when all its callers have gone (a reloaded page).
// Initialize is skipped once an attempt of it, or of sign-out, succeeded.
//
//   auto runtime = start_desktop_auth(config, name, keychain, executor);
//   auto shown = co_await runtime.create_pairing();   // initializes first
//
// A runtime is a cheap handle: copies share the port and the bookkeeping.

#include <memory>
#include <optional>
#include <string_view>

#include "auth/client.hpp"
#include "auth/installation.hpp"
#include "auth/manager.hpp"
#include "config.hpp"
#include "contracts.hpp"
#include "error.hpp"
#include "net/http_client.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::auth {

// One attempt, shared by the runtime, the attempt task and every caller
// waiting on it. Its outcome is written once and never cleared, so early and
// late callers receive the same.
class AuthOperationFlight {
 public:
  // Registers for the wake-up before it looks, so a completion between the
  // look and the wait is not missed.
  rt::Task<AuthOutcome<void>> wait();
  // Stores the outcome and wakes every waiter.
  rt::Task<void> complete(AuthOutcome<void> outcome);

 private:
  rt::AsyncMutex outcome_lock_;  // guards outcome_
  std::optional<AuthOutcome<void>> outcome_;
  rt::Notify notifier_;
};

struct RuntimeState {
  std::shared_ptr<AuthOperationFlight> initialize_flight;
  std::shared_ptr<AuthOperationFlight> logout_flight;
  // An initialize or a sign-out attempt succeeded.
  bool initialized = false;
};

// The bookkeeping behind its lock, shared with the attempt tasks. The lock is
// held only to read or change it, never while waiting on a flight or the port.
struct SharedRuntimeState {
  rt::AsyncMutex lock;
  RuntimeState state;
};

// "desktop_auth_unavailable": sign-in was not set up at start-up.
DesktopAuthError desktop_auth_unavailable();

// The command rejection of a sign-in error: its code and message, source
// "auth", recoverable when retryable, and "Retry desktop sign-in" as the
// suggested action only then.
AppError desktop_auth_app_error(const DesktopAuthError& error);

class DesktopAuthRuntime {
 public:
  // Attempts run as detached tasks on `executor`.
  static DesktopAuthRuntime available(std::shared_ptr<DesktopAuthPort> port, rt::Executor executor);
  // No port: every operation fails with desktop_auth_unavailable and the
  // snapshot is that failure.
  static DesktopAuthRuntime unavailable();

  bool is_available() const { return port_ != nullptr; }

  // Joins the sign-out in flight when there is one; otherwise succeeds at
  // once when initialized, or joins (or starts) the initialize attempt.
  rt::Task<AuthOutcome<void>> initialize() const;
  // The port's latest snapshot, or the unavailable failure; never waits.
  DesktopAuthSnapshot snapshot() const;
  // Initialize, then the port's operation, then its snapshot. Not single
  // flight: the manager lets the latest of concurrent calls win.
  rt::Task<AuthOutcome<DesktopAuthSnapshot>> create_pairing() const;
  rt::Task<AuthOutcome<DesktopAuthSnapshot>> cancel_pairing() const;
  // Joins the sign-out in flight or starts one (after a running initialize
  // attempt); the port's snapshot once it succeeded.
  rt::Task<AuthOutcome<DesktopAuthSnapshot>> logout() const;

 private:
  DesktopAuthRuntime(std::shared_ptr<DesktopAuthPort> port, rt::Executor executor);

  std::shared_ptr<SharedRuntimeState> state_;
  std::shared_ptr<DesktopAuthPort> port_;
  rt::Executor executor_;
};

// Start the attempt tasks and return at once; the handles are dropped, so a
// caller that stops waiting never stops an attempt.
void spawn_initialize_attempt(const rt::Executor& executor, std::shared_ptr<DesktopAuthPort> port,
                              std::shared_ptr<SharedRuntimeState> state,
                              std::shared_ptr<AuthOperationFlight> flight);
// Waits for `initialize_flight` (when given) before signing out, so a
// sign-out never overlaps an initialize that began before it.
void spawn_logout_attempt(const rt::Executor& executor, std::shared_ptr<DesktopAuthPort> port,
                          std::shared_ptr<AuthOperationFlight> initialize_flight,
                          std::shared_ptr<SharedRuntimeState> state,
                          std::shared_ptr<AuthOperationFlight> flight);

// What start-up lets tests replace.
struct DesktopAuthStartOptions {
  RandomSource random = system_random();
  Clock utc_clock = util::UtcTime::now;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  net::HttpClientOptions http = DesktopBackendClient::default_http_options();
};

// Start-up's desktop sign-in step, run once on the thread that builds the
// application state (it reads and may write the keychain there). With a
// valid backend address it loads or creates the installation key, builds the
// signed client and the manager (over `display_name`, sanitised once more)
// and returns the available runtime; an absent or invalid address, or any
// failure of those steps, gives the unavailable runtime. Nothing is written
// to standard error and nothing is retried.
DesktopAuthRuntime start_desktop_auth(const AppConfig& config, std::string_view display_name,
                                      std::shared_ptr<platform::Keychain> keychain,
                                      rt::Executor executor);
DesktopAuthRuntime start_desktop_auth(const AppConfig& config, std::string_view display_name,
                                      std::shared_ptr<platform::Keychain> keychain,
                                      rt::Executor executor, DesktopAuthStartOptions options);

}  // namespace sorvanel::auth
