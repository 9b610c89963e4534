/*
 * Keeps at most one capture stream in a mutex-guarded slot and turns start and stop calls into
 * filling and emptying it. Starting needs an empty slot, stopping a full one; otherwise the caller
 * gets an error. Source listing and permission queries bypass the slot and go straight to the ffi
 * layer.
 */
#include "system-audio/macos/mod.hpp"

#include "system-audio/macos/ffi.hpp"

namespace sorvanel::system_audio::macos {
namespace {

// Moving out of an optional leaves it engaged, so without the reset the slot would still look
// occupied and the next start would report already running.
std::optional<AudioStream> take(std::optional<AudioStream>& slot) {
  std::optional<AudioStream> taken;
  if (slot) {
    taken.emplace(std::move(*slot));
    slot.reset();  // a moved-from stream releases nothing
  }
  return taken;
}

}  // namespace

MacOSSystemAudio::MacOSSystemAudio(SystemAudioTimeouts timeouts)
    : timeouts_(timeouts), state_(std::make_shared<Guarded>()) {}

MacOSSystemAudio::~MacOSSystemAudio() {
  std::optional<AudioStream> stream;
  {
    std::lock_guard lock(state_->mutex);
    stream = take(state_->stream);
  }
  // Runs after the lock is released, so the wait for the stream to stop does not hold the mutex.
  if (stream) stream->stop(timeouts_.stop);
}

std::expected<std::vector<AudioSourceInfo>, SystemAudioError> MacOSSystemAudio::list_sources() {
  return ffi::list_running_applications(timeouts_.shareable_content);
}

std::expected<void, SystemAudioError> MacOSSystemAudio::start(
    std::optional<AudioSourceFilter> filter, SystemCaptureConfig config, CaptureCallback callback) {
  // Held through the whole start, so a concurrent second call waits and then finds the slot full.
  std::lock_guard lock(state_->mutex);
  if (state_->stream) return std::unexpected(SystemAudioError::already_running());
  auto stream = AudioStream::start(filter, config, std::move(callback), timeouts_);
  // The slot stays empty on failure, so start can be called again.
  if (!stream) return std::unexpected(stream.error());
  state_->stream.emplace(std::move(*stream));
  return {};
}

std::expected<void, SystemAudioError> MacOSSystemAudio::stop() {
  std::lock_guard lock(state_->mutex);
  if (!state_->stream) return std::unexpected(SystemAudioError::not_running());
  auto stream = take(state_->stream);
  stream->stop(timeouts_.stop);
  return {};
}

PermissionStatus MacOSSystemAudio::check_permission() {
  // A negative preflight does not tell a refusal from a question never asked, hence unknown rather
  // than denied.
  return ffi::preflight_screen_capture_access() ? PermissionStatus::kGranted
                                                : PermissionStatus::kUnknown;
}

bool MacOSSystemAudio::request_permission() { return ffi::request_screen_capture_access(); }

std::unique_ptr<MacOSSystemAudio> create_system_audio(SystemAudioTimeouts timeouts) {
  return std::make_unique<MacOSSystemAudio>(timeouts);
}

}  // namespace sorvanel::system_audio::macos
