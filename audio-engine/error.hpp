#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace sorvanel::audio_engine {

// The error of every capture operation. Its display text (to_string) is what
// callers put into application errors, so the wording is fixed.
class AudioError {
 public:
  enum class Kind { DeviceNotFound, StreamError, ConfigError, NotRunning, AlreadyRunning };

  static AudioError device_not_found(std::string detail) {
    return {Kind::DeviceNotFound, std::move(detail)};
  }
  static AudioError stream_error(std::string detail) {
    return {Kind::StreamError, std::move(detail)};
  }
  static AudioError config_error(std::string detail) {
    return {Kind::ConfigError, std::move(detail)};
  }
  static AudioError not_running() { return {Kind::NotRunning, {}}; }
  static AudioError already_running() { return {Kind::AlreadyRunning, {}}; }

  Kind kind() const { return kind_; }
  // The payload of DeviceNotFound, StreamError and ConfigError; empty otherwise.
  const std::string& detail() const { return detail_; }

  friend bool operator==(const AudioError&, const AudioError&) = default;

 private:
  AudioError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// "Device not found: {}", "Stream error: {}", "Configuration error: {}",
// "Capture not running", "Capture already running".
std::string to_string(const AudioError& error);

// The variant's name ("DeviceNotFound", ...), for diagnostics and test output.
std::string_view kind_name(AudioError::Kind kind);

// Prints the variant and the display text, so test failures read plainly.
std::ostream& operator<<(std::ostream& out, const AudioError& error);

}  // namespace sorvanel::audio_engine
