#include "app_shell/usage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <type_traits>

#include "runtime/clock.hpp"
#include "runtime/loop_testing.hpp"
#include "tts/backend.hpp"
#include "usage/fake_api.hpp"
#include "usage/manager.hpp"

namespace sorvanel::app_shell {
namespace {

using usage::UsageError;

TEST(UsageAppError, KeepsCodeAndMessageAndOnlyANetworkFailureIsRecoverable) {
  struct Case {
    UsageError error;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {UsageError::network("connection refused"), true},
      {UsageError::http(403, "entitlement_in_use", "In use elsewhere"), false},
      {UsageError::http(503, "network_error", "Proxy said so"), true},
      {UsageError::stable("Network_error", "m"), false},
      {UsageError::stable("usage_exhausted", "Available usage is exhausted"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(usage_app_error(c.error),
              (AppError{.code = c.error.code,
                        .source = "usage",
                        .message = c.error.message,
                        .recoverable = c.recoverable,
                        .suggested_action = "Sign in and start a new session"}));
  }
}

static_assert(std::is_same_v<decltype(speech_proof_provider(nullptr)), tts::ProofProvider>,
              "the provider is what the speech backend takes");

TEST(SpeechProofProvider, GivesTheActiveLeasesProofOrTheManagersRefusal) {
  rt::testing::Loop loop;
  auto api = std::make_shared<usage::testing::FakeUsageApi>();
  auto manager =
      usage::UsageManager::make(api, std::make_shared<usage::testing::FakeDeviceAccess>(),
                                loop.executor(), std::make_shared<rt::ManualClock>());
  auto provider = speech_proof_provider(manager);

  EXPECT_EQ(provider().error(), (AppError{.code = "proof_unavailable",
                                          .source = "usage",
                                          .message = "TTS requires an active usage lease",
                                          .recoverable = false,
                                          .suggested_action = "Sign in and start a new session"}));

  usage::LeaseWire lease{.id = "lease-1",
                         .status = "prepared",
                         .lease_version = 1,
                         .prepared_expires_at = "2026-01-01T00:02:00Z",
                         .last_heartbeat_at = std::nullopt,
                         .stopped_at = std::nullopt,
                         .billable_seconds = 0,
                         .stop = false};
  api->script_prepare(usage::PrepareResponse{lease, {"boot-1", "soniox-bootstrap"}});
  lease.status = "active";
  lease.lease_version = 2;
  api->script_operation("activate",
                        usage::OperationResponse{.lease = lease,
                                                 .replayed = false,
                                                 .proofs = usage::ProofsWire{"soniox-1", "tts-1"},
                                                 .error = std::nullopt});
  boost::asio::co_spawn(
      loop.executor(),
      [](std::shared_ptr<usage::UsageManager> m) -> rt::Task<void> {
        auto prepared = co_await m->prepare();
        EXPECT_TRUE(prepared);
        auto activated = co_await m->activate();
        EXPECT_TRUE(activated);
      }(manager),
      boost::asio::detached);
  loop.settle();
  EXPECT_EQ(provider(), "tts-1");
}

}  // namespace
}  // namespace sorvanel::app_shell
