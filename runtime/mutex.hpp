// AsyncMutex: a lock that tasks hold across suspension points.
//
//   rt::AsyncMutex op_lock;
//   {
//     auto guard = co_await op_lock.lock();   // FIFO: waiters get the lock in arrival order
//     co_await do_the_whole_operation();
//   }                                          // released here (or guard.unlock())
//   if (auto g = op_lock.try_lock()) { ... }   // never waits
//
// Release hands the lock directly to the oldest waiter and posts its continuation (never inline).
// A waiter whose lock() is cancelled (abort, timeout) leaves the queue and throws
// operation_aborted; it never ends up holding the lock. If the lock had already been handed to
// it, the wait completes normally and the guard releases it as usual.
// The guard may be released from any thread. The mutex must outlive its guards.
//
// A place in the queue can be taken without waiting, and waited for later:
//   auto place = op_lock.reserve();           // never waits: the FIFO place is taken now
//   spawn(ex, [place = std::move(place)]() mutable -> Task<void> {
//     auto guard = co_await place.acquire();  // completes when the lock reaches this place
//   });
// Destroying a reservation gives its place up, or passes on a lock already handed to it. A
// cancelled acquire() leaves the queue like a cancelled lock(). The reservation must outlive its
// acquire().
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return st_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
      if (st_) release(*std::exchange(st_, nullptr));
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&&) noexcept = default;
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        give_up();
        st_ = std::move(o.st_);
        w_ = std::move(o.w_);
      }
      return *this;
    }
    ~Reservation() { give_up(); }
    bool valid() const { return st_ != nullptr; }
    // Completes with the guard once the lock has been handed to this place (at once when it
    // already was). At most once per reservation.
    Task<Guard> acquire();

   private:
    friend class AsyncMutex;
    explicit Reservation(std::shared_ptr<State> st);
    void give_up();
    std::shared_ptr<State> st_;
    std::shared_ptr<detail::Waiter> w_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Takes the next place in the queue now (the lock itself when it is free).
  Reservation reserve() { return Reservation(st_); }
  bool is_locked() const;

 private:
  static Task<Guard> lock_impl(std::shared_ptr<State> st);
  static void release(State& st);
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::rt
