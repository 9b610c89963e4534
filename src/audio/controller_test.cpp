#include "audio/controller.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_capture.hpp"
#include "runtime/loop_testing.hpp"
#include "runtime/spawn.hpp"
#include "util/log.hpp"

namespace sorvanel::audio {
namespace {

using audio::testing::FakeMicrophones;
using audio_engine::AudioError;
using audio_engine::AudioEvent;
using system_audio::AudioSourceFilter;
using system_audio::CaptureEvent;
using system_audio::PermissionStatus;
using system_audio::SystemAudioError;

// Runs `f` on a thread of its own, as a capture source calls its handler.
void on_capture_thread(const std::function<void()>& f) { std::thread(f).join(); }

// ---------------------------------------------------------------------------
// A system-audio source whose events the test sends. Not the shared
// FakeSystemAudio: each source keeps its own record (filter, configuration,
// stops), its handler outlives its stop so that a test can send a late event,
// and the listing and permission answers are scripted, failures included.

struct SystemState {
  std::mutex mutex;
  system_audio::CaptureCallback callback;
  std::optional<AudioSourceFilter> filter;
  std::optional<system_audio::SystemCaptureConfig> config;
  int stops = 0;
};

struct SystemScript {
  std::optional<SystemAudioError> start_error;
  std::optional<SystemAudioError> stop_error;
  std::expected<std::vector<system_audio::AudioSourceInfo>, SystemAudioError> listing =
      std::vector<system_audio::AudioSourceInfo>{};
  PermissionStatus check = PermissionStatus::kUnknown;
  bool request = false;
  // Sent from another thread while the stop is in progress.
  std::optional<CaptureEvent> during_stop;
};

class FakeSystemSource final : public system_audio::SystemAudioSource {
 public:
  FakeSystemSource(std::shared_ptr<SystemState> state, SystemScript script)
      : state_(std::move(state)), script_(std::move(script)) {}
  std::expected<std::vector<system_audio::AudioSourceInfo>, SystemAudioError> list_sources()
      override {
    return script_.listing;
  }
  std::expected<void, SystemAudioError> start(std::optional<AudioSourceFilter> filter,
                                              system_audio::SystemCaptureConfig config,
                                              system_audio::CaptureCallback callback) override {
    std::lock_guard lock(state_->mutex);
    state_->filter = std::move(filter);
    state_->config = config;
    if (script_.start_error) return std::unexpected(*script_.start_error);
    state_->callback = std::move(callback);
    return {};
  }
  std::expected<void, SystemAudioError> stop() override {
    system_audio::CaptureCallback callback;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->stops;
      callback = state_->callback;
    }
    if (script_.during_stop && callback) {
      on_capture_thread([&] { callback(*script_.during_stop); });
    }
    if (script_.stop_error) return std::unexpected(*script_.stop_error);
    return {};
  }
  PermissionStatus check_permission() override { return script_.check; }
  bool request_permission() override { return script_.request; }

 private:
  std::shared_ptr<SystemState> state_;
  SystemScript script_;
};

class FakeSystemFactory final : public SystemAudioFactory {
 public:
  std::unique_ptr<system_audio::SystemAudioSource> create_system_audio() override {
    ++created;
    last = std::make_shared<SystemState>();
    return std::make_unique<FakeSystemSource>(last, script);
  }
  // Sends `event` to the last started source's handler from a capture
  // thread; the handler stays with the test even after the source is gone,
  // as a late event would.
  void emit(CaptureEvent event) {
    system_audio::CaptureCallback callback;
    {
      std::lock_guard lock(last->mutex);
      callback = last->callback;
    }
    ASSERT_TRUE(callback);
    on_capture_thread([&] { callback(std::move(event)); });
  }

  SystemScript script;
  int created = 0;
  std::shared_ptr<SystemState> last;
};

class RecordingLauncher final : public platform::SettingsLauncher {
 public:
  std::expected<void, std::string> open(std::string_view address) override {
    opened.emplace_back(address);
    return {};
  }
  std::vector<std::string> opened;
};

// ---------------------------------------------------------------------------

std::vector<CaptureErrorEvent> drain(rt::Broadcast<CaptureErrorEvent>::Receiver& rx) {
  std::vector<CaptureErrorEvent> out;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      EXPECT_TRUE(item.error().is_empty()) << "lagged or closed";
      return out;
    }
    out.push_back(std::move(*item));
  }
}

class AudioControllerTest : public ::testing::Test {
 protected:
  AudioControllerTest()
      : router_(128),
        mic_(std::make_shared<FakeMicrophones>()),
        system_(std::make_shared<FakeSystemFactory>()),
        launcher_(std::make_shared<RecordingLauncher>()) {}

  std::unique_ptr<AudioController> make(
      platform::PlatformKind platform = platform::PlatformKind::kMacOS) {
    return std::make_unique<AudioController>(router_, mic_, system_, launcher_, platform);
  }

  // Every chunk in the router, in order.
  std::vector<AudioChunk> chunks() {
    router_.close();
    std::vector<AudioChunk> out;
    for (;;) {
      std::optional<std::optional<AudioChunk>> popped;
      rt::spawn(loop_.executor(),
                [this, &popped]() -> rt::Task<void> { popped.emplace(co_await router_.pop()); });
      loop_.settle();
      if (!popped || !*popped) return out;
      out.push_back(std::move(**popped));
    }
  }

  void TearDown() override { util::log::set_sink({}); }

  rt::testing::Loop loop_;
  AudioRouter router_;
  std::shared_ptr<FakeMicrophones> mic_;
  std::shared_ptr<FakeSystemFactory> system_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

TEST_F(AudioControllerTest, MicrophoneStartGivesTheDeviceRateAndASecondStartIsRefusedQuietly) {
  auto controller = make();
  auto errors = controller->subscribe_errors();
  EXPECT_EQ(controller->microphone_sample_rate(), std::nullopt);
  ASSERT_EQ(controller->start_microphone(), 48000u);
  EXPECT_EQ(controller->start_microphone().error(), AudioError::already_running());
  EXPECT_EQ(mic_->created(), 1);
  EXPECT_TRUE(drain(errors).empty());
  EXPECT_TRUE(controller->has_microphone());
  EXPECT_TRUE(controller->is_microphone_running());
  EXPECT_EQ(controller->microphone_sample_rate(), 48000u);

  ASSERT_TRUE(controller->stop_microphone());
  EXPECT_FALSE(controller->has_microphone());
  EXPECT_FALSE(controller->is_microphone_running());
  EXPECT_EQ(to_string(controller->stop_microphone().error()), "Capture not running");
}

TEST_F(AudioControllerTest, MicrophoneStartFailureIsReturnedAndPublished) {
  mic_->set_script({.start_error = AudioError::device_not_found("default input device")});
  auto controller = make();
  auto errors = controller->subscribe_errors();
  EXPECT_EQ(controller->start_microphone().error(),
            AudioError::device_not_found("default input device"));
  EXPECT_FALSE(controller->has_microphone());
  EXPECT_FALSE(controller->is_microphone_running());
  const auto published = drain(errors);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, AudioInputKind::kMicrophone);
  EXPECT_EQ(published[0].second,
            (AppError{.code = "microphone_start_failed",
                      .source = "audio",
                      .message = "Device not found: default input device",
                      .recoverable = true,
                      .suggested_action = "Check microphone permission and audio devices"}));
}

TEST_F(AudioControllerTest, MicrophoneErrorMarksItFailedButKeepsItHeld) {
  std::mutex log_mutex;
  std::vector<util::log::Record> records;
  util::log::set_sink([&](const util::log::Record& r) {
    std::lock_guard lock(log_mutex);
    records.push_back(r);
  });
  auto controller = make();
  auto errors = controller->subscribe_errors();
  ASSERT_TRUE(controller->start_microphone());
  const std::string unplugged =
      "The requested device is no longer available. For example, it has been unplugged.";
  ASSERT_TRUE(mic_->deliver(AudioEvent::error(unplugged)));

  EXPECT_TRUE(controller->has_microphone());
  EXPECT_FALSE(controller->is_microphone_running());
  const auto published = drain(errors);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, AudioInputKind::kMicrophone);
  EXPECT_EQ(published[0].second,
            (AppError{.code = "microphone_capture_failed",
                      .source = "audio",
                      .message = unplugged,
                      .recoverable = true,
                      .suggested_action = "Check microphone permission and restart capture"}));
  {
    std::lock_guard lock(log_mutex);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, util::log::Level::error);
    EXPECT_EQ(records[0].target, "sorvanel_app::audio::controller");
    EXPECT_EQ(records[0].message, "microphone capture error: " + unplugged);
  }
  // A stop still releases the failed capture.
  ASSERT_TRUE(controller->stop_microphone());
  EXPECT_FALSE(controller->has_microphone());
}

TEST_F(AudioControllerTest, MicrophoneHealthAndStopFailure) {
  mic_->set_script(
      {.stop_error = AudioError::stream_error("microphone worker panicked"), .healthy = false});
  auto controller = make();
  ASSERT_TRUE(controller->start_microphone());
  EXPECT_FALSE(controller->is_microphone_running());  // the flag is set, the source says no
  EXPECT_EQ(controller->stop_microphone().error(),
            AudioError::stream_error("microphone worker panicked"));
  EXPECT_FALSE(controller->has_microphone());
}

TEST_F(AudioControllerTest, HandlersNeverWaitForTheSlotLock) {
  // The source delivers while its start still holds the microphone lock; a
  // handler that took that lock would never return.
  mic_->set_script({.during_start = AudioEvent::data({1, 0, 2, 0}, 44100)});
  auto controller = make();
  ASSERT_EQ(controller->start_microphone(), 48000u);
  const auto got = chunks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sample_rate, 44100u);
}

TEST_F(AudioControllerTest, BothInputsFeedTheRouterWithTheirOwnRates) {
  auto controller = make();
  ASSERT_TRUE(controller->start_microphone());
  ASSERT_TRUE(controller->start_system_audio(std::nullopt));
  ASSERT_TRUE(mic_->deliver(AudioEvent::data({1, 0}, 48000)));
  system_->emit(CaptureEvent::data({2, 0}));
  ASSERT_TRUE(mic_->deliver(AudioEvent::data({3, 0}, 48000)));
  const auto got = chunks();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::tuple<AudioInputKind, std::uint32_t, std::vector<std::uint8_t>>> expected =
      {{AudioInputKind::kMicrophone, 48000, {1, 0}},
       {AudioInputKind::kSystem, 16000, {2, 0}},
       {AudioInputKind::kMicrophone, 48000, {3, 0}}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::tuple(got[i].source, got[i].sample_rate, got[i].data), expected[i]) << i;
    EXPECT_EQ(got[i].seq, i);
  }
}

TEST_F(AudioControllerTest, SystemAudioStartPassesTheFilterAndRefusesASecondStart) {
  auto controller = make();
  auto errors = controller->subscribe_errors();
  ASSERT_TRUE(controller->start_system_audio("  com.example.Player "));
  EXPECT_EQ(system_->last->filter, AudioSourceFilter::application("com.example.Player"));
  EXPECT_EQ(system_->last->config, (system_audio::SystemCaptureConfig{16000, 1, 16}));
  EXPECT_TRUE(controller->has_system_audio());
  EXPECT_TRUE(controller->is_system_audio_running());

  EXPECT_EQ(controller->start_system_audio(std::nullopt).error(),
            (AppError{.code = "system_audio_already_running",
                      .source = "system_audio",
                      .message = "System audio capture is already running",
                      .recoverable = true,
                      .suggested_action = "Stop the active system capture first"}));
  EXPECT_EQ(system_->created, 1);
  EXPECT_TRUE(drain(errors).empty());

  ASSERT_TRUE(controller->stop_system_audio());
  ASSERT_TRUE(controller->start_system_audio(std::nullopt));
  EXPECT_EQ(system_->last->filter, AudioSourceFilter::whole_display());
}

TEST_F(AudioControllerTest, RejectedFilterNeverMakesASource) {
  for (auto [platform, filter, code] :
       {std::tuple(platform::PlatformKind::kWindows, "com.example.Player",
                   "unsupported_source_filter"),
        std::tuple(platform::PlatformKind::kOther, "", "system_audio_unsupported")}) {
    auto controller = make(platform);
    auto started = controller->start_system_audio(filter);
    ASSERT_FALSE(started) << code;
    EXPECT_EQ(started.error(), platform::validate_source_filter(platform, filter).error());
    EXPECT_EQ(system_->created, 0) << code;
    EXPECT_FALSE(controller->is_system_audio_running());
  }
}

TEST_F(AudioControllerTest, SystemAudioStartFailureIsReturnedOnly) {
  system_->script.start_error = SystemAudioError::source_not_found("com.example.Player");
  auto controller = make();
  auto errors = controller->subscribe_errors();
  EXPECT_EQ(controller->start_system_audio("com.example.Player").error(),
            (AppError{.code = "system_audio_start_failed",
                      .source = "system_audio",
                      .message = "Source not found: com.example.Player",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_FALSE(controller->has_system_audio());
  EXPECT_FALSE(controller->is_system_audio_running());
  EXPECT_TRUE(drain(errors).empty());
}

TEST_F(AudioControllerTest, EndsAndErrorsArePublishedOnlyWhenNoStopIsUnderway) {
  struct Case {
    const char* name;
    CaptureEvent event;
    const char* code;
    const char* action;
  };
  const std::vector<Case> cases = {
      {"ended", CaptureEvent::ended("The stream stopped"), "system_audio_ended",
       "Restart system audio capture"},
      {"failed", CaptureEvent::error("The display went away"), "system_audio_capture_failed",
       "Check permissions and restart system audio capture"},
  };
  for (const auto& c : cases) {
    auto controller = make();
    auto errors = controller->subscribe_errors();

    // With no stop underway the windows hear of it.
    ASSERT_TRUE(controller->start_system_audio(std::nullopt)) << c.name;
    system_->emit(c.event);
    EXPECT_FALSE(controller->is_system_audio_running()) << c.name;
    EXPECT_TRUE(controller->has_system_audio()) << c.name;
    auto published = drain(errors);
    ASSERT_EQ(published.size(), 1u) << c.name;
    const auto& message = std::holds_alternative<CaptureEvent::Ended>(c.event.value)
                              ? std::get<CaptureEvent::Ended>(c.event.value).message
                              : std::get<CaptureEvent::Error>(c.event.value).message;
    EXPECT_EQ(published[0],
              CaptureErrorEvent(AudioInputKind::kSystem, AppError{.code = c.code,
                                                                  .source = "system_audio",
                                                                  .message = message,
                                                                  .recoverable = true,
                                                                  .suggested_action = c.action}))
        << c.name;
    ASSERT_TRUE(controller->stop_system_audio()) << c.name;

    // The same event while the stop runs, and late after it: dropped.
    system_->script.during_stop = c.event;
    ASSERT_TRUE(controller->start_system_audio(std::nullopt)) << c.name;
    ASSERT_TRUE(controller->stop_system_audio()) << c.name;
    system_->emit(c.event);
    EXPECT_TRUE(drain(errors).empty()) << c.name;
    EXPECT_FALSE(controller->is_system_audio_running()) << c.name;
    system_->script.during_stop.reset();

    // The next start clears the stop, so its events count again.
    ASSERT_TRUE(controller->start_system_audio(std::nullopt)) << c.name;
    system_->emit(c.event);
    EXPECT_EQ(drain(errors).size(), 1u) << c.name;
    ASSERT_TRUE(controller->stop_system_audio()) << c.name;
  }
}

TEST_F(AudioControllerTest, TheChoiceOfSystemAudioOutlivesItsCaptureUntilTheUsersStop) {
  auto controller = make();
  const AppError not_running{.code = "system_audio_not_running",
                             .source = "system_audio",
                             .message = "System audio capture is not running",
                             .recoverable = true,
                             .suggested_action = "Start system audio capture first"};
  // Nothing chosen: nothing to resume.
  ASSERT_TRUE(controller->resume_system_audio());
  EXPECT_EQ(system_->created, 0);

  ASSERT_TRUE(controller->start_system_audio(" com.example.Player "));
  ASSERT_TRUE(controller->end_system_capture());
  EXPECT_EQ(system_->last->stops, 1);
  EXPECT_FALSE(controller->has_system_audio());
  EXPECT_TRUE(controller->system_audio_chosen());
  EXPECT_EQ(controller->end_system_capture().error(), not_running);

  ASSERT_TRUE(controller->resume_system_audio());
  EXPECT_EQ(system_->created, 2);
  EXPECT_EQ(system_->last->filter, AudioSourceFilter::application("com.example.Player"));
  EXPECT_TRUE(controller->is_system_audio_running());
  // Running: nothing to do.
  ASSERT_TRUE(controller->resume_system_audio());
  EXPECT_EQ(system_->created, 2);

  // One that ended by itself is replaced.
  auto ended = system_->last;
  system_->emit(CaptureEvent::ended("The stream stopped"));
  ASSERT_TRUE(controller->resume_system_audio());
  EXPECT_EQ(ended->stops, 1);
  EXPECT_EQ(system_->created, 3);
  EXPECT_TRUE(controller->is_system_audio_running());

  // A resume that fails keeps the choice for the next one.
  ASSERT_TRUE(controller->end_system_capture());
  system_->script.start_error = SystemAudioError::source_not_found("com.example.Player");
  EXPECT_EQ(controller->resume_system_audio().error().code, "system_audio_start_failed");
  EXPECT_FALSE(controller->has_system_audio());
  EXPECT_TRUE(controller->system_audio_chosen());
  system_->script.start_error.reset();

  // The user's stop forgets the choice, also between captures.
  ASSERT_TRUE(controller->stop_system_audio());
  EXPECT_FALSE(controller->system_audio_chosen());
  EXPECT_EQ(controller->stop_system_audio().error(), not_running);
  ASSERT_TRUE(controller->resume_system_audio());
  EXPECT_EQ(system_->created, 4);
  EXPECT_FALSE(controller->has_system_audio());
}

TEST_F(AudioControllerTest, SystemAudioStopWithoutSourceOrWithFailure) {
  auto controller = make();
  EXPECT_EQ(controller->stop_system_audio().error(),
            (AppError{.code = "system_audio_not_running",
                      .source = "system_audio",
                      .message = "System audio capture is not running",
                      .recoverable = true,
                      .suggested_action = "Start system audio capture first"}));
  system_->script.stop_error = SystemAudioError::platform_error("stuck");
  ASSERT_TRUE(controller->start_system_audio(std::nullopt));
  EXPECT_EQ(controller->stop_system_audio().error(),
            (AppError{.code = "system_audio_stop_failed",
                      .source = "system_audio",
                      .message = "Platform error: stuck",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_FALSE(controller->has_system_audio());
  EXPECT_FALSE(controller->is_system_audio_running());
  EXPECT_EQ(system_->last->stops, 1);
}

TEST_F(AudioControllerTest, ListingAndPermissionUseAFreshSourceEachTime) {
  system_->script.listing = std::vector<system_audio::AudioSourceInfo>{
      {"com.b.player", "Player", "com.b.player"}, {"org.a.tool", "Tool", std::nullopt}};
  system_->script.check = PermissionStatus::kGranted;
  system_->script.request = false;
  auto controller = make();
  const std::vector<AudioSource> expected = {{"com.b.player", "Player", "com.b.player"},
                                             {"org.a.tool", "Tool", std::nullopt}};
  EXPECT_EQ(controller->list_system_sources(), expected);
  EXPECT_EQ(controller->check_system_permission(), PermissionStatus::kGranted);
  EXPECT_EQ(controller->request_system_permission(), PermissionStatus::kGranted);
  EXPECT_EQ(system_->created, 3);
  EXPECT_TRUE(launcher_->opened.empty());

  system_->script.check = PermissionStatus::kUnknown;
  EXPECT_EQ(controller->request_system_permission(), PermissionStatus::kUnknown);
  EXPECT_EQ(launcher_->opened.size(), 1u);

  system_->script.listing =
      std::unexpected(SystemAudioError::platform_error("Timeout listing audio sources"));
  EXPECT_EQ(controller->list_system_sources().error(),
            (AppError{.code = "list_system_sources_failed",
                      .source = "system_audio",
                      .message = "Platform error: Timeout listing audio sources",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
}

TEST_F(AudioControllerTest, ErrorChannelKeepsThirtyTwoAndLagsTheSlowReceiver) {
  mic_->set_script({.start_error = AudioError::device_not_found("default input device")});
  auto controller = make();
  ASSERT_FALSE(controller->start_microphone());  // nobody listens yet: not an error
  auto errors = controller->subscribe_errors();
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(controller->start_microphone());
  auto first = errors.try_recv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_lagged());
  EXPECT_EQ(first.error().skipped, 8u);
  EXPECT_EQ(drain(errors).size(), 32u);
}

// Points the sound library at a server that does not exist while it lives.
// Only for tests that start no other thread which reads the environment.
class NoSoundServerScope {
 public:
  NoSoundServerScope() {
    if (const char* server = ::getenv("PULSE_SERVER")) saved_ = server;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/sorvanel/native", 1);
  }
  ~NoSoundServerScope() {
    if (saved_) {
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  NoSoundServerScope(const NoSoundServerScope&) = delete;
  NoSoundServerScope& operator=(const NoSoundServerScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(AudioControllerApplication, UsesTheDeviceConfigurationAndThisMachinesSoundServer) {
  EXPECT_EQ(DeviceCaptureFactory().config(), (audio_engine::CaptureConfig{4096, 16000, 1}));
  NoSoundServerScope no_server;
  AudioController controller(AudioRouter(128));
  EXPECT_EQ(controller.list_system_sources().error(),
            (AppError{.code = "list_system_sources_failed",
                      .source = "system_audio",
                      .message = "Platform error: Connection refused",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_EQ(controller.start_system_audio(std::nullopt).error(),
            (AppError{.code = "system_audio_start_failed",
                      .source = "system_audio",
                      .message = "Platform error: Connection refused",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_FALSE(controller.has_system_audio());
  EXPECT_EQ(controller.check_system_permission(), PermissionStatus::kGranted);
  EXPECT_EQ(controller.request_system_permission(), PermissionStatus::kGranted);
}

}  // namespace
}  // namespace sorvanel::audio
