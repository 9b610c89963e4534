#include "platform/permission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "system-audio/macos/ffi.hpp"
#include "system-audio/macos/mod.hpp"
#include "util/json.hpp"

namespace sorvanel::platform {
namespace {

using system_audio::AudioSourceFilter;
using system_audio::PermissionStatus;
using system_audio::SystemAudioError;

struct FilterCase {
  PlatformKind platform;
  std::optional<std::string> filter;
  std::expected<AudioSourceFilter, std::string> expected;  // error: its code
};

TEST(ValidateSourceFilter, PerPlatformByTable) {
  const std::vector<FilterCase> cases = {
      {PlatformKind::kMacOS, std::nullopt, AudioSourceFilter::whole_display()},
      {PlatformKind::kMacOS, "", AudioSourceFilter::whole_display()},
      {PlatformKind::kMacOS, " \t\u3000\n", AudioSourceFilter::whole_display()},
      {PlatformKind::kMacOS, "default-output", AudioSourceFilter::application("default-output")},
      {PlatformKind::kMacOS, "  com.example.Player\u00a0",
       AudioSourceFilter::application("com.example.Player")},
      {PlatformKind::kMacOS, "com.a b", AudioSourceFilter::application("com.a b")},
      {PlatformKind::kWindows, std::nullopt, AudioSourceFilter::whole_display()},
      {PlatformKind::kWindows, "  ", AudioSourceFilter::whole_display()},
      {PlatformKind::kWindows, "\u2003default-output ", AudioSourceFilter::whole_display()},
      {PlatformKind::kWindows, "Default-Output", std::unexpected("unsupported_source_filter")},
      {PlatformKind::kWindows, "com.example.Player", std::unexpected("unsupported_source_filter")},
      {PlatformKind::kOther, std::nullopt, std::unexpected("system_audio_unsupported")},
      {PlatformKind::kOther, "", std::unexpected("system_audio_unsupported")},
      {PlatformKind::kOther, "default-output", std::unexpected("system_audio_unsupported")},
      {PlatformKind::kOther, "com.example.Player", std::unexpected("system_audio_unsupported")},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(static_cast<int>(c.platform)) + " '" + c.filter.value_or("<none>") + "'";
    const auto got = validate_source_filter(
        c.platform, c.filter ? std::optional<std::string_view>(*c.filter) : std::nullopt);
    if (c.expected) {
      ASSERT_TRUE(got) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().code, c.expected.error()) << label;
    }
  }
}

TEST(ValidateSourceFilter, RefusalsCarryTheirFullRecords) {
  EXPECT_EQ(validate_source_filter(PlatformKind::kWindows, "x").error(),
            (AppError{.code = "unsupported_source_filter",
                      .source = "system_audio",
                      .message = "Windows currently captures the default output device only",
                      .recoverable = true,
                      .suggested_action = "Choose Default system audio"}));
  EXPECT_EQ(validate_source_filter(PlatformKind::kOther, std::nullopt).error(),
            (AppError{.code = "system_audio_unsupported",
                      .source = "system_audio",
                      .message = "System audio capture is unavailable on this platform",
                      .recoverable = false,
                      .suggested_action = std::nullopt}));
}

TEST(MapSystemAudioError, CarriesTheDisplayTextAndIsRecoverable) {
  EXPECT_EQ(map_system_audio_error("system_audio_start_failed",
                                   SystemAudioError::permission_denied("Screen Recording")),
            (AppError{.code = "system_audio_start_failed",
                      .source = "system_audio",
                      .message = "Permission denied: Screen Recording",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_EQ(
      map_system_audio_error("list_system_sources_failed",
                             SystemAudioError::platform_error("Timeout listing audio sources"))
          .message,
      "Platform error: Timeout listing audio sources");
}

TEST(Capabilities, AreThoseOfScreenCaptureKit) {
  const auto caps = macos::capabilities();
  EXPECT_EQ(caps, (PlatformCapabilities{"macos", true, "ScreenCaptureKit", true}));
  util::ordered_json j;
  to_json(j, caps);
  EXPECT_EQ(
      j.dump(),
      R"({"platform":"macos","systemAudioSupported":true,"systemAudioLabel":"ScreenCaptureKit","applicationFilterSupported":true})");
}

TEST(Capabilities, OnLinuxSystemAudioComesThroughPulseAudio) {
  EXPECT_EQ(
      json_text(linux::capabilities()),
      R"({"platform":"linux","systemAudioSupported":true,"systemAudioLabel":"PulseAudio","applicationFilterSupported":true})");
}

// A source that answers the permission questions as told and counts them.
class PermissionSource final : public system_audio::SystemAudioSource {
 public:
  PermissionSource(bool request, PermissionStatus check) : request_(request), check_(check) {}
  std::expected<std::vector<system_audio::AudioSourceInfo>, SystemAudioError> list_sources()
      override {
    return std::vector<system_audio::AudioSourceInfo>{};
  }
  std::expected<void, SystemAudioError> start(std::optional<AudioSourceFilter>,
                                              system_audio::SystemCaptureConfig,
                                              system_audio::CaptureCallback) override {
    return std::unexpected(SystemAudioError::no_audio_sources());
  }
  std::expected<void, SystemAudioError> stop() override {
    return std::unexpected(SystemAudioError::not_running());
  }
  PermissionStatus check_permission() override {
    ++checks;
    return check_;
  }
  bool request_permission() override {
    ++requests;
    return request_;
  }
  int requests = 0;
  int checks = 0;

 private:
  bool request_;
  PermissionStatus check_;
};

class RecordingLauncher final : public SettingsLauncher {
 public:
  explicit RecordingLauncher(std::optional<std::string> failure = std::nullopt)
      : failure_(std::move(failure)) {}
  std::expected<void, std::string> open(std::string_view address) override {
    opened.emplace_back(address);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  std::vector<std::string> opened;

 private:
  std::optional<std::string> failure_;
};

TEST(RequestSystemPermission, FlowByTable) {
  struct Case {
    const char* name;
    bool request;
    PermissionStatus check;
    std::optional<std::string> launcher_failure;
    std::expected<PermissionStatus, std::string> expected;  // error: its message
    int checks;
    int opens;
  };
  const std::vector<Case> cases = {
      {"granted on request", true, PermissionStatus::kUnknown, std::nullopt,
       PermissionStatus::kGranted, 0, 0},
      {"refused, but the check grants", false, PermissionStatus::kGranted, std::nullopt,
       PermissionStatus::kGranted, 1, 0},
      {"refused and unknown opens the pane", false, PermissionStatus::kUnknown, std::nullopt,
       PermissionStatus::kUnknown, 1, 1},
      {"refused and denied opens the pane", false, PermissionStatus::kDenied, std::nullopt,
       PermissionStatus::kDenied, 1, 1},
      {"the pane cannot be opened", false, PermissionStatus::kUnknown,
       "No such file or directory (os error 2)",
       std::unexpected("No such file or directory (os error 2)"), 1, 1},
  };
  for (const auto& c : cases) {
    PermissionSource source(c.request, c.check);
    RecordingLauncher launcher(c.launcher_failure);
    const auto got = request_system_permission(source, launcher);
    EXPECT_EQ(source.requests, 1) << c.name;
    EXPECT_EQ(source.checks, c.checks) << c.name;
    ASSERT_EQ(static_cast<int>(launcher.opened.size()), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(launcher.opened[0], macos::kScreenRecordingSettingsAddress) << c.name;
    }
    if (c.expected) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(),
                (AppError{.code = "permission_settings_open_failed",
                          .source = "system_audio",
                          .message = c.expected.error(),
                          .recoverable = true,
                          .suggested_action = "Open Screen Recording settings manually"}))
          << c.name;
    }
  }
}

TEST(RequestSystemPermission, OverTheCaptureSourceNeverReportsDenied) {
  namespace ffi = system_audio::macos::ffi;
  auto& sim = ffi::SimulatedSystem::instance();
  struct Case {
    bool request;
    bool preflight;
    PermissionStatus expected;
    int preflights;
    int opens;
  };
  for (const auto& c : std::vector<Case>{{true, false, PermissionStatus::kGranted, 0, 0},
                                         {false, true, PermissionStatus::kGranted, 1, 0},
                                         {false, false, PermissionStatus::kUnknown, 1, 1}}) {
    sim.reset();
    ffi::Script script;
    script.request = c.request;
    script.preflight = c.preflight;
    sim.set_script(script);
    auto source = system_audio::macos::create_system_audio();
    RecordingLauncher launcher;
    EXPECT_EQ(request_system_permission(*source, launcher), c.expected);
    EXPECT_EQ(sim.request_calls(), 1);
    EXPECT_EQ(sim.preflight_calls(), c.preflights);
    EXPECT_EQ(static_cast<int>(launcher.opened.size()), c.opens);
  }
  sim.reset();
}

TEST(RequestSystemPermission, ThisPlatformsLauncherOpensNothingAndSucceeds) {
  EXPECT_TRUE(macos::open_screen_recording_settings());
  PermissionSource refused(false, PermissionStatus::kUnknown);
  EXPECT_EQ(request_system_permission(refused), PermissionStatus::kUnknown);
}

}  // namespace
}  // namespace sorvanel::platform
