#include "commands/device_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fake_emitter.hpp"
#include "device_auth/fake_api.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/loop_testing.hpp"
#include "session/fake_services.hpp"
#include "util/uuid.hpp"

namespace sorvanel::commands {
namespace {

using namespace std::chrono_literals;
using device_auth::AuthError;
using device_auth::AuthSnapshot;
using device_auth::CredentialRecord;
using device_auth::CredentialState;
using device_auth::DeviceAuthManager;
using device_auth::KeyringCredentialStore;
using device_auth::testing::ApiCall;
using device_auth::testing::FakeEdgeApi;
using platform::MemoryKeychain;
using session::SessionCoordinator;
using session::testing::FakeServices;
using AuthOutcome = std::expected<AuthSnapshot, AppError>;

using testing::Emitted;
using testing::RecordingEmitter;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const CredentialRecord kActive{1, "device-1", "refresh-1", CredentialState::active};

struct Fixture {
  rt::testing::Loop loop;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<FakeEdgeApi> api = std::make_shared<FakeEdgeApi>();
  std::shared_ptr<DeviceAuthManager> manager =
      DeviceAuthManager::make(api, std::make_shared<KeyringCredentialStore>(keychain),
                              loop.executor(), device_auth::DeviceAuthOptions{clock, 2s});
  RecordingEmitter emitter;
  std::shared_ptr<rt::ManualClock> session_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<SessionCoordinator> coordinator = std::make_shared<SessionCoordinator>(
      services, session::CoordinatorOptions{session_clock, session::kStopTimeLimit});

  ~Fixture() {
    manager->cancel_local();
    loop.settle();
  }

  void put(const CredentialRecord& r) {
    ASSERT_TRUE(keychain->set(KeyringCredentialStore::kService, KeyringCredentialStore::kAccount,
                              r.to_json_text()));
  }

  template <class T>
  T run(rt::Task<T> task) {
    auto out = rt::testing::launch(loop, std::move(task));
    if (!out->has_value()) {
      ADD_FAILURE() << "the command did not finish";
      throw std::runtime_error("not finished");
    }
    return std::move(**out);
  }
};

// Runs `command` with standard error captured; its lines come back in `lines`.
template <class F>
auto capturing(std::vector<std::string>& lines, F command) {
  ::testing::internal::CaptureStderr();
  auto r = command();
  lines = lines_of(::testing::internal::GetCapturedStderr());
  return r;
}

TEST(BeginAuthLoginCommand, WithoutManagerRejectsWithTheUnavailableError) {
  struct Case {
    std::optional<AuthError> kept;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, AppError{.code = "invalid_configuration",
                              .source = "auth",
                              .message = "Device authentication is unavailable",
                              .recoverable = false,
                              .suggested_action = "Configure SUPABASE_FUNCTIONS_URL"}},
      {AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS"),
       AppError{.code = "invalid_edge_url",
                .source = "auth",
                .message = "Edge URL must use HTTPS",
                .recoverable = false,
                .suggested_action = "Retry device sign-in"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::string> lines;
    const auto r = capturing(lines, [&] {
      return f.run(begin_auth_login(nullptr, c.kept, f.emitter, "install-1", "Desk"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] begin_auth_login invoked; configured=false"}));
    EXPECT_TRUE(f.emitter.emitted().empty());
  }
}

TEST(BeginAuthLoginCommand, PublishesThePendingSnapshot) {
  Fixture f;
  std::vector<std::string> lines;
  const auto r = capturing(lines, [&] {
    return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
  });

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status(), "pending");
  EXPECT_EQ(f.api->calls_of("create"), std::vector<device_auth::testing::ApiCall>(
                                           {{"create", {"install-1", "Desk", "macos", "0.1.2"}}}));
  EXPECT_EQ(lines, std::vector<std::string>(
                       {"[sorvanel:auth-command] begin_auth_login invoked; configured=true",
                        "[sorvanel:auth-command] begin_auth_login returned status=pending"}));
  EXPECT_EQ(f.emitter.emitted(),
            std::vector<Emitted>({{"controls", "auth://state",
                                   R"({"status":"pending","challengeId":"challenge-1",)"
                                   R"("manualCode":"ABCD-EFGH",)"
                                   R"("qrUri":"sorvanel://pair?c=challenge-1",)"
                                   R"("expiresAt":"2026-01-01T00:10:00Z"})"}}));
}

TEST(BeginAuthLoginCommand, FailureIsMappedAndNothingIsEmitted) {
  struct Case {
    AuthError error;
    bool recoverable;
  };
  for (const auto& c : {Case{AuthError::network("connection refused"), true},
                        Case{AuthError::http(429, "rate_limited", "Slow down"), false}}) {
    Fixture f;
    f.api->script_create(std::unexpected(c.error));
    std::vector<std::string> lines;
    const auto r = capturing(lines, [&] {
      return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
    });

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{.code = c.error.code,
                                   .source = "auth",
                                   .message = c.error.message,
                                   .recoverable = c.recoverable,
                                   .suggested_action = "Retry device sign-in"}));
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] begin_auth_login invoked; configured=true",
                          "[sorvanel:auth-command] begin_auth_login failed code=" + c.error.code +
                              " message=" + c.error.message}));
    EXPECT_TRUE(f.emitter.emitted().empty());
  }
}

TEST(BeginAuthLoginCommand, StillSignedInIsRefused) {
  Fixture f;
  f.put(kActive);
  f.api->script_refresh(device_auth::TokenResponse{"access-2", "device-1", "refresh-2", {}});
  std::vector<std::string> lines;
  const auto r = capturing(lines, [&] {
    return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "already_signed_in");
  EXPECT_FALSE(r.error().recoverable);
  EXPECT_EQ(lines.back(),
            "[sorvanel:auth-command] begin_auth_login failed code=already_signed_in message=Sign "
            "out before authorizing another device");
  EXPECT_TRUE(f.emitter.emitted().empty());
}

// ---------------------------------------------------------------------------
// Cancel and logout

const CredentialRecord kRotated{1, "device-2", "refresh-2", CredentialState::active};

enum class Command { kCancel, kLogout };
enum class Setup {
  kNothing,        // signed out, nothing stored
  kPending,        // a pairing is polling
  kSignedIn,       // rotated credential stored, its token held
  kStoredNoToken,  // active credential stored, no token held (as after a restart)
};

struct EndCase {
  const char* name;
  Command command;
  Setup setup;
  bool manager = true;
  std::optional<AuthError> request_failure = {};  // of the cancel or logout request
  bool keychain_unreadable = false;
  bool item_changes_once = false;  // another process rotates the item during retirement
  bool stop_overruns = false;      // the running session's teardown exceeds its limit
  // Expected:
  std::optional<AppError> rejection = {};  // else resolves signed out
  std::vector<ApiCall> requests = {};      // sent by the command; "<key>" stands for a fresh UUID
  std::vector<std::string> events = {};    // names, in order
  std::optional<CredentialRecord> stored_after = {};
  std::vector<std::string> lines = {};  // standard error
};

const AuthError kNetwork = AuthError::network("connection reset");
const AppError kUnavailable{.code = "invalid_configuration",
                            .source = "auth",
                            .message = "Device authentication is unavailable",
                            .recoverable = false,
                            .suggested_action = "Configure SUPABASE_FUNCTIONS_URL"};
const CredentialRecord kRetired{1, "device-2", "", CredentialState::tombstone};

std::vector<EndCase> end_cases() {
  return {
      {.name = "cancel with nothing pending",
       .command = Command::kCancel,
       .setup = Setup::kNothing,
       .events = {"auth://state"}},
      {.name = "cancel while pending",
       .command = Command::kCancel,
       .setup = Setup::kPending,
       .requests = {{"cancel", {"challenge-1", "poll-secret-1", "<key>"}}},
       .events = {"auth://state"}},
      {.name = "cancel while pending, request fails",
       .command = Command::kCancel,
       .setup = Setup::kPending,
       .request_failure = kNetwork,
       .rejection = AppError{.code = "network_error",
                             .source = "auth",
                             .message = "connection reset",
                             .recoverable = true,
                             .suggested_action = "Retry device sign-in"},
       .requests = {{"cancel", {"challenge-1", "poll-secret-1", "<key>"}}}},
      {.name = "cancel while signed in keeps the credential",
       .command = Command::kCancel,
       .setup = Setup::kSignedIn,
       .events = {"auth://state"},
       .stored_after = kRotated},
      {.name = "cancel without manager",
       .command = Command::kCancel,
       .setup = Setup::kNothing,
       .manager = false,
       .rejection = kUnavailable},
      {.name = "logout with a held token",
       .command = Command::kLogout,
       .setup = Setup::kSignedIn,
       .requests = {{"logout", {"access-2", "<key>"}}},
       .events = {"auth://state", "session://state"},
       .stored_after = kRetired},
      {.name = "logout whose request fails",
       .command = Command::kLogout,
       .setup = Setup::kSignedIn,
       .request_failure = kNetwork,
       .requests = {{"logout", {"access-2", "<key>"}}},
       .events = {"auth://state", "session://state"},
       .stored_after = kRetired},
      {.name = "logout with nothing stored",
       .command = Command::kLogout,
       .setup = Setup::kNothing,
       .events = {"auth://state", "session://state"}},
      {.name = "logout without a token retires the record silently",
       .command = Command::kLogout,
       .setup = Setup::kStoredNoToken,
       .events = {"auth://state", "session://state"},
       .stored_after = CredentialRecord{1, "device-1", "", CredentialState::tombstone}},
      {.name = "logout while pending",
       .command = Command::kLogout,
       .setup = Setup::kPending,
       .events = {"auth://state", "session://state"}},
      {.name = "logout retires the item as it is now",
       .command = Command::kLogout,
       .setup = Setup::kStoredNoToken,
       .item_changes_once = true,
       .events = {"auth://state", "session://state"},
       .stored_after = CredentialRecord{1, "device-7", "", CredentialState::tombstone}},
      {.name = "logout whose session stop overruns",
       .command = Command::kLogout,
       .setup = Setup::kSignedIn,
       .stop_overruns = true,
       .requests = {{"logout", {"access-2", "<key>"}}},
       .events = {"auth://state", "session://state", "app://error"},
       .stored_after = kRetired,
       .lines = {"[sorvanel:logout] signed out; session cleanup warning: Session cleanup "
                 "exceeded three seconds"}},
      {.name = "logout with an unreadable keychain item",
       .command = Command::kLogout,
       .setup = Setup::kSignedIn,
       .keychain_unreadable = true,
       .rejection = AppError{.code = "credential_store_error",
                             .source = "auth",
                             .message = "keyring is locked",
                             .recoverable = false,
                             .suggested_action = "Retry device sign-in"},
       .stored_after = kRotated},
      {.name = "logout without manager",
       .command = Command::kLogout,
       .setup = Setup::kNothing,
       .manager = false,
       .rejection = kUnavailable},
  };
}

TEST(EndSignInCommands, Table) {
  for (const auto& c : end_cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;

    switch (c.setup) {
      case Setup::kNothing:
        break;
      case Setup::kPending:
        ASSERT_TRUE(f.run(f.manager->create("install-1", "Desk", "macos", "0.1.2")).has_value());
        ASSERT_EQ(f.manager->snapshot().status(), "pending");
        break;
      case Setup::kSignedIn: {
        f.put(kActive);
        f.api->script_refresh(device_auth::TokenResponse{"access-2", "device-2", "refresh-2", {}});
        auto token = f.run(f.manager->access_token());
        ASSERT_TRUE(token.has_value() && token->has_value());
        break;
      }
      case Setup::kStoredNoToken:
        f.put(kActive);
        break;
    }
    if (c.item_changes_once) {
      // The retirement's read sees the record; the item changes before its swap.
      f.keychain->before_next(MemoryKeychain::Operation::get, [](MemoryKeychain& k) {
        k.before_next(MemoryKeychain::Operation::get, [](MemoryKeychain& k2) {
          (void)k2.set(
              KeyringCredentialStore::kService, KeyringCredentialStore::kAccount,
              CredentialRecord{1, "device-7", "refresh-7", CredentialState::active}.to_json_text());
        });
      });
    }
    if (c.keychain_unreadable) {
      f.keychain->fail(
          MemoryKeychain::Operation::get,
          platform::KeychainError{platform::KeychainErrorKind::locked, "keyring is locked"});
    }
    if (c.request_failure) {
      if (c.command == Command::kCancel) f.api->script_cancel(std::unexpected(*c.request_failure));
      if (c.command == Command::kLogout) f.api->script_logout(std::unexpected(*c.request_failure));
    }
    if (c.command == Command::kLogout) {
      auto started =
          f.run(f.coordinator->start(SessionSettings{}, EntitlementSource::account("a")));
      ASSERT_TRUE(started.has_value());
      if (c.stop_overruns) f.services->hang_next("stop_inputs");
    }
    const auto calls_before = f.api->calls().size();
    const auto manager = c.manager ? f.manager : nullptr;

    ::testing::internal::CaptureStderr();
    auto out = std::make_shared<std::optional<AuthOutcome>>();
    auto task = c.command == Command::kCancel
                    ? cancel_auth_login(manager, std::nullopt, f.emitter)
                    : logout_device(f.coordinator, manager, std::nullopt, f.emitter);
    boost::asio::co_spawn(f.loop.executor(), std::move(task),
                          [out](std::exception_ptr e, AuthOutcome r) {
                            if (e) std::rethrow_exception(e);
                            out->emplace(std::move(r));
                          });
    f.loop.settle();
    if (c.stop_overruns) {
      EXPECT_FALSE(out->has_value());
      f.session_clock->advance(session::kStopTimeLimit);
      f.loop.settle();
    }
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    if (c.keychain_unreadable) f.keychain->clear_failure(MemoryKeychain::Operation::get);

    ASSERT_TRUE(out->has_value()) << "the command did not finish";
    if (c.rejection) {
      ASSERT_FALSE((*out)->has_value());
      EXPECT_EQ((*out)->error(), *c.rejection);
    } else {
      ASSERT_TRUE((*out)->has_value()) << (*out)->error();
      EXPECT_EQ(**out, AuthSnapshot::signed_out());
    }
    if (c.manager) {
      EXPECT_EQ(f.manager->snapshot(), AuthSnapshot::signed_out());
    }

    auto calls = f.api->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    ASSERT_EQ(calls.size(), c.requests.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(calls[i].args.size(), c.requests[i].args.size());
      EXPECT_EQ(calls[i].op, c.requests[i].op);
      for (std::size_t a = 0; a < calls[i].args.size(); ++a) {
        if (c.requests[i].args[a] == "<key>") {
          EXPECT_TRUE(util::is_canonical_uuid(calls[i].args[a])) << calls[i].args[a];
        } else {
          EXPECT_EQ(calls[i].args[a], c.requests[i].args[a]);
        }
      }
    }

    std::vector<std::string> events;
    for (const auto& e : f.emitter.emitted()) {
      EXPECT_EQ(e.window, "controls");
      events.push_back(e.event);
      if (e.event == "auth://state") {
        EXPECT_EQ(e.payload, R"({"status":"signed_out"})");
      }
      if (e.event == "session://state") {
        EXPECT_EQ(e.payload, json_text(SessionSnapshot{}));
      }
      if (e.event == "app://error") {
        EXPECT_EQ(e.payload, logout_cleanup_warning().to_json_text());
        EXPECT_EQ(e.payload,
                  R"({"code":"logout_cleanup_warning","source":"session",)"
                  R"("message":"Signed out, but session cleanup did not complete.",)"
                  R"("recoverable":true,)"
                  R"("suggestedAction":"Stop the session again if audio is still active"})");
      }
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(lines, c.lines);

    auto record = device_auth::KeyringCredentialStore(f.keychain).load();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, c.stored_after);

    if (c.command == Command::kLogout) {
      // The session was stopped first, whatever came after.
      EXPECT_EQ(f.coordinator->snapshot(), SessionSnapshot{});
      EXPECT_TRUE(f.services->wait_for_call("stop_inputs", 1, 0ms));
    }
    // No poll task is left: time passing sends nothing more.
    const auto settled = f.api->calls().size();
    f.clock->advance(1h);
    f.loop.settle();
    EXPECT_EQ(f.api->calls().size(), settled);
  }
}

// A logout that lands while a refresh request is out: the refresh finds the
// tombstone and writes nothing, and no token is handed out.
TEST(EndSignInCommands, LogoutDuringARefreshKeepsTheTombstone) {
  Fixture f;
  f.put(kActive);
  f.api->script_refresh(device_auth::TokenResponse{"access-2", "device-2", "refresh-2", {}},
                        /*hold=*/true);
  auto token =
      std::make_shared<std::optional<device_auth::AuthResult<std::optional<std::string>>>>();
  boost::asio::co_spawn(f.loop.executor(), f.manager->access_token(),
                        [token](std::exception_ptr e, auto r) {
                          if (e) std::rethrow_exception(e);
                          token->emplace(std::move(r));
                        });
  f.loop.settle();

  const auto r = f.run(logout_device(f.coordinator, f.manager, std::nullopt, f.emitter));
  ASSERT_TRUE(r.has_value());
  f.api->release("refresh");
  f.loop.settle();

  ASSERT_TRUE(token->has_value());
  ASSERT_TRUE((*token)->has_value());
  EXPECT_FALSE((*token)->value().has_value());
  auto record = device_auth::KeyringCredentialStore(f.keychain).load();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (CredentialRecord{1, "device-1", "", CredentialState::tombstone}));
  EXPECT_EQ(f.manager->snapshot(), AuthSnapshot::signed_out());
}

TEST(GetAuthStateCommand, WithAndWithoutManager) {
  {
    std::vector<std::string> lines;
    const auto r = capturing(lines, [] { return get_auth_state(nullptr, std::nullopt); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kUnavailable);
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] get_auth_state invoked; configured=false"}));
  }
  {
    std::vector<std::string> lines;
    const auto kept = AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS");
    const auto r = capturing(lines, [&] { return get_auth_state(nullptr, kept); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{.code = "invalid_edge_url",
                                   .source = "auth",
                                   .message = "Edge URL must use HTTPS",
                                   .recoverable = false,
                                   .suggested_action = "Retry device sign-in"}));
    EXPECT_EQ(lines.size(), 1u);
  }
  {
    Fixture f;
    ASSERT_TRUE(f.run(f.manager->create("install-1", "Desk", "macos", "0.1.2")).has_value());
    std::vector<std::string> lines;
    const auto r = capturing(lines, [&] { return get_auth_state(f.manager, std::nullopt); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, f.manager->snapshot());
    EXPECT_EQ(r->status(), "pending");
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] get_auth_state invoked; configured=true",
                          "[sorvanel:auth-command] get_auth_state returned status=pending"}));
  }
}

}  // namespace
}  // namespace sorvanel::commands
