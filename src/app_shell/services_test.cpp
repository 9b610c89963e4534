// The session's runtime services over the real managers: device
// authorization and usage against the loopback hosted functions (with the
// backend's temporary-key route on the same origin), transcription over
// in-process connections or the loopback recognition service, and capture
// through scripted microphone and system-audio sources.
#include "app_shell/services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/controller.hpp"
#include "audio/fake_capture.hpp"
#include "device_auth/api.hpp"
#include "device_auth/credentials.hpp"
#include "device_auth/manager.hpp"
#include "fake_device_auth.hpp"
#include "fake_recognition.hpp"
#include "fake_usage.hpp"
#include "net/loopback_testing.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "session/coordinator.hpp"
#include "stt/fake_transport.hpp"
#include "tts/fake_ports.hpp"
#include "usage/api.hpp"
#include "usage/manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::app_shell {
namespace {

using net::testing::loopback_http;

using namespace std::chrono_literals;
using audio_engine::AudioError;
using fakes::FakeDeviceAuth;
using fakes::FakeRecognitionService;
using fakes::FakeUsage;
using fakes::HttpReply;
using fakes::RecordedRequest;
using system_audio::SystemAudioError;

constexpr std::string_view kDevice = "00000000-0000-4000-8000-00000000000a";
// Waits end on events; the limit only bounds a failing test.
constexpr auto kLimit = util::testing::kWaitLimit;

using Done = std::expected<void, AppError>;

using util::testing::eventually;

std::string rfc3339_in(std::chrono::seconds from_now) {
  return util::format_rfc3339(
      util::UtcTime::from_system_clock(std::chrono::system_clock::now() + from_now));
}

std::vector<std::uint8_t> pcm(std::size_t bytes, std::uint8_t fill) {
  return std::vector<std::uint8_t>(bytes, fill);
}

// ---------------------------------------------------------------------------
// The hosted functions and the backend's temporary-key route on one origin.

class Backend {
 public:
  Backend() {
    auth.server().route("POST", "/api/v1/soniox/temp-key", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      key_requests_.push_back(r);
      if (!key_script_.empty()) {
        HttpReply reply = std::move(key_script_.front());
        key_script_.pop_front();
        return reply;
      }
      return key_reply("temp:key-1", rfc3339_in(1h));
    });
    EXPECT_TRUE(auth.start());
    FakeDeviceAuth::Device device;
    device.id = std::string(kDevice);
    device.refresh_credential = "refresh-0";
    device.access_token = "access-0";
    auth.add_device(device);
    usage.set_bearer_check([this](std::string_view token) {
      const auto d = auth.device(kDevice);
      return d && !d->revoked && d->access_token == token;
    });
  }

  static HttpReply key_reply(std::string_view api_key, std::string_view expires_at) {
    util::ordered_json body;
    body["api_key"] = std::string(api_key);
    body["expires_at"] = std::string(expires_at);
    return HttpReply::json(200, util::to_json_text(body));
  }
  void script_key(HttpReply reply) {
    std::lock_guard lock(mu_);
    key_script_.push_back(std::move(reply));
  }
  std::vector<RecordedRequest> key_requests() const {
    std::lock_guard lock(mu_);
    return key_requests_;
  }
  // The backend's base address, as RTT_SERVER_URL would give it.
  std::string backend_url() const { return auth.server().url(""); }

  // The usage function's requests: "POST leases", "POST leases/lease-1/stop"...
  std::vector<std::string> usage_calls() const {
    std::vector<std::string> out;
    for (const auto& r : usage.requests()) {
      if (!r.path.starts_with("/functions/v1/usage/")) continue;
      out.push_back(r.method + " " + usage.relative_path(r));
    }
    return out;
  }
  std::size_t device_auth_requests() const {
    std::size_t n = 0;
    for (const auto& r : auth.requests()) n += r.path.starts_with("/functions/v1/device-auth/");
    return n;
  }

  FakeDeviceAuth auth;
  FakeUsage usage{auth.server()};

 private:
  mutable std::mutex mu_;
  std::deque<HttpReply> key_script_;
  std::vector<RecordedRequest> key_requests_;
};

// ---------------------------------------------------------------------------
// The managers and the services over them.

struct StackOptions {
  bool device_auth = true;
  bool usage = true;
  bool credential_stored = true;  // the device signed in earlier
  bool token_held = true;         // and its token was refreshed at start-up
  bool mock = false;              // RTT_SERVER_URL set but blank
  bool backend_url = true;
  // The loopback recognition service instead of in-process connections.
  std::optional<std::string> recognition_url = std::nullopt;
  std::shared_ptr<rt::Clock> services_clock = rt::steady_clock();
};

struct Stack {
  explicit Stack(StackOptions o = {}) : options(std::move(o)) {
    if (options.device_auth) {
      if (options.credential_stored) {
        EXPECT_TRUE(
            keychain->set(device_auth::KeyringCredentialStore::kService,
                          device_auth::KeyringCredentialStore::kAccount,
                          device_auth::CredentialRecord{1, std::string(kDevice), "refresh-0",
                                                        device_auth::CredentialState::active}
                              .to_json_text()));
      }
      auto edge = device_auth::EdgeApi::create_client(backend.auth.url(), loopback_http(kLimit));
      EXPECT_TRUE(edge);
      device_auth = device_auth::DeviceAuthManager::make(
          *edge, std::make_shared<device_auth::KeyringCredentialStore>(keychain),
          runtime.executor());
      if (options.token_held) {
        auto restored = runtime.block_on(device_auth->restore());
        EXPECT_TRUE(restored && *restored) << "the stored credential is refreshed";
      }
    }
    if (options.usage && device_auth) {
      auto client = usage::EdgeUsageApi::create_client(backend.auth.url(), loopback_http(kLimit));
      EXPECT_TRUE(client);
      // Its clock never moves: no heartbeat interferes.
      usage = usage::UsageManager::make(*client, device_auth, runtime.executor(), usage_clock);
    }

    AppConfig config = AppConfig::from_endpoint(
        options.mock ? std::nullopt : std::optional<std::string_view>(backend.backend_url()));
    std::shared_ptr<stt::SttTransportFactory> factory = transports;
    if (options.recognition_url) {
      factory = std::make_shared<stt::SonioxTransportFactory>(*options.recognition_url,
                                                              net::TlsTrust::system_store());
    }
    stt::SttManager stt(config, runtime.executor(), factory);
    audio = std::make_shared<audio::AudioController>(router, microphones, system_audio);
    auto tts = tts::TtsManager::make(speech_backend, player, runtime.executor());

    AppServicesOptions services_options;
    services_options.clock = options.services_clock;
    services_options.temp_key = net::testing::on_loopback(services_options.temp_key);
    services = std::make_shared<AppServices>(
        runtime.executor(), router, audio, stt, tts, usage, device_auth,
        options.backend_url && !options.mock ? std::optional(backend.backend_url()) : std::nullopt,
        services_options);
  }

  ~Stack() {
    // A capture thread parked in a held stop would keep the blocking pool
    // from ending.
    microphones->release_stops();
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // A key left with the transcription manager as a session start leaves it,
  // so that declaring a rate connects.
  void pend_key() {
    auto key = lease::TempKey::validated("temp:test-key", util::UtcTime::now() + 1h);
    ASSERT_TRUE(key);
    ASSERT_TRUE(run(services->stt.start_with_key(*key, SessionSettings{})));
  }

  // Captures from whole-display system audio, as the audio commands start it.
  void start_system_audio() {
    ASSERT_TRUE(run(rt::run_blocking([this] { return audio->start_system_audio(std::nullopt); })));
  }

  bool has_microphone() {
    return run(rt::run_blocking([this] { return audio->has_microphone(); }));
  }

  // The router is closed and nothing drains it: a chunk pushed now is still
  // there for the test, followed by the end.
  // (The limit only keeps a failure from hanging the test.)
  void expect_router_closed_and_undrained() {
    router.push(AudioInputKind::kMicrophone, 16000, pcm(4, 9));
    auto first = run(rt::with_timeout(kLimit, router.pop()));
    ASSERT_TRUE(first.has_value() && first->has_value()) << "a consumer took the chunk";
    EXPECT_EQ((*first)->data, pcm(4, 9));
    auto end = run(rt::with_timeout(kLimit, router.pop()));
    ASSERT_TRUE(end.has_value()) << "the router is not closed";
    EXPECT_FALSE(end->has_value());
  }

  StackOptions options;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 3}};
  Backend backend;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<rt::ManualClock> usage_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<device_auth::DeviceAuthManager> device_auth;
  std::shared_ptr<usage::UsageManager> usage;
  std::shared_ptr<stt::testing::FakeTransportFactory> transports =
      std::make_shared<stt::testing::FakeTransportFactory>();
  audio::AudioRouter router{128};
  std::shared_ptr<audio::testing::FakeMicrophones> microphones =
      std::make_shared<audio::testing::FakeMicrophones>();
  std::shared_ptr<audio::testing::FakeSystemAudio> system_audio =
      std::make_shared<audio::testing::FakeSystemAudio>();
  std::shared_ptr<audio::AudioController> audio;
  std::shared_ptr<tts::testing::FakeTtsBackend> speech_backend =
      std::make_shared<tts::testing::FakeTtsBackend>();
  std::shared_ptr<tts::testing::FakeAudioPlayerPort> player =
      std::make_shared<tts::testing::FakeAudioPlayerPort>();
  std::shared_ptr<AppServices> services;
};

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
    s.backend.script_key(Backend::key_reply(c.api_key, c.expires_at));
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

// ---- Audio inputs ----------------------------------------------------------

class CapturedLog {
 public:
  CapturedLog() {
    util::log::set_sink([this](const util::log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~CapturedLog() { util::log::set_sink({}); }
  std::vector<util::log::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<util::log::Record> records_;
};

TEST(AppServicesInputs, MicrophoneAndSystemAudioDecideTheInputsAndTheRate) {
  using enum AudioInputKind;
  struct Case {
    const char* name;
    bool microphone_works;
    bool system_audio;
    std::vector<AudioInputKind> inputs;  // empty with an error
    std::uint32_t declared;              // 0: nothing declared
  };
  const std::vector<Case> cases = {
      {"microphone", true, false, {kMicrophone}, 48000},
      // One input at a time: the microphone is never opened beside it,
      // working or not.
      {"system audio with a working microphone", true, true, {kSystem}, 16000},
      {"system audio with a broken microphone", false, true, {kSystem}, 16000},
      {"nothing", false, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    CapturedLog log;
    if (!c.microphone_works) {
      s.microphones->set_script({.start_error = AudioError::device_not_found("USB Mic")});
    }
    if (c.system_audio) s.start_system_audio();
    s.pend_key();

    const auto r = s.run(s.services->start_inputs());

    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
      if (record.level == util::log::Level::warn && record.target == kLogTarget) {
        warnings.push_back(record.message);
      }
    }
    if (c.inputs.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                (AppError{.code = "microphone_start_failed",
                          .source = "audio",
                          .message = "Device not found: USB Mic",
                          .recoverable = true,
                          .suggested_action = "Check microphone permission and audio devices"}));
      EXPECT_TRUE(s.transports->calls().empty());
      s.expect_router_closed_and_undrained();
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.inputs);
    ASSERT_EQ(s.transports->calls().size(), 1u);
    EXPECT_EQ(s.transports->calls()[0].sample_rate, c.declared);
    EXPECT_EQ(s.run(s.services->stt_connection_state()), SttConnectionState::kConnected);
    EXPECT_TRUE(warnings.empty());

    EXPECT_EQ(s.microphones->created(), c.system_audio ? 0 : 1);
    // Whatever started, the stop ends it and the router with it.
    ASSERT_TRUE(s.run(s.services->stop_inputs()));
    EXPECT_FALSE(s.has_microphone());
    EXPECT_EQ(s.system_audio->stops(), c.system_audio ? 1 : 0);
    s.expect_router_closed_and_undrained();
  }
}

// The session's stop ends the capture of system audio but not the choice
// of it: the next session captures it again, until the user stops it.
TEST(AppServicesInputs, ChosenSystemAudioIsTheInputOfEverySessionUntilTheUserStopsIt) {
  using enum AudioInputKind;
  Stack s;
  s.start_system_audio();
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    s.pend_key();
    const auto inputs = s.run(s.services->start_inputs());
    ASSERT_TRUE(inputs) << inputs.error();
    EXPECT_EQ(*inputs, std::vector<AudioInputKind>{kSystem});
    ASSERT_EQ(s.transports->calls().size(), static_cast<std::size_t>(session));
    EXPECT_EQ(s.transports->calls().back().sample_rate, 16000u);
    ASSERT_TRUE(s.run(s.services->stop_inputs()));
    EXPECT_EQ(s.system_audio->stops(), session);
    EXPECT_EQ(s.system_audio->starts().size(), static_cast<std::size_t>(session));
    EXPECT_FALSE(s.run(rt::run_blocking([&s] { return s.audio->has_system_audio(); })));
  }
  EXPECT_EQ(s.microphones->created(), 0);

  // The user's stop between sessions forgets the choice.
  ASSERT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->stop_system_audio(); })));
  s.pend_key();
  const auto inputs = s.run(s.services->start_inputs());
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(*inputs, std::vector<AudioInputKind>{kMicrophone});
  EXPECT_EQ(s.system_audio->starts().size(), 2u);
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

// A chosen capture that cannot start again fails the session's start: it
// never falls back to the microphone unasked.
TEST(AppServicesInputs, ChosenSystemAudioThatCannotResumeFailsTheStart) {
  Stack s;
  s.start_system_audio();
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
  s.system_audio->set_script(
      {.start_error = SystemAudioError::source_not_found("org.example.Gone")});
  s.pend_key();

  const auto inputs = s.run(s.services->start_inputs());

  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error(),
            (AppError{.code = "system_audio_start_failed",
                      .source = "system_audio",
                      .message = "Source not found: org.example.Gone",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_EQ(s.microphones->created(), 0);
  EXPECT_TRUE(s.transports->calls().empty());
  s.expect_router_closed_and_undrained();
  EXPECT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->system_audio_chosen(); })));
}

TEST(AppServicesInputs, AudioFlowsFromTheMicrophoneToTheConnection) {
  Stack s;
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));

  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(s.microphones->feed(pcm(960, i)));
  auto transport = s.transports->last();
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 3; }));
  EXPECT_EQ(transport->audio(),
            (std::vector<std::vector<std::uint8_t>>{pcm(960, 1), pcm(960, 2), pcm(960, 3)}));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

TEST(AppServicesInputs, FailedDeclarationUndoesTheStartAndTheNextStartWorks) {
  Stack s;
  s.pend_key();
  const AppError refused{.code = "stt_connect_failed",
                         .source = "stt",
                         .message = "Connection refused",
                         .recoverable = false,
                         .suggested_action = "Reconnect the STT session"};
  s.transports->fail_with = refused;

  const auto failed = s.run(s.services->start_inputs());

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(s.microphones->stops(), 1);
  EXPECT_FALSE(s.has_microphone());
  s.expect_router_closed_and_undrained();

  s.transports->fail_with.reset();
  s.pend_key();
  const auto again = s.run(s.services->start_inputs());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, std::vector<AudioInputKind>{AudioInputKind::kMicrophone});
  EXPECT_EQ(s.microphones->created(), 2);
  ASSERT_TRUE(s.microphones->feed(pcm(320, 7)));
  auto transport = s.transports->last();
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 1; }));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

TEST(AppServicesInputs, StopInputsRunsEveryStepAndKeepsTheFirstError) {
  struct Case {
    const char* name;
    bool started;
    std::optional<SystemAudioError> system_stop;
    std::optional<AudioError> microphone_stop;
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"nothing running", false, std::nullopt, std::nullopt, std::nullopt},
      {"microphone stop fails", true, std::nullopt, AudioError::stream_error("device busy"),
       AppError{.code = "microphone_stop_failed",
                .source = "audio",
                .message = "Stream error: device busy",
                .recoverable = true,
                .suggested_action = "Check microphone permission and audio devices"}},
      {"both stops fail", true, SystemAudioError::platform_error("stream stuck"),
       AudioError::stream_error("device busy"),
       AppError{.code = "system_audio_stop_failed",
                .source = "system_audio",
                .message = "Platform error: stream stuck",
                .recoverable = true,
                .suggested_action = "Check system audio permissions and try again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.microphones->set_script({.stop_error = c.microphone_stop});
    s.system_audio->set_script({.stop_error = c.system_stop});
    if (c.started) {
      s.pend_key();
      ASSERT_TRUE(s.run(s.services->start_inputs()));
    }
    // Started by the command during the microphone's session: the stop
    // ends both.
    const bool both = c.system_stop.has_value();
    if (both) s.start_system_audio();

    const Done r = s.run(s.services->stop_inputs());

    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(s.microphones->stops(), c.started ? 1 : 0);
    EXPECT_EQ(s.system_audio->stops(), both ? 1 : 0);
    EXPECT_FALSE(s.has_microphone());
    s.expect_router_closed_and_undrained();
  }
}

// A consumer stuck behind a send that never completes holds the stop only
// for the bound, then is aborted and ends.
TEST(AppServicesInputs, ConsumerStuckInASendIsAbortedAtTheBound) {
  auto clock = std::make_shared<rt::ManualClock>();
  Stack s({.services_clock = clock});
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));
  auto transport = s.transports->last();
  transport->hold_audio = true;
  ASSERT_TRUE(s.microphones->feed(pcm(640, 1)));
  ASSERT_TRUE(eventually([&] { return transport->audio_held() == 1; }));

  auto stop = rt::spawn(s.runtime.executor(), s.services->stop_inputs());
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the bounded wait began";
  EXPECT_FALSE(stop.is_finished());
  clock->advance(kConsumerWait);

  const auto stopped = s.run(stop.join());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error();
  ASSERT_TRUE(eventually([&] {
    const auto sent = transport->sent();
    return std::ranges::count(sent, "audio-cancelled:640") == 1;
  })) << "the consumer ended in its send";
  EXPECT_TRUE(transport->audio().empty());
}

// A consumer left behind by inputs that were never stopped ends before the
// next start reopens the router, so one consumer drains it.
TEST(AppServicesInputs, LeftoverConsumerEndsBeforeTheNextStart) {
  Stack s;
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));
  auto transport = s.transports->last();
  transport->hold_audio = true;
  ASSERT_TRUE(s.microphones->feed(pcm(640, 1)));
  ASSERT_TRUE(eventually([&] { return transport->audio_held() == 1; }));
  // The microphone goes, the consumer stays.
  ASSERT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->stop_microphone(); })));

  const auto restarted = s.run(s.services->start_inputs());

  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(std::ranges::count(transport->sent(), "audio-cancelled:640"), 1)
      << "the leftover ended before the start returned";
  transport->hold_audio = false;
  transport->audio_gate.open();
  for (std::uint8_t i = 2; i <= 5; ++i) ASSERT_TRUE(s.microphones->feed(pcm(640, i)));
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 4; }));
  EXPECT_EQ(transport->audio(), (std::vector<std::vector<std::uint8_t>>{pcm(640, 2), pcm(640, 3),
                                                                        pcm(640, 4), pcm(640, 5)}));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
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

// ---- The coordinator over the services -----------------------------------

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
