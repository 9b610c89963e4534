#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace sorvanel::system_audio {

// The error of every system-audio operation. Its display text (to_string)
// becomes the message of the controller's application errors, so the wording
// is fixed.
class SystemAudioError {
 public:
  enum class Kind {
    PermissionDenied,
    AlreadyRunning,
    NotRunning,
    NoAudioSources,
    SourceNotFound,
    PlatformError,
    ConfigurationError,
  };

  static SystemAudioError permission_denied(std::string detail) {
    return {Kind::PermissionDenied, std::move(detail)};
  }
  static SystemAudioError already_running() { return {Kind::AlreadyRunning, {}}; }
  static SystemAudioError not_running() { return {Kind::NotRunning, {}}; }
  static SystemAudioError no_audio_sources() { return {Kind::NoAudioSources, {}}; }
  static SystemAudioError source_not_found(std::string detail) {
    return {Kind::SourceNotFound, std::move(detail)};
  }
  static SystemAudioError platform_error(std::string detail) {
    return {Kind::PlatformError, std::move(detail)};
  }
  static SystemAudioError configuration_error(std::string detail) {
    return {Kind::ConfigurationError, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  // The payload of the variants that carry one; empty otherwise.
  const std::string& detail() const { return detail_; }

  friend bool operator==(const SystemAudioError&, const SystemAudioError&) = default;

 private:
  SystemAudioError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// "Permission denied: {}", "Capture already running", "Capture not running",
// "No audio sources available", "Source not found: {}", "Platform error: {}",
// "Configuration error: {}".
std::string to_string(const SystemAudioError& error);

// The variant's name ("PlatformError", ...), for diagnostics and test output.
std::string_view kind_name(SystemAudioError::Kind kind);

std::ostream& operator<<(std::ostream& out, const SystemAudioError& error);

}  // namespace sorvanel::system_audio
