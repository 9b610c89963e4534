#pragma once

// Test support for the session's runtime services: the real managers over
// the loopback hosted functions of app_state_testing.hpp (with the backend's
// temporary-key route on the same origin), in-process recognition
// connections or the loopback recognition service, scripted microphone and
// system-audio sources, and the services over them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_shell/app_state_testing.hpp"
#include "app_shell/services.hpp"
#include "audio/controller.hpp"
#include "audio/fake_capture.hpp"
#include "device_auth/api.hpp"
#include "device_auth/manager.hpp"
#include "net/loopback_testing.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "stt/fake_transport.hpp"
#include "tts/fake_ports.hpp"
#include "usage/api.hpp"
#include "usage/manager.hpp"
#include "util/time.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::app_shell::testing {

using Done = std::expected<void, AppError>;

inline std::vector<std::uint8_t> pcm(std::size_t bytes, std::uint8_t fill) {
  return std::vector<std::uint8_t>(bytes, fill);
}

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
    EXPECT_TRUE(backend.started);
    // The service knows the device either way; only a signed-in one left its
    // credential in the keychain.
    if (options.device_auth && options.credential_stored) {
      EXPECT_TRUE(backend.add_signed_in_device(*keychain, std::nullopt));
    } else {
      backend.add_known_device();
    }
    if (options.device_auth) {
      auto edge = device_auth::EdgeApi::create_client(
          backend.auth.url(), net::testing::loopback_http(util::testing::kWaitLimit));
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
      auto client = usage::EdgeUsageApi::create_client(
          backend.auth.url(), net::testing::loopback_http(util::testing::kWaitLimit));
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
    auto key =
        lease::TempKey::validated("temp:test-key", util::UtcTime::now() + std::chrono::hours(1));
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
  // (The wait limit only keeps a failure from hanging the test.)
  void expect_router_closed_and_undrained() {
    router.push(AudioInputKind::kMicrophone, 16000, pcm(4, 9));
    auto first = run(rt::with_timeout(util::testing::kWaitLimit, router.pop()));
    ASSERT_TRUE(first.has_value() && first->has_value()) << "a consumer took the chunk";
    EXPECT_EQ((*first)->data, pcm(4, 9));
    auto end = run(rt::with_timeout(util::testing::kWaitLimit, router.pop()));
    ASSERT_TRUE(end.has_value()) << "the router is not closed";
    EXPECT_FALSE(end->has_value());
  }

  StackOptions options;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 3}};
  LoopbackBackend backend;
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

}  // namespace sorvanel::app_shell::testing
