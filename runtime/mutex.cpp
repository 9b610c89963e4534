#include "runtime/mutex.hpp"

#include <stdexcept>
#include <utility>

namespace sorvanel::rt {

namespace {
constexpr std::uint64_t kTaken = 1;
}  // namespace

Task<AsyncMutex::Guard> AsyncMutex::lock() { return lock_impl(st_); }

Task<AsyncMutex::Guard> AsyncMutex::lock_impl(std::shared_ptr<State> st) {
  {
    // Free means nobody queues (release hands over directly), so taking it here is fair.
    std::lock_guard lock(st->mu);
    if (!st->locked) {
      st->locked = true;
      co_return Guard(st);
    }
  }
  auto w = std::make_shared<detail::Waiter>();
  // If this frame is destroyed between the hand-over and its resumption, the lock it was given
  // must not stay held by nobody.
  struct Cleanup {
    State& st;
    detail::Waiter& w;
    ~Cleanup() {
      bool pass_on = false;
      {
        std::lock_guard lock(st.mu);
        if (w.list != nullptr) {
          w.list->remove(&w);
        } else if (w.woken && w.tag != kTaken) {
          w.tag = kTaken;
          pass_on = true;
        }
      }
      if (pass_on) release(st);
    }
  } cleanup{*st, *w};
  auto ready = [&] {
    if (!st->locked) {
      st->locked = true;
      w->woken = true;
      return true;
    }
    st->waiters.push_back(w.get());
    return false;
  };
  co_await detail::park(detail::mutex_of(st), w, ready);
  {
    std::lock_guard lock(st->mu);
    w->tag = kTaken;
  }
  co_return Guard(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(st_->mu);
  return st_->locked;
}

void AsyncMutex::release(State& st) {
  std::shared_ptr<detail::Waiter> next;
  {
    std::lock_guard lock(st.mu);
    if (detail::Waiter* w = st.waiters.pop_front()) {
      // Hand over: the lock stays held, now on behalf of w. A reservation whose
      // acquire() has not started yet finds it there when it does.
      w->woken = true;
      if (w->armed) {
        w->armed = false;
        next = w->shared_from_this();
      }
    } else {
      st.locked = false;
    }
  }
  // Completed outside the lock: on a context that is shutting down, posting
  // destroys the waiter's frame at once, and its clean-up takes this lock.
  // Disarmed under the lock, the waiter can be completed by nobody else.
  if (next) next->complete({});
}

AsyncMutex::Reservation::Reservation(std::shared_ptr<State> st)
    : st_(std::move(st)), w_(std::make_shared<detail::Waiter>()) {
  std::lock_guard lock(st_->mu);
  if (!st_->locked) {
    st_->locked = true;
    w_->woken = true;
  } else {
    st_->waiters.push_back(w_.get());
  }
}

void AsyncMutex::Reservation::give_up() {
  if (!st_) return;
  auto st = std::exchange(st_, nullptr);
  auto w = std::exchange(w_, nullptr);
  bool pass_on = false;
  {
    std::lock_guard lock(st->mu);
    if (w->list != nullptr) {
      w->list->remove(w.get());
    } else if (w->woken && w->tag != kTaken) {
      // Handed to this place but never taken: the next one gets it.
      w->tag = kTaken;
      pass_on = true;
    }
  }
  if (pass_on) release(*st);
}

Task<AsyncMutex::Guard> AsyncMutex::Reservation::acquire() {
  if (!st_) throw std::logic_error("acquire on an empty reservation");
  auto st = st_;
  auto w = w_;
  {
    std::lock_guard lock(st->mu);
    if (w->tag == kTaken) throw std::logic_error("reservation already acquired");
  }
  try {
    // Already queued by the reservation: wait unless the lock has reached it.
    auto ready = [&] { return w->woken; };
    co_await detail::park(detail::mutex_of(st), w, ready);
  } catch (...) {
    // Cancelled: the place goes at once, and with it a lock handed over meanwhile.
    give_up();
    throw;
  }
  {
    std::lock_guard lock(st->mu);
    w->tag = kTaken;
  }
  co_return Guard(st);
}

}  // namespace sorvanel::rt
