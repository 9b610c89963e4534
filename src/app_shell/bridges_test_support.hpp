/*
 * Builds an application state whose outside services are fakes in the same process, and reads back
 * what the bridges emit as plain text lines. World starts the loopback servers, fills a memory
 * keychain and passes both, with the drivable audio sources and clocks, to AppState::create. A
 * test then starts a session, pushes audio events through deliver, and compares the headless
 * shell's recorded events by way of describe and emitted_in_order. The fake sources share
 * mutex-guarded state with the captures they create, so the test thread and the runtime's threads
 * can both reach it. The order of World's members matters, for construction as well as for
 * teardown.
 */
#pragma once

// Test support for the bridges: a whole application state from
// AppState::create over loopback fakes (device authorization, usage and the
// backend's temporary-key route on one origin, the recognition service),
// capture sources the test drives, and the desktop shell's headless double
// recording what the bridges emit.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/app_state.hpp"
#include "app_shell/bridges.hpp"
#include "audio/controller.hpp"
#include "desktop/headless.hpp"
#include "device_auth/credentials.hpp"
#include "device_auth/types.hpp"
#include "fake_device_auth.hpp"
#include "fake_recognition.hpp"
#include "fake_usage.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session/coordinator.hpp"
#include "stt/transport.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace sorvanel::app_shell::testing {

using namespace std::chrono_literals;

// The backend's device and the keychain record both use this id, so the stored credential names a
// device the fake knows.
inline constexpr std::string_view kDevice = "00000000-0000-4000-8000-00000000000a";
inline constexpr std::string_view kTempKey = "temp:key-1";
// Waits end on what they wait for; the limit only bounds a failing test.
inline constexpr auto kLimit = 20s;

// Polls a condition that another thread makes true (false after kLimit).
inline bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the deadline is checked, so one that already holds returns
  // without sleeping. The deadline is looked at between calls, so it cannot cut short a condition
  // that itself blocks.
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Capture sources the test drives.

struct MicScript {
  // Stays in force for each later start until set_script replaces the script.
  std::optional<audio_engine::AudioError> start_error = std::nullopt;
  bool hold_stop = false;  // a stop waits for release_stops()
};

// Every microphone from this factory shares one State: the script, the callback and the stop count
// belong to the factory as a whole, and a second start replaces the first one's callback. The
// shared pointer lets a microphone outlive the factory.
class TestMicrophones final : public audio::AudioCaptureFactory {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    MicScript script;
    audio_engine::EventCallback callback;
    // Counts stops across all microphones from construction on and is never reset.
    int stops = 0;
    // A latch: once set it stays set, so later held stops pass straight through.
    bool stops_released = false;
  };

  class Microphone final : public audio_engine::AudioCapture {
   public:
    explicit Microphone(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<void, audio_engine::AudioError> start_capture(
        audio_engine::EventCallback callback) override {
      std::lock_guard lock(state_->mu);
      // A scripted failure returns before the callback is stored, so a first start that fails
      // leaves deliver returning false.
      if (state_->script.start_error) return std::unexpected(*state_->script.start_error);
      state_->callback = std::move(callback);
      return {};
    }
    std::expected<void, audio_engine::AudioError> stop_capture() override {
      std::unique_lock lock(state_->mu);
      // Cleared before a held stop parks, so deliver already returns false while the stop is still
      // waiting.
      state_->callback = nullptr;
      ++state_->stops;
      // Wakes wait_stops before this thread may park below, which lets a test see that a stop has
      // begun and act while it is held. Held stops and wait_stops share this condition variable,
      // hence notify_all.
      state_->changed.notify_all();
      if (state_->script.hold_stop) {
        // The wait gives up the mutex, so deliver and release_stops can still run. Setting a
        // script without hold_stop does not free a stop already parked here; release_stops does.
        state_->changed.wait(lock, [&] { return state_->stops_released; });
      }
      return {};
    }
    std::expected<bool, audio_engine::AudioError> health_check() override { return true; }
    std::uint32_t sample_rate() const override { return 48000; }
    const audio_engine::CaptureConfig& config() const override { return config_; }

   private:
    std::shared_ptr<State> state_;
    // The 48000 here agrees with sample_rate() above; change them together.
    audio_engine::CaptureConfig config_{4096, 48000, 1};
  };

 public:
  std::unique_ptr<audio_engine::AudioCapture> create_microphone() override {
    return std::make_unique<Microphone>(state_);
  }
  void set_script(MicScript script) {
    std::lock_guard lock(state_->mu);
    state_->script = std::move(script);
  }
  // An event from the started microphone's own thread, as its device sends it.
  bool deliver(audio_engine::AudioEvent event) {
    // The callback is copied under the lock and called without it, so a callback that leads to
    // stop_capture does not deadlock on the mutex. A stop that comes between the copy and the call
    // does not prevent that call.
    audio_engine::EventCallback callback;
    {
      std::lock_guard lock(state_->mu);
      callback = state_->callback;
    }
    if (!callback) return false;
    // The join makes delivery synchronous: when this returns true, the callback has finished. It
    // also keeps the by-reference captures valid. A callback that waits for something the calling
    // thread does next would hang here.
    std::thread([&] { callback(std::move(event)); }).join();
    return true;
  }
  // Takes a total since construction, not a number of further stops: after one earlier stop,
  // wait_stops(2) needs one more. Returns false once kLimit has passed.
  bool wait_stops(int n) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, kLimit, [&] { return state_->stops >= n; });
  }
  void release_stops() {
    std::lock_guard lock(state_->mu);
    state_->stops_released = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The same sharing as TestMicrophones, but without a script: start always succeeds, whatever
// filter and configuration it gets, and stop never waits.
class TestSystemAudio final : public audio::SystemAudioFactory {
  struct State {
    std::mutex mu;
    system_audio::CaptureCallback callback;
  };

  class Source final : public system_audio::SystemAudioSource {
   public:
    explicit Source(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<std::vector<system_audio::AudioSourceInfo>, system_audio::SystemAudioError>
    list_sources() override {
      return std::vector<system_audio::AudioSourceInfo>{};
    }
    std::expected<void, system_audio::SystemAudioError> start(
        std::optional<system_audio::AudioSourceFilter>, system_audio::SystemCaptureConfig,
        system_audio::CaptureCallback callback) override {
      std::lock_guard lock(state_->mu);
      state_->callback = std::move(callback);
      return {};
    }
    std::expected<void, system_audio::SystemAudioError> stop() override {
      std::lock_guard lock(state_->mu);
      state_->callback = nullptr;
      return {};
    }
    system_audio::PermissionStatus check_permission() override {
      return system_audio::PermissionStatus::kGranted;
    }
    bool request_permission() override { return true; }

   private:
    std::shared_ptr<State> state_;
  };

 public:
  std::unique_ptr<system_audio::SystemAudioSource> create_system_audio() override {
    return std::make_unique<Source>(state_);
  }
  // An event from the running stream's own thread.
  bool deliver(system_audio::CaptureEvent event) {
    // Copied under the lock and called outside it, so the callback may stop the stream; the join
    // below again means the event is handled by the time this returns.
    system_audio::CaptureCallback callback;
    {
      std::lock_guard lock(state_->mu);
      callback = state_->callback;
    }
    if (!callback) return false;
    std::thread([&] { callback(std::move(event)); }).join();
    return true;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---------------------------------------------------------------------------
// The hosted functions and the backend's temporary-key route on one origin.

class Backend {
 public:
  Backend(std::optional<std::string> account_display, std::string issued_key) {
    // The route is added before the server starts. The handler holds its own copy of issued_key,
    // since the constructor's parameter is gone by the time requests arrive.
    auth.server().route(
        "POST", "/api/v1/soniox/temp-key", [issued_key](const fakes::RecordedRequest&) {
          util::ordered_json body;
          body["api_key"] = issued_key;
          // Taken from the system clock at each request, so a key is always issued with an hour to
          // run, wherever the manual clocks stand.
          body["expires_at"] = util::format_rfc3339(
              util::UtcTime::from_system_clock(std::chrono::system_clock::now() + 1h));
          return fakes::HttpReply::json(200, util::to_json_text(body));
        });
    EXPECT_TRUE(auth.start());
    fakes::FakeDeviceAuth::Device device;
    device.id = std::string(kDevice);
    // Must equal the refresh credential World writes to the keychain.
    device.refresh_credential = "refresh-0";
    device.access_token = "access-0";
    device.account_display = std::move(account_display);
    auth.add_device(device);
    // Looks the device up at each check, so a test that revokes it or changes its access token
    // affects the next usage request. The captured pointer requires the Backend to stay at its
    // address.
    usage.set_bearer_check([this](std::string_view token) {
      const auto d = auth.device(kDevice);
      return d && !d->revoked && d->access_token == token;
    });
  }

  // The usage function's requests: "POST leases", "POST leases/lease-1/stop"...
  std::vector<std::string> usage_calls() const {
    std::vector<std::string> out;
    for (const auto& r : usage.requests()) {
      // Device authorization and usage share one server, so the path prefix decides what counts as
      // a usage call.
      if (!r.path.starts_with("/functions/v1/usage/")) continue;
      out.push_back(r.method + " " + usage.relative_path(r));
    }
    return out;
  }
  std::size_t device_auth_requests() const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1.
    for (const auto& r : auth.requests()) n += r.path.starts_with("/functions/v1/device-auth/");
    return n;
  }

  fakes::FakeDeviceAuth auth;
  // Must follow auth: its initializer takes auth's server, which then also outlives it.
  fakes::FakeUsage usage{auth.server()};
};

// ---------------------------------------------------------------------------
// The application.

struct WorldOptions {
  // When false the keychain stays empty, though the backend still knows the device.
  bool credential_stored = true;
  std::optional<std::string> account_display = "Test Account";
  // The temporary key the backend issues; the recognition service takes
  // only kTempKey.
  std::string issued_key = std::string(kTempKey);
  std::vector<fakes::RecognitionStep> recognition = {};
  bool audio_window = true;
  // Real time by default; a test can pass a clock of its own to control the coordinator's time.
  std::shared_ptr<rt::Clock> coordinator_clock = rt::steady_clock();
};

// The servers, fakes and application state for one test. Members are destroyed in reverse order,
// so World lets go of state before the fakes it talks to and the runtime whose executor it was
// given.
struct World {
  explicit World(WorldOptions o = {})
      : options(std::move(o)),
        backend(options.account_display, options.issued_key),
        recognition(options.recognition, recognition_options()) {
    EXPECT_TRUE(recognition.start());
    if (options.credential_stored) {
      // The id and "refresh-0" repeat what Backend registered; a change on one side alone would
      // leave a stored credential the backend does not hold.
      EXPECT_TRUE(keychain->set(device_auth::KeyringCredentialStore::kService,
                                device_auth::KeyringCredentialStore::kAccount,
                                device_auth::CredentialRecord{1, std::string(kDevice), "refresh-0",
                                                              device_auth::CredentialState::active}
                                    .to_json_text()));
    }
    std::vector<desktop::WindowSpec> windows{{.label = "overlay"}, {.label = "controls"}};
    if (options.audio_window) windows.push_back({.label = "audio"});
    app = desktop::HeadlessApp::create(std::move(windows), {});

    AppStateOptions state_options;
    // Names other than these three come back unset, so the machine's real environment does not
    // enter through this lookup. The lambda captures this, so World must not move while state can
    // call it.
    state_options.env = [this](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (n == "RTT_SERVER_URL") return backend.auth.server().url("");
      if (n == "SUPABASE_FUNCTIONS_URL") return backend.auth.url();
      if (n == "COMPUTERNAME") return std::string("Bridge Test");
      return std::nullopt;
    };
    state_options.keychain = keychain;
    state_options.microphones = microphones;
    state_options.system_audio = system_audio;
    state_options.recognition = std::make_shared<stt::SonioxTransportFactory>(
        recognition.url(), net::TlsTrust::system_store());
    state_options.coordinator =
        session::CoordinatorOptions{options.coordinator_clock, session::kStopTimeLimit};
    state_options.services.temp_key.trust = net::TlsTrust::system_store();
    state_options.services.temp_key.proxy = net::ProxyConfig::none();
    // World keeps the same clock pointers, so a test moves time through usage_clock and auth_clock
    // after creation.
    state_options.usage_clock = usage_clock;
    state_options.auth_poll_clock = auth_clock;
    state_options.auth_poll_interval = kAuthPollInterval;
    // Comes last, when the servers have been started and the keychain is filled, so anything read
    // during creation is already in place.
    state = AppState::create(runtime.executor(), std::move(state_options));
  }

  ~World() {
    // A capture stop parked in a held stop would keep the blocking pool from
    // ending.
    microphones->release_stops();
  }

  static fakes::FakeRecognitionOptions recognition_options() {
    fakes::FakeRecognitionOptions o;
    o.accepted_key = std::string(kTempKey);
    return o;
  }

  // Blocks the test's thread until the task ends; kLimit does not apply here.
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::expected<SessionSnapshot, AppError> start_session() {
    return run(state->coordinator->start(SessionSettings{"en", "ko", 1500, false},
                                         EntitlementSource::account("acct-1")));
  }

  // Stands first because the initializers of backend and recognition read it, and members are
  // built in declaration order.
  WorldOptions options;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 3}};
  Backend backend;
  fakes::FakeRecognitionService recognition;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<TestMicrophones> microphones = std::make_shared<TestMicrophones>();
  std::shared_ptr<TestSystemAudio> system_audio = std::make_shared<TestSystemAudio>();
  std::shared_ptr<rt::ManualClock> usage_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::ManualClock> auth_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<desktop::HeadlessApp> app;
  std::shared_ptr<AppState> state;
};

// ---------------------------------------------------------------------------
// Reading what was emitted.

// One recorded event as a line: "controls session://state error/failed",
// "controls app://error session_stop_timeout", "overlay subtitle://update",
// "controls usage://state active", "controls auth://state signed_in Ada".
inline std::string describe(const desktop::RecordedEvent& e) {
  std::string line = e.window_label + " " + e.event;
  const auto& p = e.payload;
  // Strings are printed without quotes, other values as JSON text.
  const auto text = [](const util::ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : util::to_json_text(v);
  };
  // Events with no branch here end after their name, so two subtitle updates to one window give
  // identical lines.
  if (e.event == "session://state") {
    line += " " + text(p.at("phase")) + "/" + text(p.at("sttConnection"));
  } else if (e.event == "stt://connection") {
    line += " " + text(p);
  } else if (e.event == "app://error") {
    line += " " + text(p.at("code"));
  } else if (e.event == "usage://state" || e.event == "usage://exhausted") {
    line += " " + text(p.at("phase"));
  } else if (e.event == "auth://state") {
    line += " " + text(p.at("status"));
    if (p.contains("accountDisplay")) line += " " + text(p.at("accountDisplay"));
  } else if (e.event == "tts://state") {
    line += " " + util::to_json_text(p);
  }
  return line;
}

inline std::vector<std::string> describe_all(const std::vector<desktop::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Whether `expected` appears in `seen` in this order, other lines allowed in
// between. An expected line matches a seen one that it begins up to a space
// ("controls tts://state" matches the line with its payload).
inline bool in_order(const std::vector<std::string>& seen,
                     const std::vector<std::string>& expected) {
  // Index of the expected line still to be found. Each seen line satisfies at most one, so
  // expecting the same line twice needs two emissions. An empty list holds at once.
  std::size_t next = 0;
  for (const auto& line : seen) {
    if (next == expected.size()) break;
    const std::string& want = expected[next];
    if (line == want || (line.starts_with(want) && line[want.size()] == ' ')) ++next;
  }
  return next == expected.size();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Waits until the recorded events hold `expected` in order.
inline ::testing::AssertionResult emitted_in_order(desktop::HeadlessApp& app,
                                                   const std::vector<std::string>& expected) {
  // Kept outside the lambda so a failure prints the last snapshot polled. Each poll matches from
  // the start of the recorded events, so ones emitted before this call can count.
  std::vector<std::string> seen;
  const bool found = eventually([&] {
    seen = describe_all(app.events());
    return in_order(seen, expected);
  });
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected in order:" << joined(expected) << "\nemitted:" << joined(seen);
}

inline std::size_t count_of(const std::vector<std::string>& seen, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : seen) n += line.starts_with(prefix);
  return n;
}

}  // namespace sorvanel::app_shell::testing
