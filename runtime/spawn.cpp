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

}  // namespace detail
}  // namespace sorvanel::rt
