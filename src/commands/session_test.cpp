#include "commands/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/fake_emitter.hpp"
#include "runtime/loop_testing.hpp"
#include "session/fake_services.hpp"

namespace sorvanel::commands {
namespace {

using session::SessionCoordinator;
using session::testing::FakeServices;
using Result = std::expected<SessionSnapshot, AppError>;

using testing::Emitted;
using testing::RecordingEmitter;

// The payload exactly as the pages read it, keys in declared order.
std::string payload_of(const SessionSnapshot& s) { return json_text(s); }

const EntitlementSource kAccount = EntitlementSource::account("authenticated-account");

struct Fixture {
  rt::testing::Loop loop;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<SessionCoordinator> coordinator = std::make_shared<SessionCoordinator>(services);
  RecordingEmitter emitter;

  std::shared_ptr<std::optional<Result>> launch(SessionSettingsInput settings,
                                                EntitlementSource source = kAccount) {
    auto out = std::make_shared<std::optional<Result>>();
    boost::asio::co_spawn(loop.executor(),
                          start_session(coordinator, emitter, std::move(settings), source),
                          [out](std::exception_ptr e, Result r) {
                            if (e) std::rethrow_exception(e);
                            out->emplace(std::move(r));
                          });
    return out;
  }
  Result run(SessionSettingsInput settings, EntitlementSource source = kAccount) {
    auto out = launch(std::move(settings), std::move(source));
    loop.settle();
    if (!out->has_value()) {
      ADD_FAILURE() << "the command did not finish";
      return std::unexpected(
          AppError{.code = "not_finished", .source = "test", .message = "", .recoverable = false});
    }
    return std::move(**out);
  }
};

TEST(StartSessionCommand, NormalisesSettingsStartsAndPublishesTheRunningSession) {
  Fixture f;
  f.services->set_inputs({AudioInputKind::kMicrophone, AudioInputKind::kSystem});

  const Result r = f.run(SessionSettingsInput{" English ", "zh-Hant-TW", std::nullopt, true});

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(f.services->last_stt_settings(), (SessionSettings{"en", "zh", 1500, true}));
  EXPECT_EQ(json_text(*r),
            R"({"phase":"running","source":{"type":"account","id":"authenticated-account"},)"
            R"("langA":"en","langB":"zh","maxEndpointDelayMs":1500,"ttsEnabled":true,)"
            R"("activeInputs":["microphone","system"],"sttConnection":"connected"})");
  EXPECT_EQ(f.emitter.emitted(),
            std::vector<Emitted>({{"controls", "session://state", payload_of(*r)}}));
}

TEST(StartSessionCommand, InvalidDelayIsRefusedWithoutLockOrEvent) {
  for (std::uint32_t delay : {0u, 499u, 3001u}) {
    SCOPED_TRACE(delay);
    Fixture f;
    // A start holds the session's operation lock; the refusal must not wait for it.
    f.services->hang_next("start_stt");
    auto busy = f.launch(SessionSettingsInput{});
    f.loop.settle();
    ASSERT_FALSE(busy->has_value());
    const auto calls_before = f.services->calls();

    auto refused = f.launch(SessionSettingsInput{std::nullopt, std::nullopt, delay, std::nullopt});
    f.loop.settle();

    ASSERT_TRUE(refused->has_value());
    ASSERT_FALSE((*refused)->has_value());
    EXPECT_EQ((*refused)->error(),
              (AppError{.code = "invalid_endpoint_delay",
                        .source = "session",
                        .message = "Endpoint delay must be between 500 and 3000 ms",
                        .recoverable = true,
                        .suggested_action = "Choose a supported delay"}));
    EXPECT_TRUE(f.emitter.emitted().empty());
    EXPECT_EQ(f.services->calls(), calls_before);

    f.services->release("start_stt");
    f.loop.settle();
    EXPECT_TRUE(busy->has_value());
  }
}

TEST(StartSessionCommand, FailedStartRejectsAndStillPublishesTheIdleSession) {
  Fixture f;
  const AppError denied{.code = "authentication_required",
                        .source = "auth",
                        .message = "Sign in before starting a session",
                        .recoverable = false};
  f.services->fail_next("authenticate", denied);

  const Result r = f.run(SessionSettingsInput{});

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), denied);
  EXPECT_EQ(f.emitter.emitted(),
            std::vector<Emitted>({{"controls", "session://state", payload_of(SessionSnapshot{})}}));
}

TEST(StartSessionCommand, SameSourceWhileRunningResolvesUnchangedAndPublishesAgain) {
  Fixture f;
  const Result first = f.run(SessionSettingsInput{"ja", "en", 2000, false});
  ASSERT_TRUE(first.has_value());
  f.services->clear_calls();

  const Result again = f.run(SessionSettingsInput{"fr", "de", 700, true});

  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(f.services->calls().empty());
  EXPECT_EQ(f.emitter.emitted().size(), 2u);
  EXPECT_EQ(f.emitter.emitted().back(),
            (Emitted{"controls", "session://state", payload_of(*first)}));
}

TEST(StartSessionCommand, RefusedSourcePublishesTheSessionThatRuns) {
  Fixture f;
  const Result first = f.run(SessionSettingsInput{});
  ASSERT_TRUE(first.has_value());

  const Result other = f.run(SessionSettingsInput{}, EntitlementSource::wallet("w-1"));

  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "session_source_already_active");
  EXPECT_EQ(f.emitter.emitted().back(),
            (Emitted{"controls", "session://state", payload_of(*first)}));
}

TEST(StartSessionCommand, FailureToEmitIsIgnored) {
  Fixture f;
  f.emitter.fail = true;

  const Result r = f.run(SessionSettingsInput{});

  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->phase, SessionPhase::kRunning);
  EXPECT_EQ(f.emitter.emitted().size(), 1u);
}

}  // namespace
}  // namespace sorvanel::commands
