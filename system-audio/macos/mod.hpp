#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "system-audio/error.hpp"
#include "system-audio/macos/stream.hpp"
#include "system-audio/types.hpp"

namespace sorvanel::system_audio::macos {

// The system-audio source of this platform: one capture at a time, listing
// of capturable applications and the Screen Recording permission. Its
// operations block the calling thread within the limits of its timeouts; the
// lock is held for the whole of a start and of a stop.
class MacOSSystemAudio final : public SystemAudioSource {
 public:
  explicit MacOSSystemAudio(SystemAudioTimeouts timeouts = {});
  // Stops a capture still running.
  ~MacOSSystemAudio() override;
  MacOSSystemAudio(const MacOSSystemAudio&) = delete;
  MacOSSystemAudio& operator=(const MacOSSystemAudio&) = delete;

  std::expected<std::vector<AudioSourceInfo>, SystemAudioError> list_sources() override;
  // AlreadyRunning while this source captures (the running capture and its
  // callback stay as they are).
  std::expected<void, SystemAudioError> start(std::optional<AudioSourceFilter> filter,
                                              SystemCaptureConfig config,
                                              CaptureCallback callback) override;
  // NotRunning while idle.
  std::expected<void, SystemAudioError> stop() override;
  // Granted or unknown; never denied, since the preflight cannot tell a
  // refusal from a question not yet asked.
  PermissionStatus check_permission() override;
  bool request_permission() override;

 private:
  struct Guarded {
    std::mutex mutex;
    std::optional<AudioStream> stream;  // present while capturing
  };

  SystemAudioTimeouts timeouts_;
  std::shared_ptr<Guarded> state_;
};

// A new source with no capture.
std::unique_ptr<MacOSSystemAudio> create_system_audio(SystemAudioTimeouts timeouts = {});

}  // namespace sorvanel::system_audio::macos
