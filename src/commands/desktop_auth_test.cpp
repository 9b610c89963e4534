// The desktop sign-in runtime and its four command bodies over a gated,
// counting sign-in port, the real session coordinator over its scripted
// services, and the recording emitter, all on a loop the test steps.
#include "commands/desktop_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/fake_emitter.hpp"
#include "runtime/clock.hpp"
#include "runtime/loop_testing.hpp"
#include "runtime/watch.hpp"
#include "session/fake_services.hpp"

namespace sorvanel::commands {
namespace {

using namespace std::chrono_literals;
using auth::AuthOutcome;
using auth::DesktopAuthError;
using auth::DesktopAuthRuntime;
using session::SessionCoordinator;
using session::testing::FakeServices;
using testing::RecordingEmitter;

// The sign-in port as the runtime sees it: counts each operation, holds the
// calls of a gated operation until the test opens it, answers with scripted
// outcomes (success by default) and changes its snapshot on success.
class FakePort final : public auth::DesktopAuthPort {
 public:
  void gate(const std::string& op) { ops_[op].gate = std::make_shared<rt::Watch<bool>>(false); }
  void open(const std::string& op) { ops_[op].gate->send(true); }
  void fail_next(const std::string& op, DesktopAuthError e) {
    ops_[op].outcomes.push_back(std::unexpected(std::move(e)));
  }
  void on_success(const std::string& op, DesktopAuthSnapshot s) { ops_[op].becomes = s; }
  int calls(const std::string& op) { return ops_[op].calls; }
  int held(const std::string& op) { return ops_[op].held; }
  int finished(const std::string& op) { return ops_[op].finished; }

  rt::Task<AuthOutcome<void>> initialize() override { return run("initialize"); }
  DesktopAuthSnapshot snapshot() const override { return current_; }
  rt::Watch<DesktopAuthSnapshot>::Receiver subscribe() const override { return watch_.subscribe(); }
  rt::Task<AuthOutcome<void>> create_pairing() override { return run("create_pairing"); }
  rt::Task<AuthOutcome<void>> cancel_pairing() override { return run("cancel_pairing"); }
  rt::Task<AuthOutcome<void>> logout() override { return run("logout"); }
  rt::Task<AuthOutcome<EntitlementSummary>> refresh_entitlements() override {
    co_return std::unexpected(DesktopAuthError::signed_out());
  }

 private:
  struct Op {
    int calls = 0;
    int held = 0;
    int finished = 0;
    std::shared_ptr<rt::Watch<bool>> gate;
    std::deque<AuthOutcome<void>> outcomes;
    std::optional<DesktopAuthSnapshot> becomes;
  };

  rt::Task<AuthOutcome<void>> run(std::string name) {
    Op& op = ops_[name];
    ++op.calls;
    if (auto gate = op.gate) {
      ++op.held;
      auto open = gate->subscribe();
      while (!open.borrow()) {
        if (!co_await open.changed()) break;
      }
      --op.held;
    }
    AuthOutcome<void> outcome;
    if (!op.outcomes.empty()) {
      outcome = std::move(op.outcomes.front());
      op.outcomes.pop_front();
    }
    if (outcome && op.becomes) current_ = *op.becomes;
    ++op.finished;
    co_return outcome;
  }

  std::map<std::string, Op> ops_;
  DesktopAuthSnapshot current_ = DesktopAuthSnapshot::signed_out();
  rt::Watch<DesktopAuthSnapshot> watch_{DesktopAuthSnapshot::signed_out()};
};

const DesktopAuthSnapshot kSignedIn = DesktopAuthSnapshot::signed_in(
    {{EntitlementSource::account("7d0f3b52-4a8c-4f4e-9a51-3c2b1e0d9f8a"), "A", 60, std::nullopt},
     "0f8fad5b-d9cb-469f-a165-70867728950e"});
const DesktopAuthSnapshot kPairing =
    DesktopAuthSnapshot::pairing({"p", "qr", "12345678", "2026-03-01T12:10:00Z"});

DesktopAuthError network_error() {
  return DesktopAuthError{"network_unavailable", "The server could not be reached.", true};
}

template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool done() const { return out->has_value(); }
  const T& get() const { return **out; }
};

struct Fixture {
  rt::testing::Loop loop;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  DesktopAuthRuntime runtime = DesktopAuthRuntime::available(port, loop.executor());
  RecordingEmitter emitter;
  std::shared_ptr<rt::ManualClock> session_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<SessionCoordinator> coordinator = std::make_shared<SessionCoordinator>(
      services, session::CoordinatorOptions{session_clock, session::kStopTimeLimit});

  template <class T>
  Pending<T> launch(rt::Task<T> task) {
    Pending<T> p;
    boost::asio::co_spawn(loop.executor(), std::move(task),
                          [out = p.out](std::exception_ptr e, T r) {
                            if (e) std::rethrow_exception(e);
                            out->emplace(std::move(r));
                          });
    loop.settle();
    return p;
  }
  template <class T>
  T run(rt::Task<T> task) {
    auto p = launch(std::move(task));
    if (!p.done()) throw std::runtime_error("the command did not finish");
    return p.get();
  }

  Pending<DesktopAuthSnapshot> state() { return launch(get_desktop_auth_state(runtime)); }
  Pending<DesktopAuthReply> logout() {
    return launch(logout_desktop(coordinator, runtime, emitter));
  }

  void start_session() {
    auto started = run(coordinator->start(SessionSettings{}, EntitlementSource::account("a")));
    ASSERT_TRUE(started.has_value());
  }
  std::vector<std::string> session_events() const {
    std::vector<std::string> out;
    for (const auto& e : emitter.emitted()) {
      EXPECT_EQ(e.window, "controls");
      out.push_back(e.event + " " + e.payload);
    }
    return out;
  }
};

std::string idle_event() { return "session://state " + json_text(SessionSnapshot{}); }

TEST(DesktopAuthCommands, CallersAtStartUpShareOneInitializeAndSeeTheSnapshotAfterIt) {
  Fixture f;
  f.port->gate("initialize");
  f.port->on_success("initialize", kSignedIn);

  std::vector<Pending<DesktopAuthSnapshot>> callers = {f.state(), f.state(), f.state()};
  EXPECT_EQ(f.port->calls("initialize"), 1);
  for (const auto& c : callers) EXPECT_FALSE(c.done());
  f.port->open("initialize");
  f.loop.settle();

  for (const auto& c : callers) {
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.get(), kSignedIn);
  }
  // Initialized: later callers go straight to the snapshot.
  auto later = f.state();
  ASSERT_TRUE(later.done());
  EXPECT_EQ(later.get(), kSignedIn);
  EXPECT_EQ(f.port->calls("initialize"), 1);
}

TEST(DesktopAuthCommands, AFailedInitializeRejectsPairingMappedAndIsTriedAgain) {
  Fixture f;
  f.port->fail_next("initialize", network_error());

  const auto first = f.run(create_desktop_pairing(f.runtime));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), (AppError{.code = "network_unavailable",
                                     .source = "auth",
                                     .message = "The server could not be reached.",
                                     .recoverable = true,
                                     .suggested_action = "Retry desktop sign-in"}));
  EXPECT_EQ(f.port->calls("create_pairing"), 0);

  f.port->on_success("create_pairing", kPairing);
  const auto second = f.run(create_desktop_pairing(f.runtime));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, kPairing);
  EXPECT_EQ(f.port->calls("initialize"), 2);
  // The state command resolves whatever initialize gave.
  Fixture g;
  g.port->fail_next("initialize", network_error());
  const auto shown = g.state();
  ASSERT_TRUE(shown.done());
  EXPECT_EQ(shown.get(), DesktopAuthSnapshot::signed_out());
}

TEST(DesktopAuthCommands, PortErrorsRejectMappedWithoutASuggestionWhenNotRetryable) {
  Fixture f;
  f.port->fail_next("cancel_pairing", DesktopAuthError::already_signed_in());
  const auto r = f.run(cancel_desktop_pairing(f.runtime));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (AppError{.code = "already_signed_in",
                                 .source = "auth",
                                 .message = "This desktop is already signed in.",
                                 .recoverable = false,
                                 .suggested_action = std::nullopt}));
  EXPECT_EQ(util::ordered_json(r.error())["suggestedAction"], nullptr);

  f.port->on_success("cancel_pairing", DesktopAuthSnapshot::signed_out());
  const auto ok = f.run(cancel_desktop_pairing(f.runtime));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, DesktopAuthSnapshot::signed_out());
  EXPECT_EQ(f.port->calls("initialize"), 1) << "initialized after the first call";
}

TEST(DesktopAuthCommands, ASignOutWaitsForTheRunningInitializeAndStateCallersWaitForTheSignOut) {
  Fixture f;
  f.port->gate("initialize");
  f.port->on_success("initialize", kSignedIn);
  f.port->on_success("logout", DesktopAuthSnapshot::signed_out());

  auto early = f.state();
  auto logout = f.logout();
  EXPECT_EQ(f.port->calls("logout"), 0) << "not before the initialize attempt ends";
  auto meanwhile = f.state();
  EXPECT_EQ(f.port->calls("initialize"), 1) << "it joins the sign-out, starting nothing";

  f.port->gate("logout");
  f.port->open("initialize");
  f.loop.settle();
  EXPECT_EQ(f.port->calls("logout"), 1);
  ASSERT_TRUE(early.done());
  EXPECT_FALSE(meanwhile.done()) << "it waits for the sign-out";
  f.port->open("logout");
  f.loop.settle();

  ASSERT_TRUE(logout.done());
  ASSERT_TRUE(logout.get().has_value());
  EXPECT_EQ(*logout.get(), DesktopAuthSnapshot::signed_out());
  ASSERT_TRUE(meanwhile.done());
  EXPECT_EQ(meanwhile.get(), DesktopAuthSnapshot::signed_out());
  // A successful sign-out counts as initialized.
  f.state();
  EXPECT_EQ(f.port->calls("initialize"), 1);
}

TEST(DesktopAuthCommands, TwoSignOutsStopTheSessionEachAndShareOneAttempt) {
  Fixture f;
  f.start_session();
  f.port->gate("logout");
  f.port->fail_next("logout", network_error());

  auto first = f.logout();
  auto second = f.logout();
  EXPECT_EQ(f.port->calls("logout"), 1);
  EXPECT_EQ(f.port->held("logout"), 1);
  f.port->open("logout");
  f.loop.settle();

  ASSERT_TRUE(first.done());
  ASSERT_TRUE(second.done());
  const AppError expected{.code = "network_unavailable",
                          .source = "auth",
                          .message = "The server could not be reached.",
                          .recoverable = true,
                          .suggested_action = "Retry desktop sign-in"};
  EXPECT_EQ(first.get().error(), expected);
  EXPECT_EQ(second.get().error(), expected);
  EXPECT_EQ(f.session_events(), std::vector<std::string>({idle_event(), idle_event()}));
  // A failed sign-out leaves initialize to be run.
  f.state();
  EXPECT_EQ(f.port->calls("initialize"), 1);
}

TEST(DesktopAuthCommands, AStopThatOverrunsIsReportedAfterTheSignOut) {
  Fixture f;
  f.start_session();
  f.services->hang_next("stop_inputs");
  f.port->on_success("logout", DesktopAuthSnapshot::signed_out());

  auto logout = f.logout();
  EXPECT_FALSE(logout.done());
  f.session_clock->advance(session::kStopTimeLimit);
  f.loop.settle();

  ASSERT_TRUE(logout.done());
  EXPECT_EQ(logout.get().error(), SessionCoordinator::stop_timeout_error());
  EXPECT_EQ(f.port->finished("logout"), 1) << "signed out all the same";
  EXPECT_EQ(f.session_events(), std::vector<std::string>({idle_event()}));
}

TEST(DesktopAuthCommands, TheSignOutErrorOutranksTheStopError) {
  Fixture f;
  f.start_session();
  f.services->fail_next(
      "stop_inputs",
      AppError{
          .code = "audio_stop_failed", .source = "audio", .message = "x", .recoverable = true});
  f.port->fail_next("logout", DesktopAuthError::credential_storage_failed());

  auto logout = f.logout();

  ASSERT_TRUE(logout.done());
  EXPECT_EQ(logout.get().error(), (AppError{.code = "credential_storage_failed",
                                            .source = "auth",
                                            .message = "Secure credential storage failed.",
                                            .recoverable = false,
                                            .suggested_action = std::nullopt}));
}

TEST(DesktopAuthCommands, WithoutSignInTheStateIsAFixedFailureAndTheRestReject) {
  Fixture f;
  f.runtime = DesktopAuthRuntime::unavailable();
  f.start_session();
  const AppError unavailable{.code = "desktop_auth_unavailable",
                             .source = "auth",
                             .message = "Desktop sign-in is unavailable.",
                             .recoverable = false,
                             .suggested_action = std::nullopt};

  const auto shown = f.state();
  ASSERT_TRUE(shown.done());
  EXPECT_EQ(json_text(shown.get()),
            R"({"status":"failed","data":{"code":"desktop_auth_unavailable",)"
            R"("message":"Desktop sign-in is unavailable."}})");
  EXPECT_EQ(f.run(create_desktop_pairing(f.runtime)).error(), unavailable);
  EXPECT_EQ(f.run(cancel_desktop_pairing(f.runtime)).error(), unavailable);
  auto logout = f.logout();
  ASSERT_TRUE(logout.done());
  EXPECT_EQ(logout.get().error(), unavailable);
  // The session was stopped and published first.
  EXPECT_EQ(f.coordinator->snapshot().phase, SessionPhase::kIdle);
  EXPECT_EQ(f.session_events(), std::vector<std::string>({idle_event()}));
  EXPECT_EQ(f.port->calls("initialize") + f.port->calls("logout"), 0);
}

TEST(DesktopAuthCommands, ACallerThatGoesAwayLeavesTheAttemptToFinish) {
  Fixture f;
  f.port->gate("initialize");
  boost::asio::cancellation_signal drop;
  bool ended_by_cancellation = false;
  boost::asio::co_spawn(f.loop.executor(), get_desktop_auth_state(f.runtime),
                        boost::asio::bind_cancellation_slot(
                            drop.slot(), [&](std::exception_ptr e, DesktopAuthSnapshot) {
                              ended_by_cancellation = e != nullptr;
                            }));
  f.loop.settle();
  ASSERT_EQ(f.port->held("initialize"), 1);

  drop.emit(boost::asio::cancellation_type::terminal);
  f.loop.settle();
  EXPECT_TRUE(ended_by_cancellation);
  f.port->open("initialize");
  f.loop.settle();

  EXPECT_EQ(f.port->finished("initialize"), 1);
  f.state();
  EXPECT_EQ(f.port->calls("initialize"), 1) << "the abandoned attempt marked the runtime";
}

}  // namespace
}  // namespace sorvanel::commands
