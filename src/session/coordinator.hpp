#pragma once

// The state machine of the one translation session. A start drives the
// services in a fixed order through the RuntimeServices port and undoes what
// it did when a step fails; a stop tears the session down within a time limit.
// The coordinator emits no window events: its callers publish the snapshots.
//
//   auto coordinator = std::make_shared<SessionCoordinator>(services);
//   auto started = co_await coordinator->start(settings, source);
//   auto stopped = co_await coordinator->stop();
//   SessionSnapshot now = coordinator->snapshot();   // never waits for a start or stop

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "contracts.hpp"
#include "error.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "session/state.hpp"

namespace sorvanel::session {

template <class T>
using Outcome = rt::Task<std::expected<T, AppError>>;

// Everything a session does to the rest of the application. The shell
// implements it over its managers. Operations must tolerate being abandoned
// at any suspension point: a stop that runs out of time cancels the one it is
// waiting for and never resumes the teardown.
class RuntimeServices {
 public:
  virtual ~RuntimeServices() = default;

  // Fails when the device cannot obtain an access token.
  virtual Outcome<void> authenticate() = 0;
  // Prepares the session's usage lease; the result is its version.
  virtual Outcome<std::uint64_t> acquire_lease() = 0;
  virtual Outcome<void> start_stt(SessionSettings settings) = 0;
  // The inputs that now capture, in the order they started.
  virtual Outcome<std::vector<AudioInputKind>> start_inputs() = 0;
  virtual rt::Task<SttConnectionState> stt_connection_state() = 0;
  virtual Outcome<void> start_lease_heartbeat() = 0;
  virtual Outcome<void> set_tts(bool enabled) = 0;
  virtual Outcome<void> stop_inputs() = 0;
  virtual Outcome<void> stop_stt() = 0;
  virtual Outcome<void> release_lease() = 0;
};

inline constexpr std::chrono::seconds kStopTimeLimit{3};

struct CoordinatorOptions {
  // Measures the teardown limit; tests shorten the limit instead of waiting.
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  rt::Clock::duration stop_time_limit = kStopTimeLimit;
};

class SessionCoordinator {
 public:
  explicit SessionCoordinator(std::shared_ptr<RuntimeServices> services,
                              CoordinatorOptions options = {});
  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  // A copy of the state as it stands; may show "starting" or "stopping".
  SessionSnapshot snapshot() const;

  // Starts a session with already normalised settings. While a session is
  // starting or running, the same source gets that session back untouched and
  // another source is refused. A failing step is undone and its error
  // returned with the session idle again.
  rt::Task<std::expected<SessionSnapshot, AppError>> start(SessionSettings settings,
                                                           EntitlementSource source);

  // Tears the session down (inputs, transcription, speech, lease) and leaves it
  // idle whatever happens. Returns the first teardown error, or
  // "session_stop_timeout" when the teardown overruns its limit.
  rt::Task<std::expected<SessionSnapshot, AppError>> stop();

  // The transcription connection was lost: phase error and connection failed
  // in one change. Takes effect even while a start or stop is running.
  SessionSnapshot mark_failed();

  static AppError source_already_active_error();
  static AppError stt_not_ready_error();
  static AppError stop_timeout_error();

 private:
  struct UndoFlags {
    bool inputs = false;
    bool transcription = false;
    bool speech = false;
    bool lease = false;
  };

  rt::Task<void> rollback_start(UndoFlags undo);
  void reset_idle();

  std::shared_ptr<RuntimeServices> services_;
  CoordinatorOptions options_;
  // Serialises whole starts and stops; guards no data. Always taken before
  // state_mu_, which is never held across a suspension point.
  rt::AsyncMutex op_lock_;
  mutable std::mutex state_mu_;
  SessionState state_;
};

}  // namespace sorvanel::session
