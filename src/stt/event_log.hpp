// Test support: gathers every event a manager publishes, for the tests of
// the recognition manager. Not part of the application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "stt/manager.hpp"

namespace sorvanel::stt::testing {

// Collects every event of one subscription on a task of the runtime. The
// state is shared with that task, which may outlive the log.
class EventLog {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SttEvent> events;
  };

 public:
  // Subscribes at once: every event published from here on is gathered.
  EventLog(rt::Runtime& runtime, const SttManager& manager) : st_(std::make_shared<State>()) {
    rt::spawn(
        runtime.executor(),
        [](std::shared_ptr<State> st, rt::Broadcast<SttEvent>::Receiver rx) -> rt::Task<void> {
          for (;;) {
            auto e = co_await rx.recv();
            if (!e) {
              if (e.error().is_closed()) co_return;
              continue;
            }
            std::lock_guard lock(st->mu);
            st->events.push_back(std::move(*e));
            st->cv.notify_all();
          }
        }(st_, manager.subscribe()));
  }

  std::vector<SttEvent> events() const {
    std::lock_guard lock(st_->mu);
    return st_->events;
  }

  // Waits until `pred` holds for the events gathered so far; false when the
  // limit ran out first.
  bool wait(const std::function<bool(const std::vector<SttEvent>&)>& pred,
            std::chrono::milliseconds limit) const {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, limit, [&] { return pred(st_->events); });
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sorvanel::stt::testing
