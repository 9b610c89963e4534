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

// Stores a task's value. A function template, so that the call in spawn's
// completion handler depends on the value's type: clang checks non-dependent
// member accesses even in a discarded branch.
template <class State, class V>
void store_value(State& st, V&& v) {
  st.value.emplace(std::forward<V>(v));
}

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
  static Task<Result> join_impl(std::shared_ptr<detail::TaskState<T>> st) {
    if (!st) throw std::logic_error("join on an empty JoinHandle");
    auto w = std::make_shared<detail::Waiter>();
    detail::Unlink unlink(st->mu, *w);
    co_await detail::park(detail::mutex_of(st), w, [&] {
      if (st->finished) return true;
      st->joiners.push_back(w.get());
      return false;
    });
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
  st->strand = asio::make_strand(ex);
  auto done = [st](std::exception_ptr e, auto&&... v) {
    std::lock_guard lock(st->mu);
    if (e) {
      st->error = e;
    } else if constexpr (sizeof...(v) == 1) {
      detail::store_value(*st, std::move(v)...);
    }
    st->finish_locked();
  };
  // co_spawn dispatches, which would run the task's first step inside this
  // call when the caller already runs on the same execution context; posting
  // the start keeps "never inline" true for every caller. An abort posts to
  // the same strand later, so it always finds the task started.
  asio::post(st->strand, [st, task = std::move(task), done = std::move(done)]() mutable {
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->abort_signal.slot(), std::move(done)));
  });
  return JoinHandle<T>(std::move(st));
}

// Spawns the coroutine returned by `f()`; `f` (and its captures) lives as long as the task.
template <class F>
requires std::invocable<F&>
auto spawn(const Executor& ex, F f) {
  using Aw = std::invoke_result_t<F&>;
  using T = typename Aw::value_type;
  return spawn<T>(ex, [](F f) -> Task<T> { co_return co_await f(); }(std::move(f)));
}

}  // namespace sorvanel::rt
