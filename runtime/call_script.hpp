// The call log and scripted replies of an in-process fake of a remote API,
// for tests of the tasks that call it. Every call is recorded with its
// arguments as texts; each operation answers from a queue of replies, one
// per call, and a reply may be held until the test releases it.
//
//   rt::testing::CallScript script;
//   rt::testing::CallScript::Queue<Result<Reply>> replies;   // the fake's own, one per operation
//   script.push(replies, reply, /*hold=*/true, "status");   // the test scripts a held reply
//   auto step = co_await script.play("status", {args...}, replies);  // the fake answers a call
//   script.release("status");                               // the held reply goes out
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"

namespace sorvanel::rt::testing {

// One call a fake received.
struct RecordedCall {
  std::string op;
  std::vector<std::string> args;
  bool operator==(const RecordedCall&) const = default;
};

class CallScript {
 public:
  template <class R>
  struct Step {
    R reply;
    bool hold;
  };
  // The replies of one operation, first in first out; guarded by the script.
  template <class R>
  using Queue = std::deque<Step<R>>;

  // Queues `reply` on `queue` for a call of `op`; a held one waits for release(op).
  template <class R>
  void push(Queue<R>& queue, R reply, bool hold, std::string_view op) {
    std::lock_guard lock(mu_);
    if (hold) gate_locked(op);  // made before any call can wait on it
    queue.push_back(Step<R>{std::move(reply), hold});
  }

  // The queue of `key` in `queues`, made under the script's lock when new.
  template <class R>
  Queue<R>& queue_of(std::map<std::string, Queue<R>>& queues, std::string_view key) {
    std::lock_guard lock(mu_);
    return queues[std::string(key)];
  }

  // Lets one held call of `op` answer (or the next one, if none waits yet).
  void release(std::string_view op) { gate(op).notify_one(); }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
  }
  std::vector<RecordedCall> calls_of(std::string_view op) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedCall> out;
    for (const auto& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // For tests on a multi-threaded runtime: waits until `op` was called
  // `count` times, at most `limit`.
  bool wait_for_call(std::string_view op, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& c : calls_) n += (c.op == op);
      return n >= count;
    });
  }

  // Records a call of `op` and takes the next reply off `queue`, waiting
  // for release(op) when it is held; nothing when no reply was scripted.
  template <class R>
  Task<std::optional<R>> play(std::string op, std::vector<std::string> args, Queue<R>& queue) {
    std::optional<Step<R>> step;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(RecordedCall{op, std::move(args)});
      if (!queue.empty()) {
        step.emplace(std::move(queue.front()));
        queue.pop_front();
      }
      changed_.notify_all();
    }
    if (!step) co_return std::nullopt;
    if (step->hold) co_await gate(op).wait();
    co_return std::move(step->reply);
  }

 private:
  Notify& gate_locked(std::string_view op) {
    auto& g = gates_[std::string(op)];
    if (!g) g = std::make_unique<Notify>();
    return *g;
  }
  Notify& gate(std::string_view op) {
    std::lock_guard lock(mu_);
    return gate_locked(op);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::unique_ptr<Notify>> gates_;
};

}  // namespace sorvanel::rt::testing
