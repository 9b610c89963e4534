// The state commands over the real managers of an application state whose
// hosted functions and backend are loopback fakes, with scripted capture and
// in-process recognition connections.
#include "commands/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app_shell/app_state_testing.hpp"
#include "commands/fake_emitter.hpp"
#include "device_auth/manager.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "usage/manager.hpp"
#include "util/json.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::commands {
namespace {

using namespace std::chrono_literals;
using app_shell::AppState;
using app_shell::testing::LoopbackBackend;
using app_shell::testing::TestParts;
using fakes::FakeUsage;
using fakes::HttpReply;
using testing::Emitted;
using testing::RecordingEmitter;

constexpr auto kLimit = util::testing::kWaitLimit;  // bounds a failing wait only

using util::testing::eventually;

struct App {
  explicit App(std::map<std::string, std::string> env = {},
               std::function<void(app_shell::AppStateOptions&)> adjust = {}) {
    EXPECT_TRUE(backend.started);
    env.try_emplace("RTT_SERVER_URL", backend.backend_url());
    env.try_emplace("SUPABASE_FUNCTIONS_URL", backend.functions_url());
    auto options = parts.options(std::move(env));
    if (adjust) adjust(options);
    state = AppState::create(runtime.executor(), std::move(options));
  }
  ~App() { parts.microphones->release_stops(); }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // The device signed in earlier; start-up's refresh has run.
  void sign_in(std::optional<std::string> account_display) {
    backend.add_signed_in_device(*parts.keychain, std::move(account_display));
    auto restored = run(state->device_auth->restore());
    ASSERT_TRUE(restored && *restored);
    ASSERT_EQ(state->device_auth->snapshot().status(), "signed_in");
  }

  LoopbackBackend backend;
  TestParts parts;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 3}};
  std::shared_ptr<AppState> state;
  RecordingEmitter emitter;
};

std::string idle_text() { return json_text(SessionSnapshot{}); }

TEST(StopSession, WhileIdlePublishesAndResolvesTheIdleSnapshot) {
  App app;

  auto stopped = app.run(stop_session(app.state, app.emitter));

  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, SessionSnapshot{});
  EXPECT_EQ(app.emitter.emitted(),
            (std::vector<Emitted>{{"controls", "session://state", idle_text()}}));
  EXPECT_EQ(app.run(get_session_state(app.state)), SessionSnapshot{});
}

// A microphone whose stop hangs holds the teardown past its limit: the page
// still learns that the session is idle, and the command rejects.
TEST(StopSession, TeardownPastItsLimitPublishesIdleAndRejects) {
  auto clock = std::make_shared<rt::ManualClock>();
  App app({}, [&](app_shell::AppStateOptions& o) { o.coordinator.clock = clock; });
  app.sign_in("Ada");
  auto started = app.run(app.state->coordinator->start(SessionSettings{"en", "ko", 1500, false},
                                                       EntitlementSource::account("acct-1")));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(started->phase, SessionPhase::kRunning);
  app.parts.microphones->hold_stops();

  auto stop = rt::spawn(app.runtime.executor(), stop_session(app.state, app.emitter));
  ASSERT_TRUE(app.parts.microphones->wait_stops(1, kLimit));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the stop's limit runs";
  clock->advance(session::kStopTimeLimit);
  auto stopped = app.run(stop.join());

  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error().code, "session_stop_timeout");
  EXPECT_EQ(app.emitter.emitted(),
            (std::vector<Emitted>{{"controls", "session://state", idle_text()}}));
  app.parts.microphones->release_stops();
  // The teardown that gave up began the lease's stop on its own; its HTTP
  // exchange still feeds the runtime, which must outlive it.
  app.run(app.state->coordinator->lease_stops_ended());
}

TEST(GetUsageState, WithoutUsageRejectsWithTheKeptError) {
  App app(std::map<std::string, std::string>{{"RTT_SERVER_URL", ""}});

  auto usage = get_usage_state(*app.state);

  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(),
            (AppError{.code = "invalid_configuration",
                      .source = "usage",
                      .message = "SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are required",
                      .recoverable = false,
                      .suggested_action = "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"}));
  EXPECT_EQ(app.run(get_entitlements(app.state)).error(), usage.error());
}

TEST(GetUsageState, AsksTheServiceNothing) {
  App app;
  app.sign_in("Ada");

  auto usage = get_usage_state(*app.state);

  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(*usage, usage::UsageSnapshot{});
  EXPECT_TRUE(app.backend.usage_calls().empty());
}

// ---- get_entitlements ------------------------------------------------------

AppError sign_in_required() {
  return AppError{.code = "authentication_required",
                  .source = "auth",
                  .message = "Desktop device authentication is required",
                  .recoverable = false,
                  .suggested_action = "Sign in on this desktop"};
}

struct NotSignedInRow {
  const char* name;
  std::function<void(App&)> arrange;
  const char* status;
};

class EntitlementsNotSignedIn : public ::testing::TestWithParam<NotSignedInRow> {};

TEST_P(EntitlementsNotSignedIn, RejectWithoutAskingTheUsageService) {
  App app;
  GetParam().arrange(app);
  ASSERT_EQ(app.state->device_auth->snapshot().status(), GetParam().status);

  auto entitlements = app.run(get_entitlements(app.state));

  ASSERT_FALSE(entitlements.has_value());
  EXPECT_EQ(entitlements.error(), sign_in_required());
  EXPECT_TRUE(app.backend.usage_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EntitlementsNotSignedIn,
    ::testing::Values(
        NotSignedInRow{"SignedOut", [](App&) {}, "signed_out"},
        NotSignedInRow{"Pending",
                       [](App& app) {
                         auto pending = app.run(app.state->device_auth->create(
                             app.state->installation_id, app.state->device_name, "macos", "1.0"));
                         ASSERT_TRUE(pending.has_value());
                       },
                       "pending"},
        NotSignedInRow{"Failed",
                       [](App& app) {
                         // A challenge that has expired by the time it arrives.
                         app.backend.auth.script(
                             fakes::FakeDeviceAuth::Op::create,
                             HttpReply::json(201, R"({"challenge_id":"challenge-1",)"
                                                  R"("manual_code":"ABCD-0001",)"
                                                  R"("qr_uri":"sorvanel://pair?challenge=c",)"
                                                  R"("expires_at":"2000-01-01T00:00:00Z",)"
                                                  R"("poll_secret":"poll-secret-1"})"));
                         (void)app.run(app.state->device_auth->create(
                             app.state->installation_id, app.state->device_name, "macos", "1.0"));
                         ASSERT_TRUE(eventually([&] {
                           return app.state->device_auth->snapshot().status() == "failed";
                         }));
                       },
                       "failed"}),
    [](const ::testing::TestParamInfo<NotSignedInRow>& info) {
      return std::string(info.param.name);
    });

struct SummaryRow {
  const char* name;
  std::optional<std::string> account_display;
  std::uint64_t available_seconds;
  std::string display_name;
  std::int64_t remaining_seconds;
};

class EntitlementsSignedIn : public ::testing::TestWithParam<SummaryRow> {};

TEST_P(EntitlementsSignedIn, OneSummaryOfTheRefreshedSeconds) {
  const SummaryRow& row = GetParam();
  App app;
  app.backend.usage.set_available_seconds(row.available_seconds);
  app.sign_in(row.account_display);

  auto entitlements = app.run(get_entitlements(app.state));

  ASSERT_TRUE(entitlements.has_value()) << entitlements.error();
  ASSERT_EQ(entitlements->size(), 1u);
  const EntitlementSummary& summary = entitlements->front();
  EXPECT_EQ(summary.source, EntitlementSource::account(std::string(LoopbackBackend::kDevice)));
  EXPECT_EQ(summary.display_name, row.display_name);
  EXPECT_EQ(summary.remaining_seconds, row.remaining_seconds);
  EXPECT_GE(summary.remaining_seconds, 0);
  EXPECT_FALSE(util::ordered_json(summary).contains("periodEnd"));
  EXPECT_EQ(app.backend.usage_calls(), std::vector<std::string>{"GET summary"});
  // The refresh is what "get_usage_state" shows from now on.
  EXPECT_EQ(get_usage_state(*app.state)->remaining_seconds, row.available_seconds);
}

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Rows, EntitlementsSignedIn,
    ::testing::Values(SummaryRow{"Named", "Ada", 3600, "Ada", 3600},
                      SummaryRow{"WithoutDisplayName", std::nullopt, 3600, "Sorvanel account",
                                 3600},
                      SummaryRow{"NoSecondsLeft", "Ada", 0, "Ada", 0},
                      SummaryRow{"LargestSigned", "Ada", static_cast<std::uint64_t>(kMaxSigned),
                                 "Ada", kMaxSigned},
                      SummaryRow{"AboveLargestSigned", "Ada",
                                 static_cast<std::uint64_t>(kMaxSigned) + 1, "Ada", kMaxSigned},
                      SummaryRow{"LargestUnsigned", "Ada",
                                 std::numeric_limits<std::uint64_t>::max(), "Ada", kMaxSigned}),
    [](const ::testing::TestParamInfo<SummaryRow>& info) { return std::string(info.param.name); });

// Every refresh failure may be retried from the page, even one the usage
// manager treats as final.
TEST(Entitlements, FailingRefreshIsRecoverable) {
  App app;
  app.sign_in("Ada");
  app.backend.usage.script(
      FakeUsage::Op::summary,
      HttpReply::json(403, R"({"error":{"code":"account_suspended","message":"Suspended"}})"));

  auto entitlements = app.run(get_entitlements(app.state));

  ASSERT_FALSE(entitlements.has_value());
  EXPECT_EQ(entitlements.error(), (AppError{.code = "account_suspended",
                                            .source = "usage",
                                            .message = "Suspended",
                                            .recoverable = true,
                                            .suggested_action = "Retry usage refresh"}));
}

}  // namespace
}  // namespace sorvanel::commands
