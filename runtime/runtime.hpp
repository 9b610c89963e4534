// The asynchronous runtime: a multi-threaded io_context for tasks plus a separate thread pool for
// blocking work.
//
//   rt::Runtime runtime;                                  // worker + blocking threads start now
//   auto handle = rt::spawn(runtime.executor(), my_task());  // see runtime/spawn.hpp
//   int n = runtime.block_on(compute());                  // from a thread that is NOT a worker
//
// Inside a task, blocking calls (device opens, synchronous I/O) go to the blocking pool:
//   auto bytes = co_await rt::run_blocking([&] { return read_file(path); });
// The result (or the exception thrown by the function) comes back on the task's executor.
// A blocking function cannot be interrupted: cancelling the awaiting task takes effect once the
// function has returned.
//
// Destroying the Runtime stops the workers, joins them and destroys every task that has not
// finished (its locals are destroyed; it is not resumed).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace sorvanel::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

struct RuntimeOptions {
  unsigned worker_threads = 0;    // 0: hardware concurrency, at least 2
  unsigned blocking_threads = 8;  // threads for run_blocking
};

class Runtime {
 public:
  Runtime() : Runtime(RuntimeOptions{}) {}
  explicit Runtime(RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `task` on the runtime and waits for its result on the calling thread (for main and
  // tests). Never call it from a worker thread: it would wait for itself.
  template <class T>
  T block_on(Task<T> task);

  // Stops the workers and joins them. Idempotent; the destructor calls it.
  void shutdown();

  // The runtime whose worker thread is calling, or null.
  static Runtime* current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

namespace detail {
// The blocking pool of the calling worker's runtime, or a process-wide pool otherwise.
asio::thread_pool& blocking_pool_for_caller();

// A pool thread that posts a completion to a context is still inside post() (signalling the
// context's scheduler, then dropping its work count) when the completion may already run on
// another thread; whoever awaited it may then destroy the context under that thread. The
// completion waits at this fence until the pool thread has left the context alone. The wait is
// only the few instructions between post()'s unlock and its return.
class PostFence {
 public:
  void open() {
    open_.store(true, std::memory_order_release);
    open_.notify_one();
  }
  void wait() const { open_.wait(false, std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};
}  // namespace detail

// Runs `f` on `pool` and resumes the caller on its own executor with f's result or exception.
template <class F>
auto run_blocking_on(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, &f](auto handler) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [&f, h = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            auto fence = std::make_shared<detail::PostFence>();
            asio::post(work.get_executor(), [h = std::move(h), error, fence]() mutable {
              fence->wait();
              std::move(h)(error);
            });
            work.reset();
            fence->open();
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            [&pool, &f](auto handler) {
              auto work = asio::make_work_guard(asio::get_associated_executor(handler));
              asio::post(pool, [&f, h = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  value.emplace(f());
                } catch (...) {
                  error = std::current_exception();
                }
                auto fence = std::make_shared<detail::PostFence>();
                asio::post(work.get_executor(),
                           [h = std::move(h), error, value = std::move(value), fence]() mutable {
                             fence->wait();
                             std::move(h)(error, std::move(value));
                           });
                work.reset();
                fence->open();
              });
            },
            asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs `f` on the blocking pool of the calling task's runtime.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  co_return co_await run_blocking_on(detail::blocking_pool_for_caller(), std::move(f));
}

namespace detail {
// The wait behind every block_on, compiled once (runtime.cpp): runs `body` on `ex` and returns on
// the calling thread when it has ended, rethrowing what escaped it.
void block_on_task(const Executor& ex, Task<void> body);

template <class T>
Task<void> run_into(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// block_on for an arbitrary executor (same warning as Runtime::block_on).
template <class T>
T block_on(const Executor& ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_task(ex, std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_task(ex, detail::run_into(out, std::move(task)));
    return std::move(*out);
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  return rt::block_on(executor(), std::move(task));
}

}  // namespace sorvanel::rt
