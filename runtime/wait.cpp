#include "runtime/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorvanel::rt::detail {

Waiter::~Waiter() {
  if (registry != nullptr) registry->detach(this);
}

void Waiter::complete(error_code ec) {
  if (registry != nullptr && !registry->detach(this)) return;  // released by a shutdown
  // The posted function owns the handler (and through it the coroutine frame), so a context
  // that is destroyed before running it destroys the frame too.
  asio::post(executor, [self = shared_from_this(), ec, resume = std::move(resume)]() mutable {
    // The slot belongs to the coroutine; clear it before resuming so the next operation can
    // install its own handler (and so the handler's reference to this waiter is dropped).
    if (self->slot.is_connected()) self->slot.clear();
    self.reset();
    resume(ec);
  });
}

void WaitList::push_back(Waiter* w) {
  w->list = this;
  w->next = nullptr;
  w->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void WaitList::remove(Waiter* w) {
  if (w->list != this) return;
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->list = nullptr;
}

Waiter* WaitList::pop_front() {
  Waiter* w = head_;
  if (w != nullptr) remove(w);
  return w;
}

void WaitList::wake_all() {
  while (Waiter* w = pop_front()) {
    // A queued waiter is always armed (it is queued and armed under one lock
    // hold, and leaves the queue when it is cancelled); checked all the same
    // so that a waiter can never be completed twice.
    if (w->armed) {
      w->armed = false;
      w->complete({});
    }
  }
}

WaitRegistry::WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void WaitRegistry::attach(Waiter* w) {
  std::lock_guard lock(mu_);
  w->registry = this;
  w->reg_prev = nullptr;
  w->reg_next = head_;
  if (head_ != nullptr) head_->reg_prev = w;
  head_ = w;
}

bool WaitRegistry::detach(Waiter* w) {
  std::lock_guard lock(mu_);
  if (w->registry != this) return false;
  if (w->reg_prev != nullptr) {
    w->reg_prev->reg_next = w->reg_next;
  } else {
    head_ = w->reg_next;
  }
  if (w->reg_next != nullptr) w->reg_next->reg_prev = w->reg_prev;
  w->reg_prev = w->reg_next = nullptr;
  w->registry = nullptr;
  return true;
}

void WaitRegistry::shutdown() {
  // Each parked handler owns its coroutine frame, and the frame owns the waiter: drop the
  // handlers of waits that will never complete so that the frames are destroyed.
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      while (head_ != nullptr && !w) {
        Waiter* raw = head_;
        w = raw->weak_from_this().lock();
        head_ = raw->reg_next;
        if (head_ != nullptr) head_->reg_prev = nullptr;
        raw->reg_prev = raw->reg_next = nullptr;
        raw->registry = nullptr;
      }
    }
    if (!w) return;
    std::move_only_function<void(error_code)> dropped;
    {
      std::lock_guard lock(*w->owner_mutex);
      if (w->list != nullptr) w->list->remove(w.get());
      w->armed = false;
      dropped = std::move(w->resume);
    }
    if (w->slot.is_connected()) w->slot.clear();
    dropped = nullptr;
  }
}

namespace {
struct CancelWaiter {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type_t) const;
};

void attach_to_registry(Waiter& w) {
  auto& ctx = asio::query(w.executor, asio::execution::context);
  asio::use_service<WaitRegistry>(ctx).attach(&w);
}

void CancelWaiter::operator()(asio::cancellation_type_t) const {
  bool fire = false;
  {
    std::lock_guard lock(*w->owner_mutex);
    if (w->armed && w->list != nullptr) {
      w->list->remove(w.get());
      w->armed = false;
      fire = true;
    } else if (!w->armed) {
      w->cancel_requested = true;
    }
  }
  if (fire) w->complete(asio::error::operation_aborted);
}

template <class Handler>
void start_park(const std::shared_ptr<std::mutex>& mu, const std::shared_ptr<Waiter>& w,
                CheckRef check, Handler&& handler) {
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
}  // namespace

asio::awaitable<void> park(std::shared_ptr<std::mutex> mu, std::shared_ptr<Waiter> w,
                           CheckRef check) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) { start_park(mu, w, check, std::move(handler)); }, asio::use_awaitable);
}

}  // namespace sorvanel::rt::detail

#if defined(__SANITIZE_THREAD__)
// Asio counts the references to a type-erased executor (any_io_executor holding a strand) with
// a release decrement followed by an acquire fence. ThreadSanitizer does not model standalone
// fences, so it reports the final delete as racing with another thread's earlier decrement.
// Every binary that uses these primitives shares executors across threads, so the known false
// report is silenced here rather than in each test's environment.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}
#endif
