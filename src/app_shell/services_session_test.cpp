// The session coordinator over the runtime services: a whole session start
// and stop against the loopback hosted functions and the loopback
// recognition service.
#include "app_shell/services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_shell/services_testing.hpp"
#include "fake_recognition.hpp"
#include "fake_usage.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "session/coordinator.hpp"
#include "usage/manager.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::app_shell {
namespace {

// Waits end on events; the limit only bounds a failing test.
constexpr auto kLimit = util::testing::kWaitLimit;

using fakes::FakeRecognitionService;
using fakes::FakeUsage;
using fakes::HttpReply;
using testing::Done;
using testing::pcm;
using testing::Stack;
using testing::StackOptions;
using util::testing::eventually;

struct Session {
  explicit Session(std::shared_ptr<rt::Clock> coordinator_clock = rt::steady_clock())
      : recognition({}, recognition_options()),
        stack([this] {
          EXPECT_TRUE(recognition.start());
          return StackOptions{.recognition_url = recognition.url()};
        }()),
        coordinator(std::make_shared<session::SessionCoordinator>(
            stack.services,
            session::CoordinatorOptions{std::move(coordinator_clock), session::kStopTimeLimit})) {}

  static fakes::FakeRecognitionOptions recognition_options() {
    fakes::FakeRecognitionOptions o;
    o.accepted_key = "temp:key-1";
    return o;
  }

  std::expected<SessionSnapshot, AppError> start() {
    return stack.run(coordinator->start(SessionSettings{"en", "ko", 1500, false},
                                        EntitlementSource::account("acct-1")));
  }

  FakeRecognitionService recognition;
  Stack stack;
  std::shared_ptr<session::SessionCoordinator> coordinator;
};

TEST(AppServicesSession, SessionConnectsAndItsStopSendsOneLeaseStop) {
  Session s;

  const auto started = s.start();

  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->phase, SessionPhase::kRunning);
  EXPECT_EQ(started->stt_connection, SttConnectionState::kConnected);
  EXPECT_EQ(started->active_inputs, std::vector<AudioInputKind>{AudioInputKind::kMicrophone});
  EXPECT_EQ(s.stack.usage->snapshot().phase, usage::UsagePhase::active);
  ASSERT_TRUE(s.stack.microphones->feed(pcm(960, 3)));
  ASSERT_TRUE(s.recognition.wait([](const auto& r) { return r.audio.size() == 960; }, kLimit));
  EXPECT_EQ(s.recognition.first().sample_rate, 48000u);

  const auto stopped = s.stack.run(s.coordinator->stop());

  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, SessionSnapshot{});
  EXPECT_EQ(s.stack.usage->snapshot().phase, usage::UsagePhase::stopped);
  EXPECT_EQ(s.stack.backend.usage_calls(),
            (std::vector<std::string>{"POST leases", "GET summary", "POST leases/lease-1/activate",
                                      "GET summary", "POST leases/lease-1/stop", "GET summary"}));
  EXPECT_EQ(s.stack.services->stt.connection_state(), SttConnectionState::kDisconnected);
  EXPECT_FALSE(s.stack.has_microphone());
  EXPECT_TRUE(s.recognition.wait([](const auto& r) { return r.ended; }, kLimit));
}

TEST(AppServicesSession, FailingKeyRequestRollsBackTranscriptionAndTheLease) {
  Session s;
  s.stack.backend.script_key(HttpReply::json(500, R"({"error":"down"})"));

  const auto started = s.start();

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), (AppError{.code = "temp_key_request_failed",
                                       .source = "stt",
                                       .message = "Temporary key request returned HTTP 500",
                                       .recoverable = true,
                                       .suggested_action = "Start a new STT session"}));
  EXPECT_EQ(s.coordinator->snapshot(), SessionSnapshot{});
  EXPECT_EQ(s.stack.services->stt.connection_state(), SttConnectionState::kDisconnected);
  EXPECT_EQ(s.stack.microphones->created(), 0);
  EXPECT_EQ(s.stack.usage->snapshot().phase, usage::UsagePhase::stopped);
  EXPECT_EQ(s.stack.backend.usage_calls(),
            (std::vector<std::string>{"POST leases", "GET summary", "POST leases/lease-1/stop",
                                      "GET summary"}));
  EXPECT_TRUE(s.recognition.connections().empty());
}

// A start given up while its lease preparation asks for the remaining time:
// the lease is already current, and the undo of the abandoned start stops it,
// so the controls can start again at once.
TEST(AppServicesSession, AStartAbandonedDuringThePreparationsRefreshStopsItsLease) {
  Session s;
  HttpReply stalled = HttpReply::json(200, "{}");
  stalled.stall_before_head = true;
  stalled.gate = "first-summary";
  s.stack.backend.usage.script(FakeUsage::Op::summary, stalled);

  auto start = rt::spawn(s.stack.runtime.executor(),
                         s.coordinator->start(SessionSettings{"en", "ko", 1500, false},
                                              EntitlementSource::account("acct-1")));
  ASSERT_TRUE(eventually(
      [&] { return std::ranges::count(s.stack.backend.usage_calls(), "GET summary") == 1; }));
  EXPECT_EQ(s.stack.usage->snapshot().phase, usage::UsagePhase::prepared);
  start.abort();

  ASSERT_TRUE(eventually([&] {
    return s.stack.usage->snapshot().phase == usage::UsagePhase::stopped &&
           s.coordinator->snapshot() == SessionSnapshot{};
  })) << "the abandoned start left its lease prepared";
  EXPECT_EQ(std::ranges::count(s.stack.backend.usage_calls(), "POST leases/lease-1/stop"), 1);
  s.stack.backend.auth.server().open_gate("first-summary");

  const auto next = s.start();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->phase, SessionPhase::kRunning);
  EXPECT_EQ(s.stack.usage->snapshot().phase, usage::UsagePhase::active);
  EXPECT_EQ(s.stack.usage->snapshot().lease_id, "lease-2");
  ASSERT_TRUE(s.stack.run(s.coordinator->stop()));
}

// A microphone whose stop hangs holds the teardown past its limit: the stop
// reports the overrun on time, and the lease is stopped all the same, ahead
// of the next session's preparation, which then starts cleanly.
TEST(AppServicesSession, StopOverrunStillStopsTheLeaseBeforeTheNextPreparation) {
  auto clock = std::make_shared<rt::ManualClock>();
  Session s(clock);
  ASSERT_TRUE(s.start());
  s.stack.microphones->set_script({.hold_stop = true});

  auto stop = rt::spawn(s.stack.runtime.executor(), s.coordinator->stop());
  ASSERT_TRUE(s.stack.microphones->wait_stops(1));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the stop's limit runs";
  clock->advance(session::kStopTimeLimit);
  const auto stopped = s.stack.run(stop.join());

  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error(), session::SessionCoordinator::stop_timeout_error());
  EXPECT_EQ(s.coordinator->snapshot(), SessionSnapshot{});

  // The microphone is still stopping when the next session starts.
  s.stack.microphones->set_script({});
  const auto next = s.start();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->stt_connection, SttConnectionState::kConnected);
  EXPECT_EQ(s.stack.microphones->created(), 2);

  // The abandoned teardown ends when its microphone stop returns, and leaves
  // the new session's inputs alone: its audio still reaches the service.
  s.stack.microphones->release_stops();
  ASSERT_TRUE(eventually([&] { return s.stack.services.use_count() == 2; }))
      << "the abandoned teardown never ended";
  ASSERT_TRUE(s.stack.microphones->feed(pcm(960, 4)));
  ASSERT_TRUE(eventually([&] {
    const auto connections = s.recognition.connections();
    return connections.size() == 2 && connections[1].audio.size() == 960;
  }));
  ASSERT_TRUE(s.stack.run(s.coordinator->stop()));

  const auto calls = s.stack.backend.usage_calls();
  EXPECT_EQ(std::ranges::count(calls, "POST leases/lease-1/stop"), 1);
  const auto stop_at = std::ranges::find(calls, "POST leases/lease-1/stop");
  const auto next_prepare = std::find(std::ranges::find(calls, "POST leases") + 1, calls.end(),
                                      std::string("POST leases"));
  EXPECT_LT(stop_at, next_prepare) << "the lease stopped before the next was prepared";
  EXPECT_EQ(std::ranges::count(calls, "POST leases/lease-2/stop"), 1);
  // Each request its own key; the early stop's is the UUID its preparation
  // made for it.
  std::vector<std::string> keys;
  for (const auto& r : s.stack.backend.usage.requests()) {
    if (r.method != "POST" || !r.path.starts_with("/functions/v1/usage/")) continue;
    keys.push_back(util::json::parse(r.body).at("idempotency_key").get<std::string>());
    if (s.stack.backend.usage.relative_path(r) == "leases/lease-1/stop") {
      EXPECT_TRUE(util::is_canonical_uuid(keys.back())) << keys.back();
    }
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

}  // namespace
}  // namespace sorvanel::app_shell
