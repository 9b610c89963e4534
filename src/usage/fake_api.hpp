#pragma once

// An in-process UsageApi and DeviceAccessProvider for tests of the usage
// manager and of the shell above it. Every call is recorded with its
// arguments; each operation answers from a queue of scripted replies, one
// per call, and a reply may be held until the test releases it. Nothing
// touches the network. Unscripted calls fail with "unscripted", so a test
// that forgot a reply notices (and an unscripted summary is a failed one).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_auth/manager.hpp"
#include "runtime/call_script.hpp"
#include "usage/api.hpp"

namespace sorvanel::usage::testing {

// op: "prepare", "activate", "heartbeat", "stop" or "summary".
using ApiCall = rt::testing::RecordedCall;

class FakeUsageApi final : public UsageApi {
 public:
  void script_prepare(UsageResult<PrepareResponse> r, bool hold = false) {
    script_.push(prepares_, std::move(r), hold, "prepare");
  }
  // `op`: "activate", "heartbeat" or "stop".
  void script_operation(std::string_view op, UsageResult<OperationResponse> r, bool hold = false) {
    script_.push(script_.queue_of(operations_, op), std::move(r), hold, op);
  }
  void script_summary(UsageResult<UsageSummary> r, bool hold = false) {
    script_.push(summaries_, std::move(r), hold, "summary");
  }
  // Lets one held call of `op` answer (or the next one, if none waits yet).
  void release(std::string_view op) { script_.release(op); }

  std::vector<ApiCall> calls() const { return script_.calls(); }
  std::vector<std::string> ops() const { return script_.ops(); }
  std::vector<ApiCall> calls_of(std::string_view op) const { return script_.calls_of(op); }
  // For tests on a multi-threaded runtime: waits until `op` was called
  // `count` times, at most `limit`.
  bool wait_for_call(std::string_view op, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return script_.wait_for_call(op, count, limit);
  }

  rt::Task<UsageResult<PrepareResponse>> prepare(std::string token, std::string client_instance_id,
                                                 std::string idempotency_key) override {
    std::vector<std::string> args{std::move(token), std::move(client_instance_id),
                                  std::move(idempotency_key)};
    co_return co_await play<PrepareResponse>("prepare", std::move(args), prepares_);
  }
  rt::Task<UsageResult<OperationResponse>> operation(std::string token, std::string lease_id,
                                                     std::string operation,
                                                     std::string idempotency_key) override {
    auto& queue = script_.queue_of(operations_, operation);
    std::vector<std::string> args{std::move(token), std::move(lease_id),
                                  std::move(idempotency_key)};
    co_return co_await play<OperationResponse>(operation, std::move(args), queue);
  }
  rt::Task<UsageResult<UsageSummary>> summary(std::string token) override {
    std::vector<std::string> args{std::move(token)};
    co_return co_await play<UsageSummary>("summary", std::move(args), summaries_);
  }

 private:
  template <class T>
  using Queue = rt::testing::CallScript::Queue<UsageResult<T>>;

  template <class T>
  rt::Task<UsageResult<T>> play(std::string op, std::vector<std::string> args, Queue<T>& q) {
    auto reply = co_await script_.play(std::move(op), std::move(args), q);
    if (!reply) co_return std::unexpected(UsageError::stable("unscripted", "no reply scripted"));
    co_return std::move(*reply);
  }

  rt::testing::CallScript script_;
  Queue<PrepareResponse> prepares_;
  std::map<std::string, Queue<OperationResponse>> operations_;
  Queue<UsageSummary> summaries_;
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
