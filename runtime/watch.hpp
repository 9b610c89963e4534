// Watch<T>: a single current value that tasks can observe.
//
//   rt::Watch<bool> cancel(false);            // the sending end, holding the initial value
//   auto rx = cancel.subscribe();              // the value at this moment counts as seen
//   cancel.send(true);                         // any thread; stored even when nobody watches
//   if (co_await rx.changed()) use(rx.borrow_and_update());   // false: every sender is gone
//   bool now = rx.borrow();                    // latest value, without marking it seen
//
// `changed()` completes when a value newer than the last one this receiver saw exists (marking
// it seen), or returns false once every sender is gone and nothing unseen is left. Several sends
// between two looks are seen as one change: watchers see only the latest value.
// Copies of a Watch are more senders of the same value. Senders post the continuation of
// waiting receivers; they never resume them inline. `changed()` is cancellation-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    bool closed = false;
    detail::WaitList waiting;

    void wake_all_locked() { waiting.wake_all(); }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& o) : Receiver(o.st_) {
      std::lock_guard lock(st_->mu);
      seen_ = o.seen_;
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(st_, o.st_);
      std::swap(seen_, o.seen_);
      return *this;
    }
    ~Receiver() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      --st_->receivers;
    }

    T borrow() const {
      std::lock_guard lock(st_->mu);
      return st_->value;
    }
    T borrow_and_update() {
      std::lock_guard lock(st_->mu);
      seen_ = st_->version;
      return st_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(st_->mu);
      return st_->version != seen_;
    }

    // True when a newer value exists (now marked seen); false when the senders are gone.
    Task<bool> changed() {
      auto st = st_;
      for (;;) {
        {
          std::lock_guard lock(st->mu);
          if (st->version != seen_) {
            seen_ = st->version;
            co_return true;
          }
          if (st->closed) co_return false;
        }
        auto w = std::make_shared<detail::Waiter>();
        detail::Unlink unlink(st->mu, *w);
        auto ready = [&] {
          if (st->version != seen_ || st->closed) return true;
          st->waiting.push_back(w.get());
          return false;
        };
        co_await detail::park(detail::mutex_of(st), w, ready);
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mu);
      seen_ = st_->version;
      ++st_->receivers;
    }
    std::shared_ptr<State> st_;
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Watch(Watch&& o) noexcept = default;
  Watch& operator=(Watch o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Watch() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) {
      st_->closed = true;
      st_->wake_all_locked();
    }
  }

  // Stores `value` (even with no receiver) and wakes the receivers that wait.
  void send(T value) {
    std::lock_guard lock(st_->mu);
    st_->value = std::move(value);
    ++st_->version;
    st_->wake_all_locked();
  }

  // Calls `modify(T&)` under the channel's lock; when it returns true the change is published.
  // `modify` must be short and must not touch this channel.
  template <class F>
  bool send_modify(F&& modify) {
    std::lock_guard lock(st_->mu);
    if (!modify(st_->value)) return false;
    ++st_->version;
    st_->wake_all_locked();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  Receiver subscribe() const { return Receiver(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::rt
