// Time limits for operations.
//
//   auto r = co_await rt::with_timeout(std::chrono::seconds(3), teardown());
//   if (!r) { /* rt::Elapsed: 3 s passed; teardown has been told to stop */ }
//
// `with_timeout(d, op)` runs `op` as a task of its own and races it against the clock. When the
// deadline comes first it emits the cancellation to `op` (abort) and returns Elapsed at once:
// it does not wait for `op` to acknowledge, so it is on time even when `op` ignores
// cancellation. When `op` finishes first its value is returned and an exception escaping `op`
// is rethrown here. Cancelling the caller cancels `op` too.
//
// `with_timeout_detached(d, op)` is the same race, but `op` is left running to its end when the
// deadline passes or the caller is cancelled (lifecycle operations that must not stop halfway).
//
// Both take an optional clock first (`with_timeout(clock, d, op)`), so tests drive the deadline
// with a ManualClock instead of waiting.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <expected>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::rt {

// The deadline passed before the operation finished.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

namespace detail {

// Races the end of the task behind `st` against `clock`'s deadline, compiled once (timeout.cpp)
// for every result type; true when the task finished first.
Task<bool> finished_within(std::shared_ptr<TaskStateBase> st, std::shared_ptr<Clock> clock,
                           Clock::duration d);

template <class T>
Task<std::expected<T, Elapsed>> race_deadline(std::shared_ptr<Clock> clock, Clock::duration d,
                                              Task<T> op, bool abort_on_give_up) {
  auto handle = spawn(co_await asio::this_coro::executor, std::move(op));
  struct GiveUp {
    JoinHandle<T>& handle;
    bool abort;
    ~GiveUp() {
      if (abort) handle.abort();
    }
  } give_up{handle, abort_on_give_up};
  const bool finished = co_await finished_within(JoinAccess::state(handle), std::move(clock), d);
  if (!finished) co_return std::unexpected(Elapsed{});
  give_up.abort = false;
  auto joined = JoinAccess::take_result(handle);
  if (!joined) {
    if (joined.error().is_failed() && joined.error().error()) {
      std::rethrow_exception(joined.error().error());
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>();
  } else {
    co_return std::expected<T, Elapsed>(std::move(*joined));
  }
}

}  // namespace detail

template <class T>
Task<std::expected<T, Elapsed>> with_timeout(std::shared_ptr<Clock> clock, Clock::duration d,
                                             Task<T> op) {
  return detail::race_deadline(std::move(clock), d, std::move(op), true);
}

template <class T>
Task<std::expected<T, Elapsed>> with_timeout(Clock::duration d, Task<T> op) {
  return detail::race_deadline(steady_clock(), d, std::move(op), true);
}

template <class T>
Task<std::expected<T, Elapsed>> with_timeout_detached(std::shared_ptr<Clock> clock,
                                                      Clock::duration d, Task<T> op) {
  return detail::race_deadline(std::move(clock), d, std::move(op), false);
}

template <class T>
Task<std::expected<T, Elapsed>> with_timeout_detached(Clock::duration d, Task<T> op) {
  return detail::race_deadline(steady_clock(), d, std::move(op), false);
}

}  // namespace sorvanel::rt
