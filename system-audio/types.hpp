#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "system-audio/error.hpp"

namespace sorvanel::system_audio {

// 16-bit signed little-endian mono PCM.
using Bytes = std::vector<std::uint8_t>;

// What the caller asks the capture for. bits_per_sample is carried for the
// caller's sake; the capture always delivers 16-bit samples.
struct SystemCaptureConfig {
  std::uint32_t sample_rate = 16000;  // hertz
  std::uint16_t channels = 1;
  std::uint16_t bits_per_sample = 16;

  friend bool operator==(const SystemCaptureConfig&, const SystemCaptureConfig&) = default;
};

// Whose sound to capture. No filter at all means the whole display.
struct AudioSourceFilter {
  // Everything audible on the first display.
  struct WholeDisplay {
    friend bool operator==(const WholeDisplay&, const WholeDisplay&) = default;
  };
  // The running applications with this bundle identifier.
  struct Application {
    std::string bundle_id;
    friend bool operator==(const Application&, const Application&) = default;
  };
  // The running applications whose bundle identifier is in the list.
  struct ApplicationList {
    std::vector<std::string> bundle_ids;
    friend bool operator==(const ApplicationList&, const ApplicationList&) = default;
  };

  std::variant<WholeDisplay, Application, ApplicationList> value;

  static AudioSourceFilter whole_display() { return {WholeDisplay{}}; }
  static AudioSourceFilter application(std::string bundle_id) {
    return {Application{std::move(bundle_id)}};
  }
  static AudioSourceFilter application_list(std::vector<std::string> bundle_ids) {
    return {ApplicationList{std::move(bundle_ids)}};
  }

  friend bool operator==(const AudioSourceFilter&, const AudioSourceFilter&) = default;
};

// One application whose sound can be captured.
struct AudioSourceInfo {
  std::string id;                        // the bundle identifier
  std::string name;                      // the application's name
  std::optional<std::string> bundle_id;  // the bundle identifier again, where there is one

  friend bool operator==(const AudioSourceInfo&, const AudioSourceInfo&) = default;
};

// What the capture hands to its event callback.
struct CaptureEvent {
  struct Data {
    Bytes bytes;  // 16-bit signed little-endian mono samples
  };
  // The stream stopped by itself.
  struct Ended {
    std::string message;
  };
  // The stream failed.
  struct Error {
    std::string message;
  };

  std::variant<Data, Ended, Error> value;

  static CaptureEvent data(Bytes bytes) { return {Data{std::move(bytes)}}; }
  static CaptureEvent ended(std::string message) { return {Ended{std::move(message)}}; }
  static CaptureEvent error(std::string message) { return {Error{std::move(message)}}; }
};

// Called from the capture's own thread; must be callable from any thread.
// The event is handed over by value so its bytes move on without a copy.
using CaptureCallback = std::function<void(CaptureEvent)>;

enum class PermissionStatus { kGranted, kDenied, kUnknown };

// "granted", "denied", "unknown".
std::string_view to_string(PermissionStatus status) noexcept;

// The platform-neutral contract of a system-audio source. Its operations
// block the calling thread while the platform answers (bounded waits).
class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;

  virtual std::expected<std::vector<AudioSourceInfo>, SystemAudioError> list_sources() = 0;
  virtual std::expected<void, SystemAudioError> start(std::optional<AudioSourceFilter> filter,
                                                      SystemCaptureConfig config,
                                                      CaptureCallback callback) = 0;
  virtual std::expected<void, SystemAudioError> stop() = 0;
  // A preflight that asks nothing of the user.
  virtual PermissionStatus check_permission() = 0;
  // Asks the system for access; true when it is granted.
  virtual bool request_permission() = 0;
};

}  // namespace sorvanel::system_audio
