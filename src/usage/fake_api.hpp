#pragma once

// An in-process UsageApi and DeviceAccessProvider for tests of the usage
// manager and of the shell above it. Every call is recorded with its
// arguments; each operation answers from a queue of scripted replies, one
// per call, and a reply may be held until the test releases it. Nothing
// touches the network. Unscripted calls fail with "unscripted", so a test
// that forgot a reply notices (and an unscripted summary is a failed one).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_auth/manager.hpp"
#include "runtime/notify.hpp"
#include "usage/api.hpp"

namespace sorvanel::usage::testing {

struct ApiCall {
  std::string op;  // "prepare", "activate", "heartbeat", "stop" or "summary"
  std::vector<std::string> args;
  bool operator==(const ApiCall&) const = default;
};

class FakeUsageApi final : public UsageApi {
 public:
  void script_prepare(UsageResult<PrepareResponse> r, bool hold = false) {
    push(prepares_, std::move(r), hold, "prepare");
  }
  // `op`: "activate", "heartbeat" or "stop".
  void script_operation(std::string_view op, UsageResult<OperationResponse> r, bool hold = false) {
    std::lock_guard lock(mu_);
    if (hold) gate_locked(op);
    operations_[std::string(op)].push_back(Step<OperationResponse>{std::move(r), hold});
  }
  void script_summary(UsageResult<UsageSummary> r, bool hold = false) {
    push(summaries_, std::move(r), hold, "summary");
  }
  // Lets one held call of `op` answer (or the next one, if none waits yet).
  void release(std::string_view op) { gate(op).notify_one(); }

  std::vector<ApiCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
  }
  std::vector<ApiCall> calls_of(std::string_view op) const {
    std::lock_guard lock(mu_);
    std::vector<ApiCall> out;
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

  rt::Task<UsageResult<PrepareResponse>> prepare(std::string token, std::string client_instance_id,
                                                 std::string idempotency_key) override {
    std::vector<std::string> args{std::move(token), std::move(client_instance_id),
                                  std::move(idempotency_key)};
    co_return co_await play<PrepareResponse>("prepare", std::move(args), &prepares_);
  }
  rt::Task<UsageResult<OperationResponse>> operation(std::string token, std::string lease_id,
                                                     std::string operation,
                                                     std::string idempotency_key) override {
    std::deque<Step<OperationResponse>>* queue = nullptr;
    {
      std::lock_guard lock(mu_);
      queue = &operations_[operation];
    }
    std::vector<std::string> args{std::move(token), std::move(lease_id),
                                  std::move(idempotency_key)};
    co_return co_await play<OperationResponse>(operation, std::move(args), queue);
  }
  rt::Task<UsageResult<UsageSummary>> summary(std::string token) override {
    std::vector<std::string> args{std::move(token)};
    co_return co_await play<UsageSummary>("summary", std::move(args), &summaries_);
  }

 private:
  template <class T>
  struct Step {
    UsageResult<T> reply;
    bool hold;
  };

  template <class T>
  void push(std::deque<Step<T>>& q, UsageResult<T> r, bool hold, std::string_view op) {
    std::lock_guard lock(mu_);
    if (hold) gate_locked(op);  // made before any call can wait on it
    q.push_back(Step<T>{std::move(r), hold});
  }

  rt::Notify& gate_locked(std::string_view op) {
    auto& g = gates_[std::string(op)];
    if (!g) g = std::make_unique<rt::Notify>();
    return *g;
  }
  rt::Notify& gate(std::string_view op) {
    std::lock_guard lock(mu_);
    return gate_locked(op);
  }

  template <class T>
  rt::Task<UsageResult<T>> play(std::string op, std::vector<std::string> args,
                                std::deque<Step<T>>* q) {
    std::optional<Step<T>> step;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(ApiCall{op, std::move(args)});
      if (!q->empty()) {
        step.emplace(std::move(q->front()));
        q->pop_front();
      }
      changed_.notify_all();
    }
    if (!step) {
      co_return std::unexpected(UsageError::stable("unscripted", "no reply scripted"));
    }
    if (step->hold) co_await gate(op).wait();
    co_return std::move(step->reply);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ApiCall> calls_;
  std::deque<Step<PrepareResponse>> prepares_;
  std::map<std::string, std::deque<Step<OperationResponse>>> operations_;
  std::deque<Step<UsageSummary>> summaries_;
  std::map<std::string, std::unique_ptr<rt::Notify>> gates_;
};

// The device's side: a token and a device id, each replaceable by the test.
class FakeDeviceAccess final : public device_auth::DeviceAccessProvider {
 public:
  using Answer = device_auth::AuthResult<std::optional<std::string>>;

  void set_token(Answer a) {
    std::lock_guard lock(mu_);
    token_ = std::move(a);
  }
  void set_device_id(Answer a) {
    std::lock_guard lock(mu_);
    device_id_ = std::move(a);
  }

  rt::Task<Answer> device_access_token() override { co_return read(token_); }
  rt::Task<Answer> device_id() override { co_return read(device_id_); }

 private:
  Answer read(const Answer& a) const {
    std::lock_guard lock(mu_);
    return a;
  }
  mutable std::mutex mu_;
  Answer token_ = std::optional<std::string>("access-1");
  Answer device_id_ = std::optional<std::string>("00000000-0000-4000-8000-000000000001");
};

}  // namespace sorvanel::usage::testing
