#pragma once

// An in-process EdgeAuthApi for tests of the device-authorization manager and
// of the commands above it. Every call is recorded with its arguments; each
// operation answers from a queue of scripted replies, one per call, and a
// reply may be held until the test releases it. Nothing touches the network.
//
// Unscripted calls: create answers a fixed challenge, status answers
// "pending", cancel and logout answer {}, exchange and refresh fail with
// "unscripted" so that a test that forgot to script them notices.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_auth/api.hpp"
#include "runtime/notify.hpp"

namespace sorvanel::device_auth::testing {

struct ApiCall {
  std::string op;
  std::vector<std::string> args;
  bool operator==(const ApiCall&) const = default;
};

class FakeEdgeApi final : public EdgeAuthApi {
 public:
  static CreateResponse default_challenge() {
    return CreateResponse{"challenge-1", "ABCD-EFGH", "sorvanel://pair?c=challenge-1",
                          "2026-01-01T00:10:00Z", "poll-secret-1"};
  }

  void script_create(AuthResult<CreateResponse> r, bool hold = false) {
    push(creates_, std::move(r), hold, "create");
  }
  void script_status(AuthResult<StatusResponse> r, bool hold = false) {
    push(statuses_, std::move(r), hold, "status");
  }
  void script_cancel(AuthResult<util::json> r, bool hold = false) {
    push(cancels_, std::move(r), hold, "cancel");
  }
  void script_exchange(AuthResult<TokenResponse> r, bool hold = false) {
    push(exchanges_, std::move(r), hold, "exchange");
  }
  void script_refresh(AuthResult<TokenResponse> r, bool hold = false) {
    push(refreshes_, std::move(r), hold, "refresh");
  }
  void script_logout(AuthResult<util::json> r, bool hold = false) {
    push(logouts_, std::move(r), hold, "logout");
  }
  // Lets one held call of `op` answer (or the next one, if none waits yet).
  void release(std::string_view op) { gate(op).notify_one(); }

  std::vector<ApiCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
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

  rt::Task<AuthResult<CreateResponse>> create(
      std::string_view installation_id, std::string_view device_name, std::string_view platform,
      std::optional<std::string_view> app_version) override {
    std::vector<std::string> args{std::string(installation_id), std::string(device_name),
                                  std::string(platform),
                                  app_version ? std::string(*app_version) : "<none>"};
    AuthResult<CreateResponse> fallback = default_challenge();
    co_return co_await play<CreateResponse>("create", std::move(args), creates_,
                                            std::move(fallback));
  }
  rt::Task<AuthResult<StatusResponse>> status(std::string_view challenge_id,
                                              std::string_view poll_secret) override {
    std::vector<std::string> args{std::string(challenge_id), std::string(poll_secret)};
    AuthResult<StatusResponse> fallback = StatusResponse{"pending", std::nullopt};
    co_return co_await play<StatusResponse>("status", std::move(args), statuses_,
                                            std::move(fallback));
  }
  rt::Task<AuthResult<util::json>> cancel(std::string_view challenge_id,
                                          std::string_view poll_secret,
                                          std::string_view idempotency_key) override {
    std::vector<std::string> args{std::string(challenge_id), std::string(poll_secret),
                                  std::string(idempotency_key)};
    AuthResult<util::json> fallback = util::json::object();
    co_return co_await play<util::json>("cancel", std::move(args), cancels_, std::move(fallback));
  }
  rt::Task<AuthResult<TokenResponse>> exchange(std::string_view challenge_id,
                                               std::string_view exchange_token,
                                               std::string_view idempotency_key) override {
    std::vector<std::string> args{std::string(challenge_id), std::string(exchange_token),
                                  std::string(idempotency_key)};
    AuthResult<TokenResponse> fallback = unscripted();
    co_return co_await play<TokenResponse>("exchange", std::move(args), exchanges_,
                                           std::move(fallback));
  }
  rt::Task<AuthResult<TokenResponse>> refresh(const CredentialRecord& record,
                                              std::string_view idempotency_key) override {
    std::vector<std::string> args{record.device_id, record.refresh_credential,
                                  std::string(idempotency_key)};
    AuthResult<TokenResponse> fallback = unscripted();
    co_return co_await play<TokenResponse>("refresh", std::move(args), refreshes_,
                                           std::move(fallback));
  }
  rt::Task<AuthResult<util::json>> logout(std::string_view access_token,
                                          std::string_view idempotency_key) override {
    std::vector<std::string> args{std::string(access_token), std::string(idempotency_key)};
    AuthResult<util::json> fallback = util::json::object();
    co_return co_await play<util::json>("logout", std::move(args), logouts_, std::move(fallback));
  }

 private:
  template <class T>
  struct Step {
    AuthResult<T> reply;
    bool hold;
  };

  static std::unexpected<AuthError> unscripted() {
    return std::unexpected(AuthError::stable("unscripted", "no reply scripted"));
  }

  template <class T>
  void push(std::deque<Step<T>>& q, AuthResult<T> r, bool hold, std::string_view op) {
    if (hold) gate(op);  // created before any call can wait on it
    std::lock_guard lock(mu_);
    q.push_back(Step<T>{std::move(r), hold});
  }

  rt::Notify& gate(std::string_view op) {
    std::lock_guard lock(mu_);
    auto& g = gates_[std::string(op)];
    if (!g) g = std::make_unique<rt::Notify>();
    return *g;
  }

  template <class T>
  rt::Task<AuthResult<T>> play(const char* op, std::vector<std::string> args,
                               std::deque<Step<T>>& q, AuthResult<T> fallback) {
    std::optional<Step<T>> step;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(ApiCall{op, std::move(args)});
      if (!q.empty()) {
        step.emplace(std::move(q.front()));
        q.pop_front();
      }
      changed_.notify_all();
    }
    if (!step) co_return fallback;
    if (step->hold) co_await gate(op).wait();
    co_return std::move(step->reply);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ApiCall> calls_;
  std::deque<Step<CreateResponse>> creates_;
  std::deque<Step<StatusResponse>> statuses_;
  std::deque<Step<util::json>> cancels_;
  std::deque<Step<TokenResponse>> exchanges_;
  std::deque<Step<TokenResponse>> refreshes_;
  std::deque<Step<util::json>> logouts_;
  std::map<std::string, std::unique_ptr<rt::Notify>> gates_;
};

}  // namespace sorvanel::device_auth::testing
