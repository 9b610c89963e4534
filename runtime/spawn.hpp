// Tasks: `spawn` starts a coroutine on its own strand of an executor and returns a JoinHandle.
//
//   rt::JoinHandle<int> h = rt::spawn(ex, compute());          // or spawn(ex, [=] { return f(); })
//   std::expected<int, rt::JoinError> r = co_await h.join();   // waits; never cancels the task
//   h.abort();                                                 // any thread; see below
//
// - `spawn` may be called from any thread (the GUI thread starts tasks too). The task starts
//   after `spawn` returns, never inline.
// - Dropping the handle detaches the task: it keeps running to its end.
// - `join()` waits for the end and hands over the result. If the waiting coroutine is cancelled
//   (or gives up through a timeout) it stops waiting, but the task goes on; join again later.
//   A successful join takes the value, so a handle joins successfully at most once.
// - An exception escaping the task is an abnormal end: join yields JoinError{kFailed} holding it.
// - `abort()` asks the task to stop: a terminal cancellation is emitted on the task's own strand,
//   so it takes effect at the task's next suspension point (its pending wait throws
//   operation_aborted). A task that had already finished keeps its result; an aborted task joins
//   as JoinError{kAborted}. Several aborts are one abort.
// - `AbortHandle` is a copyable way to abort without being able to join.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

class JoinError {
 public:
  enum Kind { kAborted, kFailed };
  JoinError(Kind kind, std::exception_ptr error) : kind_(kind), error_(std::move(error)) {}
  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == kAborted; }
  bool is_failed() const { return kind_ == kFailed; }
  // The exception that ended the task (for an aborted task, usually operation_aborted).
  std::exception_ptr error() const { return error_; }
  // "aborted", or "failed: <what()>" when the exception is a std::exception.
  std::string describe() const;

 private:
  Kind kind_;
  std::exception_ptr error_;
};

namespace detail {

struct TaskStateBase {
  std::mutex mu;
  WaitList joiners;
  bool finished = false;
  bool abort_requested = false;
  bool joined = false;
  std::exception_ptr error;
  asio::cancellation_signal abort_signal;  // emitted on `strand` only
  Executor strand;

  // Marks the task finished (under mu) and wakes every joiner.
  void finish_locked();
  void request_abort(const std::shared_ptr<TaskStateBase>& self);
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {};

// The machinery every task shares, compiled once in spawn.cpp rather than per result type:
// starts `body` on a new strand of `ex` (posted, never inline) with `st`'s abort signal as its
// cancellation, and marks `st` finished, with the exception that escaped, when it ends.
void start_task(const std::shared_ptr<TaskStateBase>& st, const Executor& ex, Task<void> body);
// Completes once `st` has finished. Throws operation_aborted when the waiter is cancelled.
Task<void> wait_finished(std::shared_ptr<TaskStateBase> st);

// Runs `task` and keeps its value in `st` for the joiner; `st` is marked finished only after
// this has returned, under its lock, which is what publishes the value.
template <class T>
Task<void> run_keeping_value(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  st->value.emplace(co_await std::move(task));
}

struct JoinAccess;

}  // namespace detail

class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> st) : st_(std::move(st)) {}
  void abort() const {
    if (st_) st_->request_abort(st_);
  }
  bool is_finished() const;

 private:
  std::shared_ptr<detail::TaskStateBase> st_;
};

template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return AbortHandle(st_).is_finished(); }
  void abort() const { AbortHandle(st_).abort(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  // Forget the task; it runs on. Same as dropping the handle.
  void detach() { st_.reset(); }

  // Waits for the task's end. Throws operation_aborted if the waiting coroutine is cancelled
  // (the task is unaffected), std::logic_error if the value was already taken.
  Task<Result> join() const { return join_impl(st_); }

 private:
  friend struct detail::JoinAccess;

  static Task<Result> join_impl(std::shared_ptr<detail::TaskState<T>> st) {
    if (!st) throw std::logic_error("join on an empty JoinHandle");
    co_await detail::wait_finished(st);
    co_return take_result(*st);
  }

  static Result take_result(detail::TaskState<T>& st) {
    std::lock_guard lock(st.mu);
    if (st.error) {
      return Result(std::unexpect, st.abort_requested ? JoinError::kAborted : JoinError::kFailed,
                    st.error);
    }
    if constexpr (std::is_void_v<T>) {
      return Result();
    } else {
      if (st.joined) throw std::logic_error("task result already taken");
      st.joined = true;
      return Result(std::move(*st.value));
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>();
  if constexpr (std::is_void_v<T>) {
    detail::start_task(st, ex, std::move(task));
  } else {
    detail::start_task(st, ex, detail::run_keeping_value(st, std::move(task)));
  }
  return JoinHandle<T>(std::move(st));
}

namespace detail {
// For the runtime's own combinators that wait for a task without joining it first.
struct JoinAccess {
  template <class T>
  static std::shared_ptr<TaskStateBase> state(const JoinHandle<T>& h) {
    return h.st_;
  }
  // The result of a task that has finished.
  template <class T>
  static typename JoinHandle<T>::Result take_result(const JoinHandle<T>& h) {
    return JoinHandle<T>::take_result(*h.st_);
  }
};
}  // namespace detail

// Spawns the coroutine returned by `f()`; `f` (and its captures) lives as long as the task.
template <class F>
requires std::invocable<F&>
auto spawn(const Executor& ex, F f) {
  using Aw = std::invoke_result_t<F&>;
  using T = typename Aw::value_type;
  return spawn<T>(ex, [](F f) -> Task<T> { co_return co_await f(); }(std::move(f)));
}

}  // namespace sorvanel::rt
