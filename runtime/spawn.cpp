#include "runtime/spawn.hpp"

namespace sorvanel::rt {

std::string JoinError::describe() const {
  if (kind_ == kAborted) return "aborted";
  try {
    if (error_) std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  } catch (...) {
  }
  return "failed";
}

bool AbortHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mu);
  return st_->finished;
}

namespace detail {

void TaskStateBase::finish_locked() {
  finished = true;
  while (Waiter* w = joiners.pop_front()) {
    if (w->armed) {
      w->armed = false;
      w->complete({});
    }
  }
}

void TaskStateBase::request_abort(const std::shared_ptr<TaskStateBase>& self) {
  {
    std::lock_guard lock(mu);
    if (finished || abort_requested) return;
    abort_requested = true;
  }
  // The signal is only ever touched on the task's strand, where the task itself runs.
  asio::post(strand, [self] {
    {
      std::lock_guard lock(self->mu);
      if (self->finished) return;
    }
    self->abort_signal.emit(asio::cancellation_type::all);
  });
}

void start_task(const std::shared_ptr<TaskStateBase>& st, const Executor& ex, Task<void> body) {
  st->strand = asio::make_strand(ex);
  auto done = [st](std::exception_ptr e) {
    std::lock_guard lock(st->mu);
    if (e) st->error = e;
    st->finish_locked();
  };
  // co_spawn dispatches, which would run the task's first step inside this
  // call when the caller already runs on the same execution context; posting
  // the start keeps "never inline" true for every caller. An abort posts to
  // the same strand later, so it always finds the task started.
  asio::post(st->strand, [st, body = std::move(body), done = std::move(done)]() mutable {
    asio::co_spawn(st->strand, std::move(body),
                   asio::bind_cancellation_slot(st->abort_signal.slot(), std::move(done)));
  });
}

Task<void> wait_finished(std::shared_ptr<TaskStateBase> st) {
  auto w = std::make_shared<Waiter>();
  Unlink unlink(st->mu, *w);
  auto ready = [&] {
    if (st->finished) return true;
    st->joiners.push_back(w.get());
    return false;
  };
  co_await park(mutex_of(st), w, ready);
}

}  // namespace detail
}  // namespace sorvanel::rt
