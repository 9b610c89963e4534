// Internal machinery shared by the runtime's primitives: a parked coroutine ("Waiter"), the
// intrusive FIFO it sits in, and `park`, which suspends the calling coroutine until a waker
// completes it or its cancellation slot fires.
//
// Rules every primitive follows:
//  - A waiter's queue links and flags are guarded by the owning primitive's std::mutex.
//  - Wakers never resume a coroutine inline: `Waiter::complete` posts the continuation to the
//    waiter's own executor.
//  - A waiter that never completes (the runtime shuts down first) is released by a service of
//    its execution context, so a coroutine frame is never leaked by a wait that never ends.
// Application code does not use this header directly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace sorvanel::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList;
class WaitRegistry;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Posts the continuation with `ec` to the waiter's executor. Called exactly once per park,
  // by whoever took the waiter out of its queue (or by `park` itself when it need not wait).
  // Safe to call with the owner's mutex held: it only posts.
  void complete(error_code ec);

  // --- guarded by the owner's mutex ---
  WaitList* list = nullptr;  // the queue the waiter sits in, if any
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool armed = false;             // a suspended coroutine waits for complete()
  bool cancel_requested = false;  // cancellation arrived before the waiter was armed
  bool woken = false;             // the primitive chose this waiter (grant, notification)
  std::uint64_t tag = 0;          // primitive-specific detail of the wake-up

  // --- written before `armed`, read by complete() and the cancellation handler ---
  std::move_only_function<void(error_code)> resume;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::shared_ptr<std::mutex> owner_mutex;

  // --- guarded by the registry's mutex ---
  WaitRegistry* registry = nullptr;
  Waiter* reg_prev = nullptr;
  Waiter* reg_next = nullptr;
};

// Intrusive FIFO of waiters; guarded by the owner's mutex.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  void push_back(Waiter* w);
  void remove(Waiter* w);
  Waiter* pop_front();
  // Empties the queue, completing every waiter in it (in queue order) with success.
  void wake_all();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Takes a waiter out of whatever queue still holds it when the waiting frame
// ends early: destroyed while suspended, or resumed by a cancellation.
class Unlink {
 public:
  Unlink(std::mutex& mu, Waiter& w) noexcept : mu_(mu), w_(w) {}
  Unlink(const Unlink&) = delete;
  Unlink& operator=(const Unlink&) = delete;
  ~Unlink() {
    std::lock_guard lock(mu_);
    if (w_.list != nullptr) w_.list->remove(&w_);
  }

 private:
  std::mutex& mu_;
  Waiter& w_;
};

// Tracks the armed waiters of one execution context so that its shutdown can release them.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& ctx);

  void attach(Waiter* w);
  // True when `w` was still attached (its caller now owns the completion).
  bool detach(Waiter* w);

 private:
  void shutdown() override;
  std::mutex mu_;
  Waiter* head_ = nullptr;
};

void attach_to_registry(Waiter& w);

struct CancelWaiter {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type_t) const;
};

// Arms `w` with the coroutine's handler and runs `check` under the owner's mutex. `check`
// returns true when the wait is already satisfied; otherwise it must have queued `w`.
template <class Check, class Handler>
void start_park(const std::shared_ptr<std::mutex>& mu, const std::shared_ptr<Waiter>& w,
                Check& check, Handler&& handler) {
  w->slot = asio::get_associated_cancellation_slot(handler);
  w->executor = asio::get_associated_executor(handler);
  w->owner_mutex = mu;
  w->resume = [h = std::move(handler)](error_code ec) mutable { std::move(h)(ec); };
  attach_to_registry(*w);
  if (w->slot.is_connected()) w->slot.template emplace<CancelWaiter>(CancelWaiter{w});
  enum { kWait, kReady, kAborted } outcome;
  {
    std::lock_guard lock(*mu);
    if (w->cancel_requested) {
      outcome = kAborted;
    } else if (check()) {
      outcome = kReady;
    } else {
      w->armed = true;
      outcome = kWait;
    }
  }
  if (outcome == kReady) w->complete({});
  if (outcome == kAborted) w->complete(asio::error::operation_aborted);
}

// Suspends until `w` is completed. Throws boost::system::system_error(operation_aborted) when
// the coroutine's cancellation slot fires first; the waiter has then left its queue.
template <class Check>
asio::awaitable<void> park(std::shared_ptr<std::mutex> mu, std::shared_ptr<Waiter> w, Check check) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) { start_park(mu, w, check, std::move(handler)); }, asio::use_awaitable);
}

// Aliases a primitive's state as the mutex that guards its waiters, keeping the state alive.
template <class State>
std::shared_ptr<std::mutex> mutex_of(const std::shared_ptr<State>& st) {
  return std::shared_ptr<std::mutex>(st, &st->mu);
}

}  // namespace sorvanel::rt::detail
