#include "runtime/notify.hpp"

namespace sorvanel::rt {

namespace {
constexpr std::uint64_t kWokenByOne = 1;
constexpr std::uint64_t kWokenByAll = 2;
constexpr std::uint64_t kConsumed = 3;
}  // namespace

Notify::Notified::Notified(std::shared_ptr<State> st)
    : st_(std::move(st)), w_(std::make_shared<detail::Waiter>()) {
  std::lock_guard lock(st_->mu);
  if (st_->permit) {
    st_->permit = false;
    w_->woken = true;
    w_->tag = kWokenByOne;
  } else {
    st_->waiters.push_back(w_.get());
  }
}

Notify::Notified::~Notified() {
  if (!st_) return;  // moved from
  std::lock_guard lock(st_->mu);
  if (w_->list != nullptr) {
    w_->list->remove(w_.get());
  } else if (w_->woken && w_->tag == kWokenByOne) {
    // This registration took a wake-up it will never use: hand it to the next waiter.
    notify_one_locked(*st_);
  }
}

Task<void> Notify::Notified::wait() {
  auto st = st_;
  auto w = w_;
  auto ready = [&] {
    if (w->woken && w->tag != kConsumed) return true;
    if (w->list == nullptr) {  // used before: register again
      w->woken = false;
      w->tag = 0;
      st->waiters.push_back(w.get());
    }
    return false;
  };
  co_await detail::park(detail::mutex_of(st), w, ready);
  std::lock_guard lock(st->mu);
  w->tag = kConsumed;
}

void Notify::notify_one_locked(State& st) {
  detail::Waiter* w = st.waiters.pop_front();
  if (w == nullptr) {
    st.permit = true;
    return;
  }
  w->woken = true;
  w->tag = kWokenByOne;
  if (w->armed) {
    w->armed = false;
    w->complete({});
  }
}

void Notify::notify_one() {
  std::lock_guard lock(st_->mu);
  notify_one_locked(*st_);
}

void Notify::notify_waiters() {
  std::lock_guard lock(st_->mu);
  while (detail::Waiter* w = st_->waiters.pop_front()) {
    w->woken = true;
    w->tag = kWokenByAll;
    if (w->armed) {
      w->armed = false;
      w->complete({});
    }
  }
}

Task<void> Notify::wait() {
  auto st = st_;
  Notified n(std::move(st));
  co_await n.wait();
}

}  // namespace sorvanel::rt
