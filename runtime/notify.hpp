// Notify: a wake-up signal between threads and tasks.
//
//   rt::Notify signal;
//   signal.notify_one();      // any thread: wakes the oldest waiter, or remembers ONE wake-up
//   signal.notify_waiters();  // any thread: wakes every task registered now; remembers nothing
//   co_await signal.wait();   // takes the remembered wake-up, or waits for the next one
//
// Register before checking, so that a notify_waiters() between the check and the wait is not
// missed:
//   for (;;) {
//     auto notified = signal.notified();       // registered from this moment
//     if (auto item = try_take()) co_return *item;
//     co_await notified.wait();                // completes at once if woken meanwhile
//   }
// A registration is used for one wake-up. A registration that received notify_one's wake-up but
// is dropped without taking it passes the wake-up on, so it is never lost.
// Wake-ups post the waiter's continuation (never resume it inline) and do not allocate when
// nobody waits. A cancelled wait throws operation_aborted and leaves the queue.
#pragma once

#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

class Notify {
  struct State {
    std::mutex mu;
    bool permit = false;
    detail::WaitList waiters;
  };

 public:
  class Notified {
   public:
    Notified(Notified&&) noexcept = default;
    Notified& operator=(Notified&&) = delete;
    ~Notified();
    // Completes once this registration has been woken; at most once per registration.
    Task<void> wait();

   private:
    friend class Notify;
    explicit Notified(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
    std::shared_ptr<detail::Waiter> w_;
  };

  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Notified notified() { return Notified(st_); }
  Task<void> wait();

 private:
  static void notify_one_locked(State& st);
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::rt
