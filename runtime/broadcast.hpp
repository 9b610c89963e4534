// Broadcast<T>: every receiver gets a copy of every item sent after it subscribed.
//
//   rt::Broadcast<Event> events(128);          // the sending end; capacity = items kept
//   auto rx = events.subscribe();              // sees only items sent from now on
//   events.send(ev);                           // any thread, audio callbacks included; never
//                                              // waits for receivers; returns how many exist
//   auto r = co_await rx.recv();               // std::expected<Event, BroadcastError>
//   if (!r && r.error().is_lagged()) { /* r.error().skipped items were lost; next recv
//                                         continues with the oldest item still kept */ }
//   if (!r && r.error().is_closed()) { /* every sender is gone and everything was read */ }
//
// Copies of a Broadcast are more senders of the same channel; the channel closes when the last
// copy is destroyed (or close() is called). Receivers still read what was sent before.
// recv is cancellation-safe: a cancelled recv takes nothing, the item stays for the next call.
// send posts the continuation of waiting receivers; it never resumes them inline. It allocates
// only to post those continuations (never when nobody waits), plus T's own copy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

struct BroadcastError {
  enum Kind { kEmpty, kLagged, kClosed };
  Kind kind;
  std::uint64_t skipped = 0;  // for kLagged
  bool is_empty() const { return kind == kEmpty; }
  bool is_lagged() const { return kind == kLagged; }
  bool is_closed() const { return kind == kClosed; }
  bool operator==(const BroadcastError&) const = default;
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}
    std::mutex mu;
    std::size_t capacity;
    std::vector<std::optional<T>> ring;  // item with sequence s sits at s % capacity
    std::uint64_t tail = 0;              // sequence of the next item
    std::size_t senders = 1;
    std::size_t receivers = 0;
    bool closed = false;
    detail::WaitList waiting;

    void close_locked() {
      closed = true;
      wake_all_locked();
    }
    void wake_all_locked() { waiting.wake_all(); }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        st_ = std::move(o.st_);
        next_ = o.next_;
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The next item, Lagged, or Closed; waits while nothing new has been sent.
    Task<std::expected<T, BroadcastError>> recv() {
      auto st = st_;
      for (;;) {
        if (auto r = try_recv(); r || !r.error().is_empty()) co_return r;
        auto w = std::make_shared<detail::Waiter>();
        detail::Unlink unlink(st->mu, *w);
        auto ready = [&] {
          if (st->tail != next_ || st->closed) return true;
          st->waiting.push_back(w.get());
          return false;
        };
        co_await detail::park(detail::mutex_of(st), w, ready);
      }
    }

    // Never waits: an item, or kEmpty / kLagged / kClosed.
    std::expected<T, BroadcastError> try_recv() {
      std::lock_guard lock(st_->mu);
      const std::uint64_t oldest = st_->tail > st_->capacity ? st_->tail - st_->capacity : 0;
      if (next_ < oldest) {
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return std::unexpected(BroadcastError{BroadcastError::kLagged, skipped});
      }
      if (next_ == st_->tail) {
        return std::unexpected(
            BroadcastError{st_->closed ? BroadcastError::kClosed : BroadcastError::kEmpty});
      }
      return T(*st_->ring[next_++ % st_->capacity]);
    }

    // A new receiver of the same channel that sees items sent from now on.
    Receiver resubscribe() const { return Receiver(st_); }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mu);
      next_ = st_->tail;
      ++st_->receivers;
    }
    void drop() {
      if (!st_) return;
      auto st = std::move(st_);  // outlives the lock below
      std::lock_guard lock(st->mu);
      --st->receivers;
    }
    std::shared_ptr<State> st_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : st_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Broadcast(Broadcast&& o) noexcept = default;
  Broadcast& operator=(const Broadcast& o) {
    if (this != &o) *this = Broadcast(o);
    return *this;
  }
  Broadcast& operator=(Broadcast&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Broadcast() { release(); }

  // Keeps `item` for every current receiver and wakes those that wait. Returns the number of
  // receivers (0: nobody listens and the item is dropped; that is not an error). After close()
  // items are dropped.
  std::size_t send(T item) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return 0;
    if (st_->receivers == 0) return 0;
    st_->ring[st_->tail % st_->capacity] = std::move(item);
    ++st_->tail;
    st_->wake_all_locked();
    return st_->receivers;
  }

  Receiver subscribe() const { return Receiver(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  // Closes the channel for every sender: receivers read what is kept, then get kClosed.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->close_locked();
  }
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::rt
