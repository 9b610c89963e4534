// The session's runtime services over the real managers: the device token,
// the usage lease, the temporary key and speech, against the loopback hosted
// functions. The audio inputs and the coordinator over the services have
// their own files; the stack they share is services_testing.hpp.
#include "app_shell/services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_shell/services_testing.hpp"
#include "fake_device_auth.hpp"
#include "fake_usage.hpp"
#include "tts/fake_ports.hpp"
#include "usage/manager.hpp"

namespace sorvanel::app_shell {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDeviceAuth;
using fakes::FakeUsage;
using fakes::HttpReply;
using testing::Done;
using testing::LoopbackBackend;
using testing::pcm;
using testing::rfc3339_in;
using testing::Stack;
using testing::StackOptions;

AppError lease_refusal() {
  return AppError{.code = "invalid_response",
                  .source = "lease",
                  .message = "The server returned an invalid response.",
                  .recoverable = false,
                  .suggested_action = "Sign in and start a new STT session"};
}

AppError proof_spent() {
  return AppError{.code = "proof_unavailable",
                  .source = "usage",
                  .message = "Bootstrap proof is unavailable",
                  .recoverable = false,
                  .suggested_action = "Sign in and start a new session"};
}

// ---- Device token ----------------------------------------------------------

TEST(AppServicesToken, AuthenticateNeedsATokenAndRefreshesOnlyWithoutOne) {
  struct Case {
    const char* name;
    StackOptions options;
    std::optional<HttpReply> refresh_reply;
    std::size_t requests;  // to the device-authorization function
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"token held", {}, std::nullopt, 0, std::nullopt},
      {"credential stored", {.token_held = false}, std::nullopt, 1, std::nullopt},
      {"signed out",
       {.credential_stored = false, .token_held = false},
       std::nullopt,
       0,
       AppServices::sign_in_required_error()},
      {"refresh refused",
       {.token_held = false},
       HttpReply::json(503, R"({"error":{"code":"refresh_unavailable","message":"Try later"}})"),
       1,
       AppError{.code = "refresh_unavailable",
                .source = "auth",
                .message = "Try later",
                .recoverable = true}},
      {"no device authorization",
       {.device_auth = false, .usage = false},
       std::nullopt,
       0,
       AppServices::device_auth_unavailable_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s(c.options);
    if (c.refresh_reply) s.backend.auth.script(FakeDeviceAuth::Op::refresh, *c.refresh_reply);
    const std::size_t before = s.backend.device_auth_requests();

    const Done r = s.run(s.services->authenticate());

    EXPECT_EQ(s.backend.device_auth_requests() - before, c.requests);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
  EXPECT_EQ(AppServices::device_auth_unavailable_error().to_json_text(),
            R"({"code":"authentication_required","source":"auth","message":"Device )"
            R"(authentication is unavailable","recoverable":false,"suggestedAction":null})");
  EXPECT_EQ(AppServices::sign_in_required_error().to_json_text(),
            R"({"code":"authentication_required","source":"auth","message":"Sign in before )"
            R"(starting a session","recoverable":false,"suggestedAction":null})");
}

// ---- Usage lease -----------------------------------------------------------

TEST(AppServicesLease, WithoutUsageManagerTheLeaseStepsSayWhatToConfigure) {
  Stack s({.usage = false});
  const AppError expected = AppServices::usage_unavailable_error();
  EXPECT_EQ(expected.to_json_text(),
            R"({"code":"invalid_configuration","source":"usage","message":"Edge usage is )"
            R"(unavailable","recoverable":false,"suggestedAction":"Configure )"
            R"(SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"})");

  const auto acquired = s.run(s.services->acquire_lease());
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error(), expected);
  const Done heartbeat = s.run(s.services->start_lease_heartbeat());
  ASSERT_FALSE(heartbeat.has_value());
  EXPECT_EQ(heartbeat.error(), expected);
  const Done stt = s.run(s.services->start_stt(SessionSettings{}));
  ASSERT_FALSE(stt.has_value());
  EXPECT_EQ(stt.error(), expected);

  EXPECT_TRUE(s.run(s.services->release_lease()));
  s.services->begin_release_lease();
  EXPECT_TRUE(s.backend.usage_calls().empty());
  EXPECT_TRUE(s.backend.key_requests().empty());
}

TEST(AppServicesLease, LeaseFromPreparationToOneStop) {
  Stack s;
  auto snapshots = s.usage->subscribe();

  const auto version = s.run(s.services->acquire_lease());
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(*version, 1u);
  EXPECT_EQ(*version, s.usage->snapshot().lease_version);
  ASSERT_TRUE(s.run(s.services->start_lease_heartbeat()));
  EXPECT_EQ(s.usage->snapshot().phase, usage::UsagePhase::active);

  ASSERT_TRUE(s.run(s.services->release_lease()));
  EXPECT_EQ(s.usage->snapshot().phase, usage::UsagePhase::stopped);
  // The second release and the early release find the ticket gone.
  ASSERT_TRUE(s.run(s.services->release_lease()));
  s.services->begin_release_lease();
  // Stopped: activation is refused before any request.
  const Done again = s.run(s.services->start_lease_heartbeat());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), (AppError{.code = "lease_not_prepared",
                                     .source = "usage",
                                     .message = "Usage lease is not prepared",
                                     .recoverable = false,
                                     .suggested_action = "Sign in and start a new session"}));

  EXPECT_EQ(s.backend.usage_calls(),
            (std::vector<std::string>{"POST leases", "GET summary", "POST leases/lease-1/activate",
                                      "GET summary", "POST leases/lease-1/stop", "GET summary"}));
  EXPECT_EQ(s.backend.usage.lease("lease-1")->status, "stopped");
}

TEST(AppServicesLease, ReleaseBeforeAnyPreparationEndsTheEmptyLeaseLocally) {
  Stack s;
  auto snapshots = s.usage->subscribe();

  ASSERT_TRUE(s.run(s.services->release_lease()));

  auto published = snapshots.try_recv();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->phase, usage::UsagePhase::stopped);
  EXPECT_TRUE(s.backend.usage_calls().empty());
}

// The early release of a stop that gave up: its stop request takes its place
// ahead of the next preparation, and the release that comes later finds
// nothing left to do.
TEST(AppServicesLease, EarlyReleaseStopsTheLeaseBeforeTheNextPreparation) {
  Stack s;
  ASSERT_TRUE(s.run(s.services->acquire_lease()));
  ASSERT_TRUE(s.run(s.services->start_lease_heartbeat()));

  s.services->begin_release_lease();
  const auto next = s.run(s.services->acquire_lease());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(s.run(s.services->release_lease()));
  EXPECT_TRUE(s.run(s.services->release_lease()));

  EXPECT_EQ(s.backend.usage_calls(),
            (std::vector<std::string>{"POST leases", "GET summary", "POST leases/lease-1/activate",
                                      "GET summary", "POST leases/lease-1/stop", "GET summary",
                                      "POST leases", "GET summary", "POST leases/lease-2/stop",
                                      "GET summary"}));
}

// Every usage error reaches the coordinator with its code and message, source
// "usage" and the advice to sign in again; only "network_error" may be retried.
TEST(AppServicesLease, UsageErrorsKeepTheirCodeAndOnlyNetworkErrorsAreRecoverable) {
  struct Case {
    const char* name;
    FakeUsage::Op op;
    HttpReply reply;
    const char* code;
    const char* message;  // nullptr: the HTTP client's own description
    bool recoverable;
  };
  HttpReply reset = HttpReply::json(200, "{}");
  reset.reset = HttpReply::Reset::BeforeHead;
  const std::vector<Case> cases = {
      {"prepare, connection reset", FakeUsage::Op::prepare, reset, "network_error", nullptr, true},
      {"prepare, exhausted", FakeUsage::Op::prepare,
       HttpReply::json(409, R"({"error":{"code":"usage_exhausted","message":"No time left"}})"),
       "usage_exhausted", "No time left", false},
      {"prepare, the service's own network_error", FakeUsage::Op::prepare,
       HttpReply::json(502, R"({"error":{"code":"network_error","message":"Upstream down"}})"),
       "network_error", "Upstream down", true},
      {"activate, revoked", FakeUsage::Op::activate,
       HttpReply::json(409, R"({"error":{"code":"lease_revoked","message":"Revoked"}})"),
       "lease_revoked", "Revoked", false},
      {"stop, refused", FakeUsage::Op::stop,
       HttpReply::json(409, R"({"error":{"code":"lease_closed","message":"Closed"}})"),
       "lease_closed", "Closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.backend.usage.script(c.op, c.reply);

    Done r;
    if (c.op == FakeUsage::Op::prepare) {
      auto acquired = s.run(s.services->acquire_lease());
      if (!acquired) r = std::unexpected(acquired.error());
    } else {
      ASSERT_TRUE(s.run(s.services->acquire_lease()));
      if (c.op == FakeUsage::Op::activate) {
        r = s.run(s.services->start_lease_heartbeat());
      } else {
        ASSERT_TRUE(s.run(s.services->start_lease_heartbeat()));
        r = s.run(s.services->release_lease());
      }
    }

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_EQ(r.error().source, "usage");
    EXPECT_EQ(r.error().recoverable, c.recoverable);
    EXPECT_EQ(r.error().suggested_action, "Sign in and start a new session");
  }
}

// ---- Temporary key ---------------------------------------------------------

TEST(AppServicesStartStt, KeyReplyIsJudgedBeforeTheKeyReachesTranscription) {
  struct Case {
    const char* name;
    std::string api_key;
    std::string expires_at;
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"valid", "temp:key-1", rfc3339_in(1h), std::nullopt},
      {"expiry without offset", "temp:key-1", "2099-01-01T00:00:00",
       AppServices::expiry_invalid_error()},
      {"expiry with a leading space", "temp:key-1", " 2099-01-01T00:00:00Z",
       AppServices::expiry_invalid_error()},
      {"expiry in the past", "temp:key-1", "2000-01-01T00:00:00Z", lease_refusal()},
      {"key with a leading space", " temp:key-1", rfc3339_in(1h), lease_refusal()},
  };
  EXPECT_EQ(AppServices::expiry_invalid_error().to_json_text(),
            R"({"code":"temp_key_invalid_response","source":"stt","message":"Temporary key )"
            R"(expiry is invalid","recoverable":false,"suggestedAction":null})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.backend.script_key(LoopbackBackend::key_reply(c.api_key, c.expires_at));
    ASSERT_TRUE(s.run(s.services->acquire_lease()));

    const Done r = s.run(s.services->start_stt(SessionSettings{"ja", "en", 2000, false}));

    const auto requests = s.backend.key_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer boot-1");
    EXPECT_EQ(requests[0].body, R"({"lease_id":"lease-1","usage_type":"transcribe_websocket"})");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(s.services->stt.connection_state(), SttConnectionState::kDisconnected);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Only left pending: the declaration of a rate opens the connection.
      EXPECT_EQ(s.services->stt.connection_state(), SttConnectionState::kConnecting);
      EXPECT_TRUE(s.transports->calls().empty());
      s.pend_key();  // nothing else connects with the test's own key below
    }
    // Spent either way.
    const auto again = s.usage->take_bootstrap_credentials();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "proof_unavailable");
  }
}

TEST(AppServicesStartStt, TheProofBuysOneKey) {
  struct Case {
    const char* name;
    bool backend_url;
    std::optional<AppError> first;
    std::size_t key_requests;
  };
  const std::vector<Case> cases = {
      {"second start on one lease", true, std::nullopt, 1},
      // The proof is taken before the address is looked at, and then lost.
      {"no backend address", false, AppServices::usage_unavailable_error(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s({.backend_url = c.backend_url});
    ASSERT_TRUE(s.run(s.services->acquire_lease()));

    const Done first = s.run(s.services->start_stt(SessionSettings{}));
    const Done second = s.run(s.services->start_stt(SessionSettings{}));

    if (c.first) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error(), *c.first);
    } else {
      EXPECT_TRUE(first.has_value()) << first.error();
    }
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), proof_spent());
    EXPECT_EQ(s.backend.key_requests().size(), c.key_requests);
  }
}

TEST(AppServicesStartStt, MockModeStartsTheMockRecogniserAlone) {
  Stack s({.mock = true});
  ASSERT_TRUE(s.run(s.services->acquire_lease()));
  const auto usage_before = s.backend.usage_calls();

  const Done started = s.run(s.services->start_stt(SessionSettings{"en", "ko", 1500, false}));

  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(s.run(s.services->stt_connection_state()), SttConnectionState::kMock);
  auto inputs = s.run(s.services->start_inputs());
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  EXPECT_EQ(s.run(s.services->stt_connection_state()), SttConnectionState::kMock);
  EXPECT_TRUE(s.run(s.services->stop_inputs()));
  EXPECT_TRUE(s.run(s.services->stop_stt()));
  EXPECT_EQ(s.run(s.services->stt_connection_state()), SttConnectionState::kDisconnected);

  // No proof taken, no key asked for, nothing connected.
  EXPECT_TRUE(s.usage->take_bootstrap_credentials().has_value());
  EXPECT_TRUE(s.backend.key_requests().empty());
  EXPECT_EQ(s.backend.usage_calls(), usage_before);
  EXPECT_TRUE(s.transports->calls().empty());
}

// ---- Speech ----------------------------------------------------------------

TEST(AppServicesSpeech, SetTtsSwitchesSpeechAndNeverFails) {
  Stack s;
  auto events = s.services->tts.subscribe();

  ASSERT_TRUE(s.run(s.services->set_tts(true)));
  EXPECT_TRUE(s.run(s.services->tts.status()).enabled);
  ASSERT_TRUE(s.run(s.services->set_tts(false)));
  EXPECT_FALSE(s.run(s.services->tts.status()).enabled);
  // Off while off still tells the player to stop.
  ASSERT_TRUE(s.run(s.services->set_tts(false)));

  std::vector<std::string> seen;
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    seen.push_back(tts::testing::describe(*e));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"on idle 0", "on idle 0", "off idle 0", "off idle 0",
                                            "off idle 0"}));
  EXPECT_EQ(s.player->stops(), 2u);
}

}  // namespace
}  // namespace sorvanel::app_shell
