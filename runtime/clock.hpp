// Clocks and sleeping, injectable so that timed behaviour is tested in milliseconds.
//
// Components that wait for time take a `std::shared_ptr<rt::Clock>` (default: rt::steady_clock())
// and never read the system clocks or create timers themselves:
//   co_await clock->sleep(std::chrono::seconds(15));      // cancellable (throws operation_aborted)
//   auto started = clock->now();                           // monotonic
//   auto stamp = clock->wall_now();                        // calendar time for records
//
// Tests use ManualClock: time stands still until the test moves it.
//   auto clock = std::make_shared<rt::ManualClock>();
//   ... start the task under test, wait until clock->sleepers() == 1 ...
//   clock->advance(std::chrono::seconds(15));   // wakes (posts) every sleeper now due
// `advance` wakes sleepers in deadline order; sleepers due at the same instant wake in the order
// they started sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual wall_time_point wall_now() const = 0;
  // Completes at `deadline` (at once when it has passed; still never inline).
  virtual Task<void> sleep_until(time_point deadline) = 0;
  Task<void> sleep(duration d);
};

// The real clocks; sleeping uses an Asio steady_timer on the caller's executor.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time_point wall_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(time_point deadline) override;
};

std::shared_ptr<Clock> steady_clock();

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant; wall time starts at `wall_start`.
  explicit ManualClock(
      wall_time_point wall_start = wall_time_point(std::chrono::seconds(1767225600)));

  time_point now() const override;
  wall_time_point wall_now() const override;
  Task<void> sleep_until(time_point deadline) override;

  // Moves time forward by `d` and wakes the sleepers now due.
  void advance(duration d);
  // Moves time to the earliest pending deadline (if any) and wakes what is due; returns false
  // when nobody sleeps.
  bool advance_to_next();
  // How many tasks are sleeping now.
  std::size_t sleepers() const;

 private:
  struct State {
    mutable std::mutex mu;
    time_point now;
    wall_time_point wall;
    detail::WaitList sleepers;  // deadline in Waiter::tag (ticks since the epoch)
  };
  static void wake_due_locked(State& st);
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::rt
