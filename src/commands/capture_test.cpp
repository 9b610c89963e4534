// The capture and permission commands over the application state's own
// controller and transcription manager, with scripted capture sources and
// in-process recognition connections.
#include "commands/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_shell/app_state_testing.hpp"
#include "audio/controller.hpp"
#include "lease/client.hpp"
#include "runtime/spawn.hpp"
#include "util/time.hpp"

namespace sorvanel::commands {
namespace {

using namespace std::chrono_literals;
using app_shell::AppState;
using app_shell::testing::TestParts;
using system_audio::AudioSourceFilter;

struct App {
  App() {
    // A backend address that is only parsed: nothing here connects to it.
    state = AppState::create(runtime.executor(),
                             parts.options({{"RTT_SERVER_URL", "https://backend.invalid"},
                                            {"SUPABASE_FUNCTIONS_URL", ""}}));
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  template <class F>
  auto blocking(F f) {
    return run(rt::run_blocking(std::move(f)));
  }
  bool has_system_audio() {
    return blocking([this] { return state->services.audio->has_system_audio(); });
  }
  // A key left with transcription as a session start leaves it: the next
  // declared rate opens the connection.
  void pend_key() {
    auto key = lease::TempKey::validated("temp:test-key", util::UtcTime::now() + 1h);
    ASSERT_TRUE(key);
    ASSERT_TRUE(run(state->services.stt.start_with_key(*key, SessionSettings{})));
  }
  std::vector<std::uint32_t> connected_rates() const {
    std::vector<std::uint32_t> rates;
    for (const auto& call : parts.recognition->calls()) rates.push_back(call.sample_rate);
    return rates;
  }

  TestParts parts;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 3}};
  std::shared_ptr<AppState> state;
};

struct FilterRow {
  const char* name;
  std::optional<std::string> filter;
  std::optional<AudioSourceFilter> captured;
};

class StartSystemAudio : public ::testing::TestWithParam<FilterRow> {};

TEST_P(StartSystemAudio, CapturesWhatTheFilterNamesUntilStopped) {
  App app;

  auto started = app.run(start_system_audio(app.state, GetParam().filter));

  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, CaptureStatusResult::capturing());
  EXPECT_EQ(util::ordered_json(*started).dump(), R"({"status":"capturing"})");
  ASSERT_EQ(app.parts.system_audio->starts().size(), 1u);
  EXPECT_EQ(app.parts.system_audio->starts().front(), GetParam().captured);

  auto stopped = app.run(stop_system_audio(app.state));
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(util::ordered_json(*stopped).dump(), R"({"status":"idle"})");
  EXPECT_FALSE(app.has_system_audio());
  EXPECT_TRUE(app.connected_rates().empty()) << "no key waited, so nothing connected";
}

// Absent and null both reach the command as no filter.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartSystemAudio,
    ::testing::Values(FilterRow{"None", std::nullopt, AudioSourceFilter::whole_display()},
                      FilterRow{"Blank", " \t", AudioSourceFilter::whole_display()},
                      FilterRow{"Empty", "", AudioSourceFilter::whole_display()},
                      FilterRow{"Application", " com.example.player ",
                                AudioSourceFilter::application("com.example.player")}),
    [](const ::testing::TestParamInfo<FilterRow>& info) { return std::string(info.param.name); });

TEST(SystemAudio, StartWhileRunningKeepsTheRunningCapture) {
  App app;
  ASSERT_TRUE(app.run(start_system_audio(app.state, std::nullopt)));

  auto again = app.run(start_system_audio(app.state, std::string("com.example.player")));

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "system_audio_already_running");
  EXPECT_EQ(app.parts.system_audio->stops(), 0);
  EXPECT_TRUE(app.has_system_audio());
}

// Transcription connected at the microphone's 48000 Hz cannot take system
// audio at 16000: the capture is stopped again and the connection fails.
TEST(SystemAudio, StartDuringAConnectionAtAnotherRateStopsAgainAndRejects) {
  App app;
  app.pend_key();
  ASSERT_TRUE(app.run(app.state->services.stt.set_declared_sample_rate(48000)));
  ASSERT_EQ(app.state->services.stt.connection_state(), SttConnectionState::kConnected);

  auto started = app.run(start_system_audio(app.state, std::nullopt));

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "sample_rate_change_requires_new_key");
  EXPECT_EQ(started.error().source, "stt");
  EXPECT_EQ(app.parts.system_audio->stops(), 1);
  EXPECT_FALSE(app.has_system_audio());
  EXPECT_EQ(app.state->services.stt.connection_state(), SttConnectionState::kFailed);
}

TEST(SystemAudio, StopDeclaresTheHeldMicrophonesRate) {
  App app;
  auto mic = app.blocking([&] { return app.state->services.audio->start_microphone(); });
  ASSERT_TRUE(mic.has_value());
  ASSERT_EQ(*mic, 48000u);
  ASSERT_TRUE(app.run(start_system_audio(app.state, std::nullopt)));
  app.pend_key();

  auto stopped = app.run(stop_system_audio(app.state));

  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, CaptureStatusResult::idle());
  EXPECT_EQ(app.connected_rates(), std::vector<std::uint32_t>{48000});
  EXPECT_FALSE(app.has_system_audio());
}

TEST(SystemAudio, StopWithNothingHeldRejectsAndDeclaresNothing) {
  App app;
  app.pend_key();

  auto stopped = app.run(stop_system_audio(app.state));

  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "system_audio_not_running");
  EXPECT_TRUE(app.connected_rates().empty());
}

TEST(SystemAudio, ListingAndPermission) {
  App app;
  app.parts.system_audio->set_sources({{"com.b", "B", "com.b"}, {"com.a", "A", std::nullopt}});

  auto listed = app.run(list_system_audio_sources(app.state));
  auto checked = app.run(check_system_audio_permission(app.state));
  auto requested = app.run(request_system_audio_permission(app.state));

  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed,
            (std::vector<AudioSource>{{"com.b", "B", "com.b"}, {"com.a", "A", std::nullopt}}));
  EXPECT_EQ(util::ordered_json(checked).dump(), R"({"status":"granted","granted":true})");
  ASSERT_TRUE(requested.has_value()) << requested.error();
  EXPECT_EQ(*requested, checked);
}

TEST(PermissionResultJson, EachStatus) {
  EXPECT_EQ(
      util::ordered_json(PermissionResult::from(system_audio::PermissionStatus::kDenied)).dump(),
      R"({"status":"denied","granted":false})");
  EXPECT_EQ(
      util::ordered_json(PermissionResult::from(system_audio::PermissionStatus::kUnknown)).dump(),
      R"({"status":"unknown","granted":false})");
}

// ---- Synthetic capture -----------------------------------------------------

TEST(SyntheticCapture, StartTwiceStopThenStopAgain) {
  App app;

  ASSERT_EQ(app.run(start_synthetic_capture(app.state)), CaptureStatusResult::capturing());
  const audio_engine::AudioCapture* first = app.state->synthetic_capture.source.get();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(app.run(start_synthetic_capture(app.state)), CaptureStatusResult::capturing());
  EXPECT_EQ(app.state->synthetic_capture.source.get(), first) << "no second source";

  EXPECT_EQ(app.run(stop_synthetic_capture(app.state)), CaptureStatusResult::idle());
  EXPECT_EQ(app.state->synthetic_capture.source, nullptr);

  auto again = app.run(stop_synthetic_capture(app.state));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            (AppError{.code = "synthetic_not_running",
                      .source = "audio",
                      .message = "Capture not running",
                      .recoverable = true,
                      .suggested_action = "Check microphone permission and audio devices"}));
}

// Concurrent starts make one source; the later one finds it running.
TEST(SyntheticCapture, ConcurrentStartsMakeOneSource) {
  App app;
  std::vector<rt::JoinHandle<CaptureReply>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(rt::spawn(app.runtime.executor(), start_synthetic_capture(app.state)));
  }
  for (auto& start : starts) {
    auto reply = app.run(start.join());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(**reply, CaptureStatusResult::capturing());
  }

  EXPECT_EQ(app.run(stop_synthetic_capture(app.state)), CaptureStatusResult::idle());
  EXPECT_EQ(app.run(stop_synthetic_capture(app.state)).error().code, "synthetic_not_running");
}

}  // namespace
}  // namespace sorvanel::commands
