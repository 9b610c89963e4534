// The application state built from environments of the test's own over a
// memory keychain, read back through the state commands. Nothing here
// reaches off this machine: the default addresses are only parsed, and the
// speech backend is probed without a lease, so it asks for a proof and is
// refused before it would connect.
#include "app_shell/app_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app_shell/app_state_testing.hpp"
#include "app_shell/installation_id.hpp"
#include "app_shell/unavailable_tts_backend.hpp"
#include "auth/credentials.hpp"
#include "commands/desktop_auth.hpp"
#include "commands/device_auth.hpp"
#include "commands/state.hpp"
#include "runtime/timeout.hpp"
#include "util/uuid.hpp"

namespace sorvanel::app_shell {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackBackend;
using testing::TestParts;

constexpr auto kLimit = 20s;  // bounds a failing wait only

// What a row's address is.
enum class Address { unset, blank, remote_http, loopback };

struct EnvRow {
  const char* name;
  Address rtt;
  Address functions;
  bool desktop_sign_in;
  bool device_auth;
  std::optional<std::string> device_auth_error;  // code kept for a refused address
  bool usage;
  bool websocket_speech;
  bool mock;
};

std::optional<std::string> address(Address a, const std::string& loopback) {
  switch (a) {
    case Address::unset:
      return std::nullopt;
    case Address::blank:
      return " \t ";
    case Address::remote_http:
      return "http://example.com/functions/v1/device-auth";
    case Address::loopback:
      return loopback;
  }
  return std::nullopt;
}

// Switches speech on, offers one line and returns the error its synthesis
// ended with. No lease is active, so a WebSocket backend fails when it asks
// the usage manager for the speech proof, before it connects anywhere.
AppError speech_failure(rt::Runtime& runtime, const AppState& state) {
  auto events = state.services.tts.subscribe();
  return runtime.block_on([&]() -> rt::Task<AppError> {
    co_await state.services.tts.enable();
    const bool queued = co_await state.services.tts.enqueue("hello", "ko", TtsOutputRoute::kSpeaker,
                                                            std::string("line-1"));
    EXPECT_TRUE(queued);
    state.services.tts.process();
    for (;;) {
      auto event = co_await rt::with_timeout(kLimit, events.recv());
      if (!event.has_value()) {
        co_return AppError{.code = "test_gave_up",
                           .source = "",
                           .message = "",
                           .recoverable = false,
                           .suggested_action = std::nullopt};
      }
      if (!event->has_value()) continue;  // lagged
      if (auto* error = std::get_if<tts::TtsEvent::Error>(&(*event)->value)) co_return error->error;
    }
  }());
}

class AppStateEnvironment : public ::testing::TestWithParam<EnvRow> {};

TEST_P(AppStateEnvironment, BuildsEachServiceOrItsUnavailableForm) {
  const EnvRow& row = GetParam();
  LoopbackBackend backend;
  ASSERT_TRUE(backend.started);
  TestParts parts;
  std::map<std::string, std::string> env;
  if (auto v = address(row.rtt, backend.backend_url())) env["RTT_SERVER_URL"] = *v;
  if (auto v = address(row.functions, backend.functions_url())) {
    env["SUPABASE_FUNCTIONS_URL"] = *v;
  }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

  ::testing::internal::CaptureStderr();
  auto state = AppState::create(runtime.executor(), parts.options(env));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "creating writes nothing";

  // Desktop sign-in, read without initializing it (that would reach the
  // default address).
  EXPECT_EQ(state->desktop_auth.is_available(), row.desktop_sign_in);
  if (!row.desktop_sign_in) {
    EXPECT_EQ(
        state->desktop_auth.snapshot(),
        DesktopAuthSnapshot::failed("desktop_auth_unavailable", "Desktop sign-in is unavailable."));
  }

  // Device authorization and its kept error.
  ::testing::internal::CaptureStderr();
  auto auth = commands::get_auth_state(state->device_auth, state->device_auth_error);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state->device_auth != nullptr, row.device_auth);
  if (row.device_auth) {
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->status(), "signed_out");
  } else if (row.device_auth_error) {
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error().code, *row.device_auth_error);
    EXPECT_EQ(auth.error().suggested_action, "Retry device sign-in");
  } else {
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error(), (AppError{.code = "invalid_configuration",
                                      .source = "auth",
                                      .message = "Device authentication is unavailable",
                                      .recoverable = false,
                                      .suggested_action = "Configure SUPABASE_FUNCTIONS_URL"}));
  }

  // Usage and its kept error.
  auto usage = commands::get_usage_state(*state);
  EXPECT_EQ(state->usage != nullptr, row.usage);
  EXPECT_EQ(usage.has_value(), row.usage);
  if (!row.usage) {
    EXPECT_EQ(
        usage.error(),
        (AppError{.code = "invalid_configuration",
                  .source = "usage",
                  .message = "SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are required",
                  .recoverable = false,
                  .suggested_action = "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"}));
  }

  // The speech backend, by how a line fails without a lease.
  const AppError spoken = speech_failure(runtime, *state);
  if (row.websocket_speech) {
    EXPECT_EQ(spoken.source, "usage") << "the WebSocket backend asks for a speech proof first";
  } else {
    EXPECT_EQ(spoken, UnavailableTtsBackend::error());
  }

  EXPECT_EQ(state->services.stt.is_mock_mode(), row.mock);
  EXPECT_EQ(state->services.backend_url.has_value(), row.rtt != Address::blank);
  EXPECT_TRUE(backend.usage_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppStateEnvironment,
    ::testing::Values(
        // Built-in addresses: everything exists.
        EnvRow{"BothUnset", Address::unset, Address::unset, true, true, std::nullopt, true, true,
               false},
        EnvRow{"BothLoopback", Address::loopback, Address::loopback, true, true, std::nullopt, true,
               true, false},
        EnvRow{"BackendUnsetFunctionsLoopback", Address::unset, Address::loopback, true, true,
               std::nullopt, true, true, false},
        // A blank backend: mock transcription, no sign-in, no usage, no speech.
        EnvRow{"BackendBlank", Address::blank, Address::loopback, false, true, std::nullopt, false,
               false, true},
        // Blank functions: no device authorization and no error kept.
        EnvRow{"FunctionsBlank", Address::loopback, Address::blank, true, false, std::nullopt,
               false, false, false},
        EnvRow{"BothBlank", Address::blank, Address::blank, false, false, std::nullopt, false,
               false, true},
        // A remote backend over plain HTTP: refused by desktop sign-in and by
        // the speech backend, kept by usage and transcription.
        EnvRow{"BackendRemoteHttp", Address::remote_http, Address::loopback, false, true,
               std::nullopt, true, false, false},
        // Remote functions over plain HTTP: the refusal is kept for the commands.
        EnvRow{"FunctionsRemoteHttp", Address::loopback, Address::remote_http, true, false,
               "invalid_edge_url", false, false, false},
        EnvRow{"BothRemoteHttp", Address::remote_http, Address::remote_http, false, false,
               "invalid_edge_url", false, false, false}),
    [](const ::testing::TestParamInfo<EnvRow>& info) { return std::string(info.param.name); });

// One keychain serves the installation id, the device credential and the
// desktop sign-in key; the display name comes from the environment.
TEST(AppState, OneKeychainAndTheDisplayName) {
  LoopbackBackend backend;
  ASSERT_TRUE(backend.started);
  TestParts parts;
  backend.add_signed_in_device(*parts.keychain, "Ada");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const std::map<std::string, std::string> env{{"RTT_SERVER_URL", backend.backend_url()},
                                               {"SUPABASE_FUNCTIONS_URL", backend.functions_url()},
                                               {"COMPUTERNAME", " Ada's\t\nMac  "},
                                               {"HOSTNAME", "ignored"}};

  auto state = AppState::create(runtime.executor(), parts.options(env));

  EXPECT_EQ(state->device_name, "Ada's Mac");
  ASSERT_TRUE(util::parse_uuid(state->installation_id).has_value());
  EXPECT_EQ(parts.keychain->peek(kDeviceAuthKeychainService, kInstallationIdAccount),
            state->installation_id);
  EXPECT_TRUE(parts.keychain->peek("app.sorvanel.business", "installation-signing-key"));
  // The device manager reads the credential stored in the same keychain.
  auto restored = runtime.block_on(state->device_auth->restore());
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ(state->device_auth->snapshot().status(), "signed_in");

  // A second launch finds what the first stored.
  auto again = AppState::create(runtime.executor(), parts.options(env));
  EXPECT_EQ(again->installation_id, state->installation_id);
  EXPECT_TRUE(again->desktop_auth.is_available());
}

// A keychain that cannot be reached: desktop sign-in is unavailable, the
// installation id is new for this run only, and every other service is
// built; start-up completes without a word on standard error.
TEST(AppState, UnreachableKeychainLeavesOnlyWhatNeedsItUnavailable) {
  LoopbackBackend backend;
  ASSERT_TRUE(backend.started);
  TestParts parts;
  parts.keychain->make_unavailable("no secret service");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const std::map<std::string, std::string> env{{"RTT_SERVER_URL", backend.backend_url()},
                                               {"SUPABASE_FUNCTIONS_URL", backend.functions_url()}};

  ::testing::internal::CaptureStderr();
  auto state = AppState::create(runtime.executor(), parts.options(env));
  auto second = AppState::create(runtime.executor(), parts.options(env));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(state->desktop_auth.is_available());
  EXPECT_EQ(
      runtime.block_on(commands::get_desktop_auth_state(state->desktop_auth)),
      DesktopAuthSnapshot::failed("desktop_auth_unavailable", "Desktop sign-in is unavailable."));
  ASSERT_TRUE(util::parse_uuid(state->installation_id).has_value());
  EXPECT_NE(second->installation_id, state->installation_id) << "nothing could be stored";

  ASSERT_NE(state->device_auth, nullptr);
  auto restored = runtime.block_on(state->device_auth->restore());
  EXPECT_FALSE(restored.has_value()) << "no credential could be read, so no refresh ran";
  EXPECT_EQ(state->device_auth->snapshot().status(), "signed_out");
  EXPECT_NE(state->usage, nullptr);
  EXPECT_EQ(speech_failure(runtime, *state).source, "usage");
  EXPECT_FALSE(state->services.stt.is_mock_mode());
  EXPECT_EQ(runtime.block_on(commands::get_session_state(state)), SessionSnapshot{});
}

}  // namespace
}  // namespace sorvanel::app_shell
