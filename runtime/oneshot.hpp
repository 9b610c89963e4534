// OneShot<T>: hands exactly one value from one sender to one receiver.
//
//   auto [tx, rx] = rt::OneShot<Reply>::channel();
//   tx.send(reply);                            // any thread, never waits; false: receiver gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt: the sender was dropped unsent
//
// The receiver's wait is cancellation-safe (the value stays until a recv takes it) and is woken
// by a posted continuation, never inline. Dropping the receiver makes later sends return false.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_gone = false;
    detail::WaitList waiting;
    void wake_locked() { waiting.wake_all(); }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Delivers `value`; false (value dropped) when the receiver is gone. Sends once: the sender
    // is spent afterwards.
    bool send(T value) {
      if (!st_) return false;
      auto st = std::move(st_);
      std::lock_guard lock(st->mu);
      st->sender_done = true;
      if (st->receiver_gone) {
        st->wake_locked();
        return false;
      }
      st->value.emplace(std::move(value));
      st->wake_locked();
      return true;
    }
    bool is_closed() const {
      if (!st_) return true;
      std::lock_guard lock(st_->mu);
      return st_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void finish() {
      if (!st_) return;
      auto st = std::move(st_);  // outlives the lock below
      std::lock_guard lock(st->mu);
      st->sender_done = true;
      st->wake_locked();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt when the sender was dropped without sending (or it was taken).
    Task<std::optional<T>> recv() {
      auto st = st_;
      auto w = std::make_shared<detail::Waiter>();
      detail::Unlink unlink(st->mu, *w);
      auto ready = [&] {
        if (st->sender_done) return true;
        st->waiting.push_back(w.get());
        return false;
      };
      co_await detail::park(detail::mutex_of(st), w, ready);
      std::lock_guard lock(st->mu);
      co_return std::exchange(st->value, std::nullopt);
    }

    // The value if it has arrived (taking it); nullopt otherwise.
    std::optional<T> try_recv() {
      std::lock_guard lock(st_->mu);
      return std::exchange(st_->value, std::nullopt);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void drop() {
      if (!st_) return;
      auto st = std::move(st_);  // outlives the lock below
      std::lock_guard lock(st->mu);
      st->receiver_gone = true;
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace sorvanel::rt
