#include "platform/permission.hpp"

#include "util/text.hpp"

namespace sorvanel::platform {

using system_audio::AudioSourceFilter;
using system_audio::PermissionStatus;

std::expected<AudioSourceFilter, AppError> validate_source_filter(
    PlatformKind platform, std::optional<std::string_view> filter) {
  const std::string_view trimmed = filter ? util::trim_white_space(*filter) : std::string_view{};
  switch (platform) {
    case PlatformKind::kMacOS:
      if (trimmed.empty()) return AudioSourceFilter::whole_display();
      return AudioSourceFilter::application(std::string(trimmed));
    case PlatformKind::kWindows:
      if (trimmed.empty() || trimmed == "default-output") {
        return AudioSourceFilter::whole_display();
      }
      return std::unexpected(AppError("unsupported_source_filter", "system_audio",
                                      "Windows currently captures the default output device only",
                                      true, "Choose Default system audio"));
    case PlatformKind::kOther:
      break;
  }
  return std::unexpected(AppError("system_audio_unsupported", "system_audio",
                                  "System audio capture is unavailable on this platform", false));
}

AppError map_system_audio_error(std::string code, system_audio::SystemAudioError error) {
  return AppError(std::move(code), "system_audio", system_audio::to_string(error), true,
                  "Check system audio permissions and try again");
}

std::expected<PermissionStatus, AppError> request_system_permission(
    system_audio::SystemAudioSource& source, SettingsLauncher& launcher) {
  if (source.request_permission()) return PermissionStatus::kGranted;
  const PermissionStatus checked = source.check_permission();
  if (checked == PermissionStatus::kGranted) return checked;
  if (auto opened = macos::open_screen_recording_settings(launcher); !opened) {
    return std::unexpected(AppError("permission_settings_open_failed", "system_audio",
                                    opened.error(), true,
                                    "Open Screen Recording settings manually"));
  }
  return checked;
}

std::expected<PermissionStatus, AppError> request_system_permission(
    system_audio::SystemAudioSource& source) {
  return request_system_permission(source, *default_settings_launcher());
}

namespace macos {

PlatformCapabilities capabilities() {
  return PlatformCapabilities{"macos", true, "ScreenCaptureKit", true};
}

std::expected<void, std::string> open_screen_recording_settings(SettingsLauncher& launcher) {
  return launcher.open(kScreenRecordingSettingsAddress);
}

std::expected<void, std::string> open_screen_recording_settings() {
  return open_screen_recording_settings(*default_settings_launcher());
}

}  // namespace macos

namespace linux {

PlatformCapabilities capabilities() {
  return PlatformCapabilities{.platform = "linux",
                              .system_audio_supported = true,
                              .system_audio_label = "PulseAudio",
                              .application_filter_supported = true};
}

}  // namespace linux
}  // namespace sorvanel::platform
