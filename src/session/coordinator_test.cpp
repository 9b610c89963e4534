/*
 * Exercises SessionCoordinator against FakeServices, which logs its calls by name and can be told
 * to fail, hang or throw at a given step. A typical test arms the fake, runs start, stop or close,
 * and then compares the returned result, the coordinator's snapshot and the exact ordered call
 * log. Most tests go through Driven, where a single-threaded loop and a manual clock move only
 * when the test says so; settle must therefore follow a launch, abort, release or clock advance
 * before its effect is checked. The remaining ones use a multi-threaded runtime to check locking
 * and abandoned work under real concurrency. A default-constructed SessionSnapshot stands for the
 * idle session throughout.
 */
#include "session/coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/loop_testing.hpp"
#include "runtime/spawn.hpp"
#include "session/fake_services.hpp"

namespace sorvanel {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the enclosing namespace
// and not in the anonymous one below. Failed comparisons then show a snapshot as JSON text.
void PrintTo(const SessionSnapshot& s, std::ostream* os) { *os << json_text(s); }
}  // namespace sorvanel

namespace sorvanel::session {
namespace {

using testing::FakeServices;
using Result = std::expected<SessionSnapshot, AppError>;
using Calls = std::vector<std::string>;

// "a b c" -> {"a", "b", "c"}
Calls calls(const std::string& text) {
  // Stream extraction splits on whitespace and skips runs of it, so "set_tts(false)" stays one
  // word and an empty string gives an empty list. The abandoned-start table relies on the latter
  // for steps with nothing to undo.
  Calls out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The code and message carry the operation's name, so comparing whole errors also proves which
// step's error came back. For example, "stop_stt" gives the code "stop_stt_failed".
AppError step_error(const std::string& op) {
  return AppError{.code = op + "_failed",
                  .source = "test",
                  .message = op + " failed",
                  .recoverable = false,
                  .suggested_action = std::nullopt};
}

// The languages and the delay of 2000 are repeated in running_snapshot and in the hand-built
// starting snapshot further down; a change here must be made there too.
SessionSettings settings_with_tts(bool tts) { return SessionSettings{"ja", "en", 2000, tts}; }

// The source used by default; tests that need a different one build a wallet or another account
// id.
const EntitlementSource kAccount = EntitlementSource::account("acct-1");

// Everything on one test-driven thread with a clock that moves only when told:
// the test looks at the session between steps without sleeping.
struct Driven {
  // Declaration order matters here: the coordinator's initialiser reads services and clock, so
  // both must come before it. Destruction runs in reverse, which lets the loop outlive the other
  // three members.
  rt::testing::Loop loop;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<SessionCoordinator> coordinator =
      std::make_shared<SessionCoordinator>(services, CoordinatorOptions{clock, kStopTimeLimit});

  // Starts an operation without waiting and hands back a slot that stays empty until the operation
  // completes. The completion handler shares ownership of the slot, so it remains valid whichever
  // side lets go first. Tests read "has_value() is false" as "still waiting".
  std::shared_ptr<std::optional<Result>> launch(rt::Task<Result> task) {
    auto out = std::make_shared<std::optional<Result>>();
    boost::asio::co_spawn(loop.executor(), std::move(task), [out](std::exception_ptr e, Result r) {
      // An exception is thrown on from the handler, not stored in the slot. Tests that expect a
      // throw or an abort therefore go through spawn and ended, which deliver it as a value.
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(r));
    });
    return out;
  }
  // Like launch, but for joining a spawned task, whose result is nested: the outer expected says
  // whether the task ran to its end or was aborted or threw, the inner Result whether the
  // operation succeeded.
  std::shared_ptr<std::optional<rt::JoinHandle<Result>::Result>> launch_join(
      const rt::JoinHandle<Result>& task) {
    auto out = std::make_shared<std::optional<rt::JoinHandle<Result>::Result>>();
    boost::asio::co_spawn(loop.executor(), task.join(),
                          [out](std::exception_ptr e, rt::JoinHandle<Result>::Result r) {
                            if (e) std::rethrow_exception(e);
                            out->emplace(std::move(r));
                          });
    return out;
  }
  // Drives one operation to completion without advancing the clock, so it suits only operations
  // that need neither a release nor the passing of time.
  Result run(rt::Task<Result> task) {
    auto out = launch(std::move(task));
    loop.settle();
    // An empty slot after settling means the operation is stuck on something. The failure is
    // recorded without leaving the test, and an error is returned so that the caller has a Result
    // to look at instead of an empty optional being dereferenced.
    if (!out->has_value()) {
      ADD_FAILURE() << "the operation did not finish";
      return std::unexpected(
          AppError{.code = "not_finished", .source = "test", .message = "", .recoverable = false});
    }
    return std::move(**out);
  }
  // As a task of its own, which the test can abort as a caller that gives up.
  rt::JoinHandle<Result> spawn(rt::Task<Result> task) {
    return rt::spawn(loop.executor(), std::move(task));
  }
  // The end of a task spawned above, once it has ended.
  std::optional<rt::JoinHandle<Result>::Result> ended(const rt::JoinHandle<Result>& task) {
    // Checked before joining, so a task that still runs gives nullopt at once; callers assert on
    // that before they look inside.
    if (!task.is_finished()) return std::nullopt;
    auto out = launch_join(task);
    loop.settle();
    return *out;
  }
  // Brings up a session and then empties the call log, so that tests see only the calls made
  // afterwards. The expectation is non-fatal: if the start fails, an idle snapshot is returned and
  // the test goes on.
  SessionSnapshot start_running(bool tts) {
    auto r = run(coordinator->start(settings_with_tts(tts), kAccount));
    EXPECT_TRUE(r.has_value());
    services->clear_calls();
    return r.value_or(SessionSnapshot{});
  }
};

// Builds the full snapshot expected of a session started with settings_with_tts and kAccount.
// Fields not set here keep their defaults, and since whole snapshots are compared, those are
// checked as well.
SessionSnapshot running_snapshot(bool tts, std::vector<AudioInputKind> inputs,
                                 SttConnectionState connection) {
  SessionSnapshot s;
  s.phase = SessionPhase::kRunning;
  s.source = kAccount;
  s.lang_a = "ja";
  s.lang_b = "en";
  s.max_endpoint_delay_ms = 2000;
  s.tts_enabled = tts;
  s.active_inputs = std::move(inputs);
  s.stt_connection = connection;
  return s;
}

// ---- Start -----------------------------------------------------------------

struct FailingStartCase {
  const char* name;
  const char* failing_op;  // nullptr: the connection state below is not ready
  // What the fake reports when the start asks whether the connection is ready; rows with a
  // failing_op use kConnected so that this check does not stop them first.
  SttConnectionState connection;
  bool tts;
  // The complete log, forward steps and rollback together, in the form that calls() splits.
  const char* expected_calls;
};

// Rollback and reset after each failing step, on the multi-threaded runtime.
TEST(SessionCoordinatorStart, FailingStepRollsBackExactlyWhatWasDone) {
  using enum SttConnectionState;
  // Rows come in pairs, without and with speech. With speech on, the rollback includes
  // set_tts(false) as soon as start_stt was attempted, even though the set_tts(true) step comes
  // much later. A failed start_stt is itself followed by stop_stt, whereas a failed acquire_lease
  // brings no release_lease and a failed start_inputs no stop_inputs. The undo runs in the fixed
  // order inputs, transcription, speech, lease.
  const std::vector<FailingStartCase> cases = {
      {"authenticate", "authenticate", kConnected, false, "authenticate"},
      {"authenticate", "authenticate", kConnected, true, "authenticate"},
      {"acquire_lease", "acquire_lease", kConnected, false, "authenticate acquire_lease"},
      {"acquire_lease", "acquire_lease", kConnected, true, "authenticate acquire_lease"},
      {"start_stt", "start_stt", kConnected, false,
       "authenticate acquire_lease start_stt stop_stt release_lease"},
      {"start_stt", "start_stt", kConnected, true,
       "authenticate acquire_lease start_stt stop_stt set_tts(false) release_lease"},
      {"start_inputs", "start_inputs", kConnected, false,
       "authenticate acquire_lease start_stt start_inputs stop_stt release_lease"},
      {"start_inputs", "start_inputs", kConnected, true,
       "authenticate acquire_lease start_stt start_inputs stop_stt set_tts(false) release_lease"},
      {"disconnected", nullptr, kDisconnected, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt release_lease"},
      {"disconnected", nullptr, kDisconnected, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt set_tts(false) release_lease"},
      {"connecting", nullptr, kConnecting, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt release_lease"},
      {"connecting", nullptr, kConnecting, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt set_tts(false) release_lease"},
      {"reconnecting", nullptr, kReconnecting, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt release_lease"},
      {"reconnecting", nullptr, kReconnecting, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt set_tts(false) release_lease"},
      {"failed", nullptr, kFailed, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt release_lease"},
      {"failed", nullptr, kFailed, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "stop_inputs stop_stt set_tts(false) release_lease"},
      {"start_lease_heartbeat", "start_lease_heartbeat", kConnected, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "start_lease_heartbeat stop_inputs stop_stt release_lease"},
      {"start_lease_heartbeat", "start_lease_heartbeat", kConnected, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "start_lease_heartbeat stop_inputs stop_stt set_tts(false) release_lease"},
      {"set_tts", "set_tts", kConnected, false,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "start_lease_heartbeat set_tts(false) stop_inputs stop_stt release_lease"},
      {"set_tts", "set_tts", kConnected, true,
       "authenticate acquire_lease start_stt start_inputs stt_connection_state "
       "start_lease_heartbeat set_tts(true) stop_inputs stop_stt set_tts(false) release_lease"},
  };
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
  for (const auto& c : cases) {
    // The rollback's own failures change neither what runs nor what is returned.
    for (bool rollback_fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (c.tts ? " with speech" : " without speech") +
                   (rollback_fails ? ", rollback failing" : ""));
      // A fresh fake and coordinator for each combination, so that armed failures and logged calls
      // cannot carry over into the next one.
      auto services = std::make_shared<FakeServices>();
      auto coordinator = std::make_shared<SessionCoordinator>(services);
      services->set_connection_states({c.connection});
      // Rows without a failing_op arm nothing; there the start ends because the connection state
      // is not a ready one.
      if (c.failing_op) services->fail_next(c.failing_op, step_error(c.failing_op));
      if (rollback_fails) {
        // The undo errors get an "undo_" prefix to tell them from the step's own. In the set_tts
        // rows the same operation is armed twice, first with the step's error and then with the
        // undo's, and the first must be the one returned.
        for (const char* op : {"stop_inputs", "stop_stt", "set_tts", "release_lease"}) {
          services->fail_next(op, step_error(std::string("undo_") + op));
        }
      }

      const Result r = runtime.block_on(coordinator->start(settings_with_tts(c.tts), kAccount));

      // Vectors compare by content and order, so a missing, extra or misplaced call fails the
      // check.
      EXPECT_EQ(services->calls(), calls(c.expected_calls));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.failing_op ? step_error(c.failing_op)
                                        : SessionCoordinator::stt_not_ready_error());
      EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
      // Guards the rows that end before start_stt, where there may be no recorded settings to
      // compare.
      if (services->last_stt_settings()) {
        EXPECT_EQ(*services->last_stt_settings(), settings_with_tts(c.tts));
      }
    }
  }
}

TEST(SessionCoordinatorStart, CoordinatorErrorsHaveTheirExactTexts) {
  // The comparison is on serialised text, so key order, the spelling "suggestedAction" and an
  // explicit null all count. The raw string pieces are joined by the compiler, and the points
  // where they are split mean nothing.
  EXPECT_EQ(json_text(SessionCoordinator::stt_not_ready_error()),
            R"({"code":"stt_not_ready","source":"stt","message":"STT connection did not become )"
            R"(ready","recoverable":true,"suggestedAction":null})");
  EXPECT_EQ(json_text(SessionCoordinator::source_already_active_error()),
            R"({"code":"session_source_already_active","source":"session","message":"A )"
            R"(different STT time source is already active.","recoverable":true,)"
            R"("suggestedAction":"Stop the current STT session before changing time source"})");
  // The text names three seconds whatever limit is configured: the test with a limit of 20
  // milliseconds expects this same error.
  EXPECT_EQ(json_text(SessionCoordinator::stop_timeout_error()),
            R"({"code":"session_stop_timeout","source":"session","message":"Session cleanup )"
            R"(exceeded three seconds","recoverable":true,"suggestedAction":"Restart the )"
            R"(application if audio remains active"})");
}

struct ReadyCase {
  const char* name;
  // Successive answers to stt_connection_state. A start reads it twice, once to check readiness
  // and once to record it; where one entry is given, both reads are expected to yield it.
  std::vector<SttConnectionState> reads;
  SttConnectionState recorded;
};

TEST(SessionCoordinatorStart, ReadyConnectionRunsEveryStepAndRecordsTheLaterState) {
  using enum SttConnectionState;
  // In the third row the check sees kConnected and lets the start go on, then the second read
  // gives kFailed. The start still succeeds and its snapshot carries kFailed.
  const std::vector<ReadyCase> cases = {
      {"connected", {kConnected}, kConnected},
      {"mock", {kMock}, kMock},
      // The second read is recorded as it is, even when no longer ready.
      {"connection lost after the check", {kConnected, kFailed}, kFailed},
      {"mock, then reconnecting", {kMock, kReconnecting}, kReconnecting},
  };
  for (const auto& c : cases) {
    for (bool tts : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tts ? " with speech" : " without speech"));
      Driven d;
      d.services->set_connection_states(c.reads);
      // The snapshot must list the inputs in this same order, since active_inputs is compared as a
      // vector.
      d.services->set_inputs({AudioInputKind::kSystem, AudioInputKind::kMicrophone});

      const Result r = d.run(d.coordinator->start(settings_with_tts(tts), kAccount));

      const auto expected =
          running_snapshot(tts, {AudioInputKind::kSystem, AudioInputKind::kMicrophone}, c.recorded);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, expected);
      EXPECT_EQ(d.coordinator->snapshot(), expected);
      // set_tts is called even when speech is off, with false, so a successful start makes eight
      // calls in either case. Several later tests count on that number.
      EXPECT_EQ(d.services->calls(),
                calls(std::string("authenticate acquire_lease start_stt "
                                  "start_inputs stt_connection_state "
                                  "start_lease_heartbeat ") +
                      (tts ? "set_tts(true)" : "set_tts(false)") + " stt_connection_state"));
    }
  }
}

TEST(SessionCoordinatorStart, SameSourceWhileRunningReturnsTheSessionUntouched) {
  Driven d;
  const SessionSnapshot running = d.start_running(false);

  // All four settings differ from those of the running session, so taking over even one of them
  // would show in the comparison with the earlier snapshot.
  const Result r = d.run(d.coordinator->start(SessionSettings{"fr", "de", 500, true}, kAccount));

  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, running);
  EXPECT_EQ(d.coordinator->snapshot(), running);
  // The log was emptied once the first start had finished; an empty log now means the repeated
  // start did not even authenticate.
  EXPECT_TRUE(d.services->calls().empty());
}

TEST(SessionCoordinatorStart, AnotherSourceWhileRunningIsRefused) {
  // Sources match only when both kind and id are exactly equal. The last entry differs from
  // "acct-1" by just a trailing space, so trimming would wrongly make the two the same.
  const std::vector<EntitlementSource> others = {
      EntitlementSource::account("ACCT-1"),  // letter case counts
      EntitlementSource::account("acct-2"),
      EntitlementSource::wallet("acct-1"),  // same id, other kind
      EntitlementSource::account("acct-1 "),
  };
  for (const auto& other : others) {
    SCOPED_TRACE(json_text(other));
    Driven d;
    const SessionSnapshot running = d.start_running(true);

    const Result r = d.run(d.coordinator->start(settings_with_tts(true), other));

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SessionCoordinator::source_already_active_error());
    EXPECT_EQ(d.coordinator->snapshot(), running);
    // The refusal comes before the first port call, so the running session is not disturbed by it.
    EXPECT_TRUE(d.services->calls().empty());
  }
}

TEST(SessionCoordinatorStart, StartFromTheErrorPhaseProceeds) {
  Driven d;
  d.start_running(false);
  d.coordinator->mark_failed();
  // Even another source: only a starting or running session is protected.
  const auto wallet = EntitlementSource::wallet("w-9");

  const Result r = d.run(d.coordinator->start(settings_with_tts(true), wallet));

  ASSERT_TRUE(r.has_value()) << r.error();
  // The microphone is the input the fake reports when a test does not call set_inputs.
  auto expected =
      running_snapshot(true, {AudioInputKind::kMicrophone}, SttConnectionState::kConnected);
  expected.source = wallet;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(d.services->calls().front(), "authenticate");
  // Eight calls with authenticate first is exactly one successful start, which leaves no place for
  // a teardown of the failed session before it.
  EXPECT_EQ(d.services->calls().size(), 8u);
}

TEST(SessionCoordinatorStart, FailedAuthenticationFromTheErrorPhaseLeavesTheSessionIdle) {
  Driven d;
  d.start_running(true);
  d.coordinator->mark_failed();
  d.services->fail_next("authenticate", step_error("authenticate"));

  const Result r = d.run(d.coordinator->start(settings_with_tts(true), kAccount));

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), step_error("authenticate"));
  EXPECT_EQ(d.services->calls(), calls("authenticate"));
  // The error phase is not restored after the failed attempt: the session ends up idle, as after a
  // failed start from idle.
  EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
}

TEST(SessionCoordinatorStart, SnapshotAndMarkFailedDoNotWaitForARunningStart) {
  Driven d;
  // Holding the start inside a step keeps the operation in progress while the test calls snapshot
  // and mark_failed directly. If either waited for the start, the test would block here.
  d.services->hang_next("acquire_lease");
  auto start = d.launch(d.coordinator->start(settings_with_tts(true), kAccount));
  d.loop.settle();
  ASSERT_FALSE(start->has_value());

  // Built field by field because running_snapshot does not fit: the source and settings are
  // already visible while the start is under way, the connection reads kConnecting although
  // start_stt has not been called yet, and no inputs are listed.
  SessionSnapshot starting;
  starting.phase = SessionPhase::kStarting;
  starting.source = kAccount;
  starting.lang_a = "ja";
  starting.lang_b = "en";
  starting.max_endpoint_delay_ms = 2000;
  starting.tts_enabled = true;
  starting.stt_connection = SttConnectionState::kConnecting;
  EXPECT_EQ(d.coordinator->snapshot(), starting);

  // A failure mark changes the phase and the connection state and leaves the source and settings
  // as they were.
  SessionSnapshot failed = starting;
  failed.phase = SessionPhase::kError;
  failed.stt_connection = SttConnectionState::kFailed;
  EXPECT_EQ(d.coordinator->mark_failed(), failed);
  EXPECT_EQ(d.coordinator->snapshot(), failed);

  // The start goes on and its last step writes the running state over it.
  d.services->release("acquire_lease");
  d.loop.settle();
  ASSERT_TRUE(start->has_value());
  ASSERT_TRUE(start->value().has_value());
  EXPECT_EQ(d.coordinator->snapshot().phase, SessionPhase::kRunning);
}

TEST(SessionCoordinatorStart, SecondStartWaitsAndGetsTheSessionTheFirstStarted) {
  Driven d;
  d.services->hang_next("start_inputs");
  auto first = d.launch(d.coordinator->start(settings_with_tts(false), kAccount));
  // Default settings, unlike those of the first start. Since both results must be equal, the
  // waiting start takes over the first one's session and its own settings have no effect.
  auto second = d.launch(d.coordinator->start(SessionSettings{}, kAccount));
  d.loop.settle();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());

  d.services->release("start_inputs");
  d.loop.settle();
  ASSERT_TRUE(first->has_value() && (*first)->has_value());
  ASSERT_TRUE(second->has_value() && (*second)->has_value());
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(d.services->calls().size(), 8u);  // one start's worth of calls
}

// A start whose caller gives up while a step hangs undoes what it set in
// motion, the hung step included, and leaves the session to the next start,
// whatever its source.
TEST(SessionCoordinatorStart, AbandonedStartIsUndoneAndFreesTheSession) {
  struct Case {
    const char* hung;
    bool ignores_cancellation;
    const char* undo;  // the calls after the hung one
  };
  // Unlike a step that returns an error, an abandoned one is undone too, as it may already have
  // taken effect. A failed acquire_lease is followed by nothing, while an abandoned one is
  // followed by release_lease; the same holds for start_inputs and stop_inputs. Authentication has
  // nothing to undo in either case.
  const std::vector<Case> cases = {
      {"authenticate", false, ""},
      {"authenticate", true, ""},
      {"acquire_lease", false, "release_lease"},
      {"acquire_lease", true, "release_lease"},
      {"start_stt", false, "stop_stt set_tts(false) release_lease"},
      {"start_inputs", true, "stop_inputs stop_stt set_tts(false) release_lease"},
      {"set_tts", false, "stop_inputs stop_stt set_tts(false) release_lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hung) + (c.ignores_cancellation ? ", ignoring cancellation" : ""));
    Driven d;
    d.services->hang_next(c.hung, c.ignores_cancellation);
    auto first = d.spawn(d.coordinator->start(settings_with_tts(true), kAccount));
    d.loop.settle();
    ASSERT_FALSE(first.is_finished());
    // The log up to and including the hung call. The expected log is this plus the undo, so the
    // table need not repeat the forward steps.
    const Calls before = d.services->calls();
    ASSERT_FALSE(before.empty());
    // A prefix match, because set_tts is logged with its argument: "set_tts(true)" has to match
    // "set_tts".
    ASSERT_TRUE(before.back().starts_with(c.hung));

    first.abort();
    d.loop.settle();
    // A step that ignores the cancellation is waited for; nothing follows it.
    if (c.ignores_cancellation) {
      // The abort has been requested but cannot take effect while the step holds on, so the undo
      // must not have begun either. Undoing a step that is still running could leave its effect
      // behind.
      EXPECT_FALSE(first.is_finished());
      EXPECT_EQ(d.services->calls(), before);
      d.services->release(c.hung);
      d.loop.settle();
    }
    auto ended = d.ended(first);
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    // The outer error is checked: the task was aborted and did not return an AppError of its own.
    EXPECT_TRUE(ended->error().is_aborted());
    Calls expected = before;
    for (const auto& call : calls(c.undo)) expected.push_back(call);
    EXPECT_EQ(d.services->calls(), expected);
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});

    // Another source is not refused: nothing is starting any more.
    d.services->clear_calls();
    const auto wallet = EntitlementSource::wallet("w-2");
    // A different source shows that the phase was really reset, since a session still starting or
    // running would refuse it.
    const Result second = d.run(d.coordinator->start(settings_with_tts(false), wallet));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->source, wallet);
    EXPECT_EQ(second->phase, SessionPhase::kRunning);
    EXPECT_EQ(d.services->calls().size(), 8u);
  }
}

// The undo of an abandoned start holds the operation lock: a start or stop
// queued behind the abandoned one runs only once the session is idle again.
TEST(SessionCoordinatorStart, AbandonedStartsUndoRunsBeforeTheNextOperation) {
  Driven d;
  d.services->hang_next("start_inputs");
  d.services->hang_next("release_lease");  // the undo's last call hangs
  auto first = d.spawn(d.coordinator->start(settings_with_tts(false), kAccount));
  d.loop.settle();
  // Queued in this order behind the hung start: the stop should find the session idle and the
  // second start should then begin from there.
  auto stop = d.launch(d.coordinator->stop());
  auto second = d.launch(d.coordinator->start(settings_with_tts(false), kAccount));
  d.loop.settle();

  first.abort();
  d.loop.settle();
  // The aborted task is already over while release_lease still hangs, so the undo does not run as
  // part of that task. Both queued operations wait for the undo, not merely for the task.
  ASSERT_TRUE(first.is_finished());
  EXPECT_FALSE(stop->has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(d.services->calls(), calls("authenticate acquire_lease start_stt start_inputs "
                                       "stop_inputs stop_stt release_lease"));

  d.services->release("release_lease");
  d.loop.settle();
  ASSERT_TRUE(stop->has_value() && (*stop)->has_value());
  EXPECT_EQ(**stop, SessionSnapshot{});  // found idle: nothing called
  ASSERT_TRUE(second->has_value() && (*second)->has_value());
  EXPECT_EQ((*second)->value().phase, SessionPhase::kRunning);
  // Seven calls belong to the abandoned start, four forward and three undoing, and eight to the
  // second start. The stop in between adds none.
  EXPECT_EQ(d.services->calls().size(), 7u + 8u);
}

// A port call that throws is a fault of the port; the start still undoes what
// it set in motion before the exception reaches its caller.
TEST(SessionCoordinatorStart, ThrowingStepIsUndoneBeforeTheExceptionPasses) {
  struct Case {
    const char* op;
    const char* expected_calls;
  };
  // A throwing step counts as possibly done, as an abandoned one does: acquire_lease is followed
  // by release_lease here, though not when it returns an error.
  const std::vector<Case> cases = {
      {"authenticate", "authenticate"},
      {"acquire_lease", "authenticate acquire_lease release_lease"},
      {"start_inputs",
       "authenticate acquire_lease start_stt start_inputs "
       "stop_inputs stop_stt set_tts(false) release_lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Driven d;
    d.services->throw_next(c.op);
    // Spawned, so that the exception ends up in the join result; run would throw it on from the
    // completion handler.
    auto task = d.spawn(d.coordinator->start(settings_with_tts(true), kAccount));
    d.loop.settle();

    auto ended = d.ended(task);
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().describe(), std::string("failed: ") + c.op + " threw");
    EXPECT_EQ(d.services->calls(), calls(c.expected_calls));
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
  }
}

// ---- Close (the application's exit) ----------------------------------------

// True when the task ended with operation_aborted thrown from inside it.
bool ended_aborted(const std::optional<rt::JoinHandle<Result>::Result>& ended) {
  // Filters out a task that has not ended, one that returned a Result, and one whose error holds
  // no exception. The last check is required, because rethrowing a null exception_ptr is undefined
  // behaviour.
  if (!ended || ended->has_value() || !ended->error().error()) return false;
  try {
    // Rethrowing is the standard way to look inside an exception_ptr. An exception of another
    // type, or a system_error with another code, leads to false.
    std::rethrow_exception(ended->error().error());
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(SessionCoordinatorClose, StartUnderWayGoesNoFurtherAndItsLeaseEndIsSetInMotion) {
  struct Case {
    const char* hung;
    bool ignores_cancellation;
  };
  // Waiting on the lease's activation; and a call that holds the start
  // through its cancellation, which the lease's end does not wait for.
  for (const Case c : {Case{"start_lease_heartbeat", false}, Case{"start_inputs", true}}) {
    SCOPED_TRACE(c.hung);
    Driven d;
    d.services->hang_next(c.hung, c.ignores_cancellation);
    // Spawned because close makes the start end with an exception, which ended_aborted then
    // examines.
    auto start = d.spawn(d.coordinator->start(settings_with_tts(true), kAccount));
    d.loop.settle();
    ASSERT_FALSE(start.is_finished());
    Calls expected = d.services->calls();
    ASSERT_TRUE(expected.back().starts_with(c.hung));

    d.coordinator->close();
    expected.push_back("begin_release_lease");
    // The loop has not run since close was called, so begin_release_lease must have been issued
    // from within close itself.
    EXPECT_EQ(d.services->calls(), expected);  // at once, before any undo
    d.loop.settle();
    if (c.ignores_cancellation) {
      EXPECT_FALSE(start.is_finished());
      EXPECT_EQ(d.services->calls(), expected);
      d.services->release(c.hung);
      d.loop.settle();
    }
    EXPECT_TRUE(ended_aborted(d.ended(start)));
    // The undo still calls release_lease although the lease's end was set in motion earlier;
    // begin_release_lease comes in addition to it and does not replace it.
    for (const auto& call : calls("stop_inputs stop_stt set_tts(false) release_lease")) {
      expected.push_back(call);
    }
    EXPECT_EQ(d.services->calls(), expected);
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});

    // Nothing starts any more, and a stop still works.
    d.services->clear_calls();
    // A start after close ends with operation_aborted before its first port call, unlike the
    // refusal of another source, which is returned as an AppError.
    auto later = d.spawn(d.coordinator->start(settings_with_tts(false), kAccount));
    d.loop.settle();
    EXPECT_TRUE(ended_aborted(d.ended(later)));
    EXPECT_TRUE(d.services->calls().empty());
    EXPECT_TRUE(d.run(d.coordinator->stop()).has_value());
  }
}

TEST(SessionCoordinatorClose, RunningSessionIsLeftToTheStop) {
  Driven d;
  const SessionSnapshot running = d.start_running(false);
  d.coordinator->close();
  d.loop.settle();
  // With nothing starting, close only sets the lease's end in motion. Inputs and transcription
  // keep running and the snapshot stays the same until a stop is made.
  EXPECT_EQ(d.services->calls(), calls("begin_release_lease"));
  EXPECT_EQ(d.coordinator->snapshot(), running);
  ASSERT_TRUE(d.run(d.coordinator->stop()).has_value());
  EXPECT_EQ(d.services->calls(), calls("begin_release_lease stop_inputs stop_stt release_lease"));
}

// ---- Stop ------------------------------------------------------------------

TEST(SessionCoordinatorStop, IdleSessionStopsWithoutCalls) {
  Driven d;
  const Result r = d.run(d.coordinator->stop());
  ASSERT_TRUE(r.has_value());
  // Stopping an idle session counts as a success and gives the idle snapshot, so callers need not
  // check the phase first.
  EXPECT_EQ(*r, SessionSnapshot{});
  EXPECT_TRUE(d.services->calls().empty());
}

TEST(SessionCoordinatorStop, TeardownOrderFollowsWhetherSpeechWasOn) {
  for (bool tts : {false, true}) {
    SCOPED_TRACE(tts ? "with speech" : "without speech");
    Driven d;
    d.start_running(tts);

    const Result r = d.run(d.coordinator->stop());

    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, SessionSnapshot{});
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
    // set_tts(false) depends on the settings the session was started with, and when present it
    // stands between stop_stt and release_lease.
    EXPECT_EQ(d.services->calls(), calls(tts ? "stop_inputs stop_stt set_tts(false) release_lease"
                                             : "stop_inputs stop_stt release_lease"));
  }
}

struct TeardownErrorCase {
  const char* name;
  // Operations armed to fail within the same stop; the remaining steps succeed.
  std::vector<const char*> failing;
  // The error expected back is that of the earliest failing step in teardown order.
  const char* first;
};

TEST(SessionCoordinatorStop, EveryTeardownStepRunsAndTheFirstErrorIsReturned) {
  const std::vector<TeardownErrorCase> cases = {
      {"inputs and lease", {"stop_inputs", "release_lease"}, "stop_inputs"},
      {"transcription only", {"stop_stt"}, "stop_stt"},
      {"speech and lease", {"set_tts", "release_lease"}, "set_tts"},
      {"lease only", {"release_lease"}, "release_lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    d.start_running(true);
    // With set_tts and release_lease both armed, for instance, the stop returns "set_tts_failed"
    // and the lease's error is dropped, yet release_lease has been called.
    for (const char* op : c.failing) d.services->fail_next(op, step_error(op));

    const Result r = d.run(d.coordinator->stop());

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), step_error(c.first));
    EXPECT_EQ(d.services->calls(), calls("stop_inputs stop_stt set_tts(false) release_lease"));
    // The session is idle even after a failed teardown, so a later start is not held up by it.
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
  }
}

struct HungStepCase {
  // The teardown up to the hung step, followed by the begin_release_lease that the timeout adds.
  const char* op;
  const char* calls_made;
};

// The stop that gives up sets the lease's end in motion before it returns,
// so that a lease whose release never ran does not go on billing.
TEST(SessionCoordinatorStop, HungTeardownTimesOutOnTimeAndNeverResumes) {
  // The last row has both lease calls: a release that was begun but did not finish in time is
  // still followed by begin_release_lease.
  const std::vector<HungStepCase> cases = {
      {"stop_inputs", "stop_inputs begin_release_lease"},
      {"stop_stt", "stop_inputs stop_stt begin_release_lease"},
      {"set_tts", "stop_inputs stop_stt set_tts(false) begin_release_lease"},
      {"release_lease", "stop_inputs stop_stt set_tts(false) release_lease begin_release_lease"},
  };
  for (const auto& c : cases) {
    for (bool ignores_cancellation : {false, true}) {
      SCOPED_TRACE(std::string(c.op) + (ignores_cancellation ? ", ignoring cancellation" : ""));
      Driven d;
      d.start_running(true);
      d.services->hang_next(c.op, ignores_cancellation);

      auto stop = d.launch(d.coordinator->stop());
      d.loop.settle();
      EXPECT_EQ(d.coordinator->snapshot().phase, SessionPhase::kStopping);

      // The limit is three seconds to the nanosecond.
      d.clock->advance(kStopTimeLimit - std::chrono::nanoseconds(1));
      d.loop.settle();
      EXPECT_FALSE(stop->has_value());
      EXPECT_EQ(std::ranges::count(d.services->calls(), "begin_release_lease"), 0)
          << "nothing is released early while the limit holds";
      d.clock->advance(std::chrono::nanoseconds(1));
      d.loop.settle();

      ASSERT_TRUE(stop->has_value());
      ASSERT_FALSE((*stop)->has_value());
      EXPECT_EQ((*stop)->error(), SessionCoordinator::stop_timeout_error());
      // The session is already idle here, although the hung step has not been released by the test
      // yet.
      EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});

      // The abandoned step completes later; nothing after it ever runs.
      d.services->release(c.op);
      d.loop.settle();
      EXPECT_EQ(d.services->calls(), calls(c.calls_made));
      // Shows how the hung call itself ended. One that honours cancellation is cancelled at the
      // timeout, so the release above no longer matters to it; one that ignores it runs on until
      // released and then returns.
      EXPECT_EQ(d.services->endings(),
                Calls{std::string(c.op) + (ignores_cancellation ? ":returned" : ":cancelled")});
    }
  }
}

// A step that completes in the very turn in which the limit passes, before or
// after the limit's timer fires: the limit has passed, so no later step runs
// and the stop reports the timeout.
TEST(SessionCoordinatorStop, StepCompletingAsTheLimitPassesEndsTheTeardown) {
  const std::vector<HungStepCase> cases = {
      {"stop_inputs", "stop_inputs begin_release_lease"},
      {"stop_stt", "stop_inputs stop_stt begin_release_lease"},
      {"set_tts", "stop_inputs stop_stt set_tts(false) begin_release_lease"},
      {"release_lease", "stop_inputs stop_stt set_tts(false) release_lease begin_release_lease"},
  };
  for (const auto& c : cases) {
    // Two orders and two ways of taking cancellation give four runs for each step, all with the
    // same expected outcome.
    for (bool step_first : {true, false}) {
      for (bool ignores_cancellation : {false, true}) {
        SCOPED_TRACE(std::string(c.op) + (step_first ? ", step first" : ", timer first") +
                     (ignores_cancellation ? ", ignoring cancellation" : ""));
        Driven d;
        d.start_running(true);
        d.services->hang_next(c.op, ignores_cancellation);
        auto stop = d.launch(d.coordinator->stop());
        d.loop.settle();
        ASSERT_FALSE(stop->has_value());

        // Both wake-ups are queued before the loop runs again, in this order.
        if (step_first) d.services->release(c.op);
        d.clock->advance(kStopTimeLimit);
        if (!step_first) d.services->release(c.op);
        d.loop.settle();

        ASSERT_TRUE(stop->has_value());
        ASSERT_FALSE((*stop)->has_value());
        EXPECT_EQ((*stop)->error(), SessionCoordinator::stop_timeout_error());
        // In the release_lease row the teardown's last step did complete, yet begin_release_lease
        // still follows, because the limit had passed by then.
        EXPECT_EQ(d.services->calls(), calls(c.calls_made));
        // The step reads as returned even where it honours cancellation, because it was released
        // before the timeout could cancel it. The stop reports the timeout all the same.
        EXPECT_EQ(d.services->endings(), Calls{std::string(c.op) + ":returned"});
        EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
      }
    }
  }
}

// A stop whose caller gives up (the exit handler's own limit, an abort) leaves
// the teardown where it stands and the session idle, from which a stop and a
// start both work; the abandoned step calls nothing more when it completes.
TEST(SessionCoordinatorStop, AbandonedStopLeavesAnIdleSession) {
  for (bool ignores_cancellation : {false, true}) {
    SCOPED_TRACE(ignores_cancellation ? "ignoring cancellation" : "honouring cancellation");
    Driven d;
    d.start_running(true);
    d.services->hang_next("stop_stt", ignores_cancellation);
    auto stop = d.spawn(d.coordinator->stop());
    d.loop.settle();
    EXPECT_EQ(d.coordinator->snapshot().phase, SessionPhase::kStopping);

    stop.abort();
    d.loop.settle();
    // The aborted stop ends at once in both variants. An abandoned start differs: it waits for a
    // step that ignores cancellation before it finishes.
    auto ended = d.ended(stop);
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_TRUE(ended->error().is_aborted());
    EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});

    // Finds the session idle and calls nothing, which is why the expected log below goes straight
    // from begin_release_lease to authenticate.
    const Result again = d.run(d.coordinator->stop());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, SessionSnapshot{});
    const Result restarted = d.run(d.coordinator->start(settings_with_tts(false), kAccount));
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    EXPECT_EQ(restarted->phase, SessionPhase::kRunning);

    // Released only now, while a new session is running. If the old teardown resumed at this
    // point, its set_tts(false) and release_lease would hit the new session and appear at the end
    // of the log.
    d.services->release("stop_stt");
    d.loop.settle();
    EXPECT_EQ(d.services->calls(),
              calls("stop_inputs stop_stt begin_release_lease authenticate acquire_lease "
                    "start_stt start_inputs stt_connection_state start_lease_heartbeat "
                    "set_tts(false) stt_connection_state"));
    EXPECT_EQ(d.services->endings(),
              Calls{ignores_cancellation ? "stop_stt:returned" : "stop_stt:cancelled"});
    // The restarted session must still be stoppable after the old step has ended.
    const Result last = d.run(d.coordinator->stop());
    ASSERT_TRUE(last.has_value()) << last.error();
  }
}

TEST(SessionCoordinatorStop, ThrowingStepLeavesAnIdleSession) {
  Driven d;
  d.start_running(false);
  d.services->throw_next("stop_stt");
  auto stop = d.spawn(d.coordinator->stop());
  d.loop.settle();

  auto ended = d.ended(stop);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().describe(), "failed: stop_stt threw");
  // A thrown exception cuts the teardown short, while a returned error lets the later steps run.
  // The full release is not reached, so begin_release_lease is called in its place.
  EXPECT_EQ(d.services->calls(), calls("stop_inputs stop_stt begin_release_lease"));
  EXPECT_EQ(d.coordinator->snapshot(), SessionSnapshot{});
}

TEST(SessionCoordinatorStop, ShortLimitOnTheSteadyClock) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto services = std::make_shared<FakeServices>();
  // The other timeout tests use the manual clock; this one checks that the limit also works with
  // real time, and keeps it at 20 milliseconds so that the test stays quick.
  auto coordinator = std::make_shared<SessionCoordinator>(
      services, CoordinatorOptions{rt::steady_clock(), std::chrono::milliseconds(20)});
  ASSERT_TRUE(runtime.block_on(coordinator->start(settings_with_tts(true), kAccount)));
  // Ignoring cancellation keeps the step hanging after the stop has returned, so that the test
  // decides when the abandoned teardown may end.
  services->hang_next("stop_stt", true);

  const Result r = runtime.block_on(coordinator->stop());

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SessionCoordinator::stop_timeout_error());
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});

  // Let the abandoned step complete, then wait for the abandoned teardown to
  // end (it holds a reference to the services until then).
  services->release("stop_stt");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two owners remain in the end, the test's own pointer and the coordinator's; a higher count
  // means the teardown still holds one. The ten seconds only bound the wait if it does not finish.
  while (services.use_count() > 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(services.use_count(), 2) << "the abandoned teardown never ended";
  // Read only after the teardown has let go of the services, so that a late call from it would
  // already be in the log.
  EXPECT_EQ(services->endings(), Calls{"stop_stt:returned"});
  EXPECT_EQ(services->calls(),
            calls("authenticate acquire_lease start_stt start_inputs stt_connection_state "
                  "start_lease_heartbeat set_tts(true) stt_connection_state stop_inputs stop_stt "
                  "begin_release_lease"));
}

TEST(SessionCoordinatorStop, StopAfterMarkFailedTearsDown) {
  Driven d;
  d.start_running(false);
  EXPECT_EQ(d.coordinator->mark_failed().phase, SessionPhase::kError);

  const Result r = d.run(d.coordinator->stop());

  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, SessionSnapshot{});
  // The error phase is not treated as idle: what the session had started is still torn down.
  // Speech was off, so there is no set_tts(false).
  EXPECT_EQ(d.services->calls(), calls("stop_inputs stop_stt release_lease"));
}

// The lease version marks a session that holds a lease of its own start:
// none before the lease step, kept through a failure mark, gone once the
// session is idle again, whether by a stop or by a start's rollback.
TEST(SessionCoordinatorStart, LeaseVersionIsHeldFromTheLeaseStepUntilIdle) {
  Driven d;
  EXPECT_EQ(d.coordinator->lease_version(), std::nullopt);

  // Hanging the lease step lets the test look at a session that is in the starting phase but has
  // no lease yet.
  d.services->hang_next("acquire_lease");
  auto start = d.launch(d.coordinator->start(settings_with_tts(false), kAccount));
  d.loop.settle();
  EXPECT_EQ(d.coordinator->snapshot().phase, SessionPhase::kStarting);
  EXPECT_EQ(d.coordinator->lease_version(), std::nullopt) << "starting, before the lease";

  d.services->release("acquire_lease");
  d.loop.settle();
  ASSERT_TRUE(start->has_value() && (*start)->has_value());
  // The same value must come back after mark_failed, so a failure mark neither clears nor changes
  // the version.
  EXPECT_EQ(d.coordinator->lease_version(), std::optional<std::uint64_t>(7));
  d.coordinator->mark_failed();
  EXPECT_EQ(d.coordinator->lease_version(), std::optional<std::uint64_t>(7));

  ASSERT_TRUE(d.run(d.coordinator->stop()).has_value());
  EXPECT_EQ(d.coordinator->lease_version(), std::nullopt);

  // start_inputs comes after the lease step, so this start has acquired a lease by the time it
  // fails, and the rollback has to clear the version again.
  d.services->fail_next("start_inputs", step_error("start_inputs"));
  EXPECT_FALSE(d.run(d.coordinator->start(settings_with_tts(false), kAccount)).has_value());
  EXPECT_EQ(d.coordinator->lease_version(), std::nullopt) << "after a rollback";
}

TEST(SessionCoordinatorStop, StopQueuedBehindAStartStopsTheStartedSession) {
  Driven d;
  d.services->hang_next("start_inputs");
  auto start = d.launch(d.coordinator->start(settings_with_tts(true), kAccount));
  // Settling first makes sure that the start is the operation in progress before the stop is
  // queued.
  d.loop.settle();
  auto stop = d.launch(d.coordinator->stop());
  d.loop.settle();
  EXPECT_FALSE(stop->has_value());
  // A queued stop leaves the phase alone; kStopping appears once the stop has its turn.
  EXPECT_EQ(d.coordinator->snapshot().phase, SessionPhase::kStarting);

  d.services->release("start_inputs");
  d.loop.settle();

  ASSERT_TRUE(start->has_value() && (*start)->has_value());
  // The start reports the session as it was when the start finished, even though the stop has
  // since returned it to idle.
  EXPECT_EQ((*start)->value().phase, SessionPhase::kRunning);
  ASSERT_TRUE(stop->has_value() && (*stop)->has_value());
  EXPECT_EQ((*stop)->value(), SessionSnapshot{});
  EXPECT_EQ(d.services->calls(),
            calls("authenticate acquire_lease start_stt start_inputs stt_connection_state "
                  "start_lease_heartbeat set_tts(true) stt_connection_state "
                  "stop_inputs stop_stt set_tts(false) release_lease"));
}

// Callers giving up on a start and then on a stop, with the undo, the
// teardown and the next operations on several threads.
TEST(SessionCoordinatorConcurrency, AbandonedStartAndStopOnManyThreads) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
  auto services = std::make_shared<FakeServices>();
  auto coordinator = std::make_shared<SessionCoordinator>(services);

  services->hang_next("start_inputs");
  auto start = rt::spawn(runtime.executor(), coordinator->start(settings_with_tts(true), kAccount));
  // Waiting for the call fixes the point of the abort. Aborted any earlier, the start might not
  // have reached start_inputs, and the expected log would not match.
  ASSERT_TRUE(services->wait_for_call("start_inputs"));
  start.abort();
  const auto wallet = EntitlementSource::wallet("w-3");
  // Started without waiting for the aborted task. It has to queue behind the undo, and if it ran
  // too soon it would be refused because of its different source.
  const Result started = runtime.block_on(coordinator->start(settings_with_tts(false), wallet));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->source, wallet);
  auto aborted_start = runtime.block_on(start.join());
  ASSERT_FALSE(aborted_start.has_value());
  EXPECT_TRUE(aborted_start.error().is_aborted());

  // This step ignores cancellation, so it is still hanging while the next session starts, and is
  // released only once that session is running.
  services->hang_next("stop_stt", true);
  auto stop = rt::spawn(runtime.executor(), coordinator->stop());
  ASSERT_TRUE(services->wait_for_call("stop_stt"));
  stop.abort();
  auto aborted_stop = runtime.block_on(stop.join());
  ASSERT_FALSE(aborted_stop.has_value());
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
  const Result restarted = runtime.block_on(coordinator->start(settings_with_tts(false), kAccount));
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  services->release("stop_stt");
  const Result stopped = runtime.block_on(coordinator->stop());
  ASSERT_TRUE(stopped.has_value()) << stopped.error();

  const Calls start_calls = calls(
      "authenticate acquire_lease start_stt start_inputs stt_connection_state "
      "start_lease_heartbeat set_tts(false) stt_connection_state");
  // The abandoned start had speech on, hence set_tts(false) in its undo; the two later sessions
  // are started without speech and their teardowns lack it.
  Calls expected = calls(
      "authenticate acquire_lease start_stt start_inputs "
      "stop_inputs stop_stt set_tts(false) release_lease");
  expected.insert(expected.end(), start_calls.begin(), start_calls.end());
  // The abandoned stop: it got as far as stop_stt, and begin_release_lease takes the place of the
  // steps it did not reach.
  for (const char* call : {"stop_inputs", "stop_stt", "begin_release_lease"}) {
    expected.push_back(call);
  }
  expected.insert(expected.end(), start_calls.begin(), start_calls.end());
  for (const char* call : {"stop_inputs", "stop_stt", "release_lease"}) expected.push_back(call);
  // The abandoned stop_stt ends on its own; nothing of its teardown follows.
  ASSERT_TRUE(services->wait_for_call("release_lease", 2));
  EXPECT_EQ(services->calls(), expected);
}

// Starts and stops from many tasks at once never interleave their port calls:
// the calls read as whole starts and whole stops, one after the other.
TEST(SessionCoordinatorConcurrency, StartsAndStopsAreSerialised) {
  // One whole start and one whole stop, used below as the units into which the log is divided.
  const Calls start_calls = calls(
      "authenticate acquire_lease start_stt start_inputs stt_connection_state "
      "start_lease_heartbeat set_tts(false) stt_connection_state");
  const Calls stop_calls = calls("stop_inputs stop_stt release_lease");

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto services = std::make_shared<FakeServices>();
  auto coordinator = std::make_shared<SessionCoordinator>(services);
  std::vector<rt::JoinHandle<Result>> tasks;
  // Indices 2, 5 and so on up to 62 are stops, 21 of them, and the other 43 are starts. Many will
  // find the session already running or already idle and then make no calls.
  for (int i = 0; i < 64; ++i) {
    if (i % 3 == 2) {
      tasks.push_back(rt::spawn(runtime.executor(), coordinator->stop()));
    } else {
      tasks.push_back(
          rt::spawn(runtime.executor(), coordinator->start(settings_with_tts(false), kAccount)));
    }
  }
  // Readers on another thread meanwhile see only whole states.
  for (int i = 0; i < 200; ++i) {
    // Idle must mean a completely default snapshot, and the other phases must carry the source and
    // language. A mix of the two would mean that a reader saw a state half written.
    const SessionSnapshot s = coordinator->snapshot();
    if (s.phase == SessionPhase::kIdle) {
      EXPECT_EQ(s, SessionSnapshot{});
    } else {
      EXPECT_EQ(s.source, kAccount);
      EXPECT_EQ(s.lang_a, "ja");
    }
  }
  for (auto& t : tasks) {
    auto joined = runtime.block_on(t.join());
    ASSERT_TRUE(joined.has_value());
    // Each operation succeeds, including a start that finds the session running and a stop that
    // finds it idle.
    EXPECT_TRUE(joined->has_value());
  }
  // Leaves the session idle whatever order the tasks ran in, so the log is expected to end with a
  // whole stop.
  const Result last = runtime.block_on(coordinator->stop());
  ASSERT_TRUE(last.has_value());

  const Calls all = services->calls();
  std::size_t at = 0;
  // Starts on a running session and stops on an idle one log nothing, so the operations that do
  // log must alternate, beginning with a start. Eight calls and then three make up one cycle:
  // starts are expected at positions 0, 11, 22 and so on.
  bool expect_start = true;
  int starts = 0;
  while (at < all.size()) {
    const Calls& want = expect_start ? start_calls : stop_calls;
    // Has to come before the next check, which would otherwise form an iterator past the end of
    // the log.
    ASSERT_LE(at + want.size(), all.size()) << "cut short at call " << at;
    ASSERT_EQ(Calls(all.begin() + at, all.begin() + at + want.size()), want) << "at call " << at;
    at += want.size();
    starts += expect_start;
    expect_start = !expect_start;
  }
  EXPECT_TRUE(expect_start) << "the last operation was a start left running";
  // An empty log would pass the loop and the check above, so at least one start is required.
  EXPECT_GE(starts, 1);
  EXPECT_EQ(coordinator->snapshot(), SessionSnapshot{});
}

}  // namespace
}  // namespace sorvanel::session
