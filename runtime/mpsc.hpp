// Mpsc<T>: a bounded queue from many senders to one receiver.
//
//   auto [tx, rx] = rt::Mpsc<Command>::channel(32);
//   bool queued = co_await tx.send(cmd);     // waits while full; false: the receiver is gone
//   auto r = tx.try_send(cmd);               // never waits: kFull / kClosed
//   std::optional<Command> c = co_await rx.recv();   // nullopt: all senders gone, queue drained
//   rx.close();                              // discards what is queued; senders get false
//
// - Senders are counted: copies of a Sender are more senders; when the last is destroyed the
//   receiver drains the queue and then gets nullopt.
// - Senders waiting for room are served in arrival order; room freed by the receiver is handed to
//   the oldest waiting sender, never taken by a newcomer.
// - Cancellation-safe: a cancelled send has not queued its item and never queues it later; a
//   cancelled recv takes nothing. (Wrapping a send in with_timeout runs it as a task of its own,
//   which may still complete after the deadline; cancel the send itself to bound it.)
// - Wake-ups are posted, never run inline. The receiver and senders may live on any threads.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace sorvanel::rt {

enum class TrySendError { kFull, kClosed };
enum class TryRecvError { kEmpty, kClosed };

template <class T>
class Mpsc {
  static constexpr std::uint64_t kTaken = 1;

  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t reserved = 0;  // room handed to woken senders that have not queued yet
    std::size_t senders = 1;
    bool receiver_closed = false;
    detail::WaitList waiting_senders;
    detail::WaitList waiting_receiver;

    bool has_room_locked() const { return items.size() + reserved < capacity; }
    // Hands free room to the oldest waiting senders.
    void grant_locked() {
      while (has_room_locked() && !waiting_senders.empty()) {
        detail::Waiter* w = waiting_senders.pop_front();
        ++reserved;
        w->woken = true;
        w->armed = false;
        w->complete({});
      }
    }
    void wake_receiver_locked() {
      if (detail::Waiter* w = waiting_receiver.pop_front()) {
        w->armed = false;
        w->complete({});
      }
    }
    void wake_all_senders_locked() { waiting_senders.wake_all(); }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(st_, o.st_);
      return *this;
    }
    ~Sender() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->wake_receiver_locked();
    }

    // Queues `item`, waiting for room. False when the receiver is closed or gone.
    [[nodiscard]] Task<bool> send(T item) const { return send_impl(st_, std::move(item)); }

    std::expected<void, TrySendError> try_send(T item) const {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_closed) return std::unexpected(TrySendError::kClosed);
      if (!st_->waiting_senders.empty() || !st_->has_room_locked()) {
        return std::unexpected(TrySendError::kFull);
      }
      st_->items.push_back(std::move(item));
      st_->wake_receiver_locked();
      return {};
    }

    bool is_closed() const {
      std::lock_guard lock(st_->mu);
      return st_->receiver_closed;
    }

   private:
    friend class Mpsc;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    static Task<bool> send_impl(std::shared_ptr<State> st, T item) {
      {
        std::lock_guard lock(st->mu);
        if (st->receiver_closed) co_return false;
        if (st->waiting_senders.empty() && st->has_room_locked()) {
          st->items.push_back(std::move(item));
          st->wake_receiver_locked();
          co_return true;
        }
      }
      auto w = std::make_shared<detail::Waiter>();
      // If this frame goes away between being handed room and using it, give the room back.
      struct Cleanup {
        State& st;
        detail::Waiter& w;
        ~Cleanup() {
          std::lock_guard lock(st.mu);
          if (w.list != nullptr) {
            w.list->remove(&w);
          } else if (w.woken && w.tag != kTaken) {
            w.tag = kTaken;
            --st.reserved;
            st.grant_locked();
          }
        }
      } cleanup{*st, *w};
      auto ready = [&] {
        if (st->receiver_closed) return true;
        if (st->waiting_senders.empty() && st->has_room_locked()) {
          ++st->reserved;
          w->woken = true;
          return true;
        }
        st->waiting_senders.push_back(w.get());
        return false;
      };
      co_await detail::park(detail::mutex_of(st), w, ready);
      std::lock_guard lock(st->mu);
      if (w->woken) {
        w->tag = kTaken;
        --st->reserved;
      }
      if (st->receiver_closed) co_return false;
      if (!w->woken) co_return false;  // woken without room: only a close does that
      st->items.push_back(std::move(item));
      st->wake_receiver_locked();
      co_return true;
    }

    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The next item; nullopt once every sender is gone and the queue is empty, or after close().
    Task<std::optional<T>> recv() {
      auto st = st_;
      for (;;) {
        {
          auto r = try_recv();
          if (r) co_return std::move(*r);
          if (r.error() == TryRecvError::kClosed) co_return std::nullopt;
        }
        auto w = std::make_shared<detail::Waiter>();
        detail::Unlink unlink(st->mu, *w);
        auto ready = [&] {
          if (!st->items.empty() || st->senders == 0 || st->receiver_closed) return true;
          st->waiting_receiver.push_back(w.get());
          return false;
        };
        co_await detail::park(detail::mutex_of(st), w, ready);
      }
    }

    std::expected<T, TryRecvError> try_recv() {
      std::lock_guard lock(st_->mu);
      if (!st_->items.empty()) {
        T item = std::move(st_->items.front());
        st_->items.pop_front();
        st_->grant_locked();
        return item;
      }
      if (st_->senders == 0 || st_->receiver_closed) return std::unexpected(TryRecvError::kClosed);
      return std::unexpected(TryRecvError::kEmpty);
    }

    // Refuses further sends, discards what is queued and fails every waiting sender.
    void close() {
      if (!st_) return;
      std::deque<T> discarded;
      {
        std::lock_guard lock(st_->mu);
        st_->receiver_closed = true;
        discarded.swap(st_->items);
        st_->wake_all_senders_locked();
      }
    }

   private:
    friend class Mpsc;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity);
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace sorvanel::rt
