/*
 * Each operation copies its arguments into owned strings and hands them to play with its own reply
 * queue and a fallback. play awaits the shared script and returns the scripted reply, or the
 * fallback when there is none. The script_ methods fill the same queues from the test's side. The
 * two sides are also tied by the operation name, so the text passed to push, play, release,
 * calls_of and wait_for_call has to match exactly.
 */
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
#include <string>
#include <string_view>
#include <vector>

#include "device_auth/api.hpp"
#include "runtime/call_script.hpp"

namespace sorvanel::device_auth::testing {

using ApiCall = rt::testing::RecordedCall;

class FakeEdgeApi final : public EdgeAuthApi {
 public:
  // Public and static, so a test can compare against the unscripted challenge without repeating
  // its values or having a fake at hand.
  static CreateResponse default_challenge() {
    return CreateResponse{"challenge-1", "ABCD-EFGH", "sorvanel://pair?c=challenge-1",
                          "2026-01-01T00:10:00Z", "poll-secret-1"};
  }

  // The reply is a result, so a failure is scripted the same way as a success, by passing an
  // error.
  void script_create(AuthResult<CreateResponse> r, bool hold = false) {
    script_.push(creates_, std::move(r), hold, "create");
  }
  void script_status(AuthResult<StatusResponse> r, bool hold = false) {
    script_.push(statuses_, std::move(r), hold, "status");
  }
  void script_cancel(AuthResult<util::json> r, bool hold = false) {
    script_.push(cancels_, std::move(r), hold, "cancel");
  }
  void script_exchange(AuthResult<TokenResponse> r, bool hold = false) {
    script_.push(exchanges_, std::move(r), hold, "exchange");
  }
  void script_refresh(AuthResult<TokenResponse> r, bool hold = false) {
    script_.push(refreshes_, std::move(r), hold, "refresh");
  }
  void script_logout(AuthResult<util::json> r, bool hold = false) {
    script_.push(logouts_, std::move(r), hold, "logout");
  }
  // Lets one held call of `op` answer (or the next one, if none waits yet).
  void release(std::string_view op) { script_.release(op); }

  std::vector<ApiCall> calls() const { return script_.calls(); }
  std::vector<ApiCall> calls_of(std::string_view op) const { return script_.calls_of(op); }
  // For tests on a multi-threaded runtime: waits until `op` was called
  // `count` times, at most `limit`.
  bool wait_for_call(std::string_view op, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return script_.wait_for_call(op, count, limit);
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
    // The error converts to the operation's result type, so a caller meets it as an ordinary
    // failed exchange.
    AuthResult<TokenResponse> fallback = unscripted();
    co_return co_await play<TokenResponse>("exchange", std::move(args), exchanges_,
                                           std::move(fallback));
  }
  rt::Task<AuthResult<TokenResponse>> refresh(const CredentialRecord& record,
                                              std::string_view idempotency_key) override {
    // Only the device id and the refresh credential are recorded, followed by the key. A test
    // can't see the record's version or state in the call list.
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
  using Queue = rt::testing::CallScript::Queue<AuthResult<T>>;

  // Returns the bare unexpected rather than a full result, so the same helper serves any reply
  // type.
  static std::unexpected<AuthError> unscripted() {
    return std::unexpected(AuthError::stable("unscripted", "no reply scripted"));
  }

  // The arguments and the fallback are taken by value and so live in the coroutine frame while a
  // held reply keeps it suspended. The queue is taken by reference to a member, so the fake must
  // outlive the tasks it hands out.
  template <class T>
  rt::Task<AuthResult<T>> play(const char* op, std::vector<std::string> args, Queue<T>& q,
                               AuthResult<T> fallback) {
    auto reply = co_await script_.play(op, std::move(args), q);
    // An empty reply means nothing was scripted. A scripted error is still a reply and is passed
    // on below, so it is not replaced by the fallback.
    if (!reply) co_return fallback;
    co_return std::move(*reply);
  }

  rt::testing::CallScript script_;
  // One queue per operation, so a reply scripted for refresh is not used up by exchange. Some
  // queues share a type, such as exchanges_ with refreshes_ and cancels_ with logouts_, so the
  // compiler won't notice if an operation is given the wrong one.
  Queue<CreateResponse> creates_;
  Queue<StatusResponse> statuses_;
  Queue<util::json> cancels_;
  Queue<TokenResponse> exchanges_;
  Queue<TokenResponse> refreshes_;
  Queue<util::json> logouts_;
};

}  // namespace sorvanel::device_auth::testing
