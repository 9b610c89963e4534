#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "system-audio/error.hpp"
#include "system-audio/macos/ffi.hpp"
#include "system-audio/types.hpp"

namespace sorvanel::system_audio::macos {

// How long the capture waits for the system's answers. The application uses
// the defaults; tests shorten them.
struct SystemAudioTimeouts {
  std::chrono::milliseconds shareable_content{5000};  // the content of a start, and a listing
  std::chrono::milliseconds start{5000};
  std::chrono::milliseconds stop{3000};
};

// One running capture: the stream and the output object that receives its
// sample buffers. Only one stream per process delivers audio: every stream's
// sample handler reads the same process-wide callback slot, which a start
// fills and a stop or failed start empties.
class AudioStream {
 public:
  // Fills the callback slot, then asks for the shareable content, builds the
  // filter and the configuration, creates the stream with its audio output on
  // a new serial queue "com.sorvanel.system-audio" and starts it. Every
  // failure empties the slot again. A stream that did not answer its start
  // in time is stopped and released, so that it cannot start delivering
  // later.
  static std::expected<AudioStream, SystemAudioError> start(
      const std::optional<AudioSourceFilter>& filter, const SystemCaptureConfig& config,
      CaptureCallback callback, const SystemAudioTimeouts& timeouts = {});

  AudioStream(AudioStream&&) noexcept = default;
  // Assigning over a stream releases it as the destructor does.
  AudioStream& operator=(AudioStream&& other) noexcept;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;
  // Without `stop`, only empties the callback slot.
  ~AudioStream();

  // Asks the stream to stop and waits at most `timeout` (the outcome is
  // ignored), releases the stream and the output, then empties the callback
  // slot. A callback that the sample handler is running at that moment stays
  // alive until it returns.
  void stop(std::chrono::milliseconds timeout);

 private:
  AudioStream(std::shared_ptr<ffi::Stream> stream, std::shared_ptr<ffi::StreamOutput> delegate)
      : stream_(std::move(stream)), delegate_(std::move(delegate)) {}

  std::shared_ptr<ffi::Stream> stream_;
  std::shared_ptr<ffi::StreamOutput> delegate_;
};

// The filter for `filter` over the first display of `content`: the whole
// display, or only the matching applications.
std::expected<std::shared_ptr<ffi::ContentFilter>, SystemAudioError> build_content_filter(
    const ffi::ShareableContent& content, const std::optional<AudioSourceFilter>& filter);

// Only the content's applications whose bundle identifier equals (byte for
// byte) one of `wanted`, in the content's order; none gives SourceNotFound
// with the wanted identifiers joined by ", ".
std::expected<std::shared_ptr<ffi::ContentFilter>, SystemAudioError> build_app_filter(
    const ffi::ShareableContent& content, const std::shared_ptr<const ffi::Display>& display,
    const std::vector<std::string>& wanted);

// Audio on, this process's own sound left out, the requested rate and
// channels, and the smallest picture.
std::expected<std::shared_ptr<ffi::StreamConfiguration>, SystemAudioError> build_stream_config(
    const SystemCaptureConfig& config);

// Converts the bytes of one buffer to 16-bit little-endian mono:
// - float linear PCM: the first channel (mono or non-interleaved data) or the
//   average of each interleaved frame (a trailing partial frame is averaged
//   over the full channel count), limited to [-1, 1], scaled by 32768 below
//   zero and 32767 above, truncated toward zero; NaN gives 0; trailing bytes
//   short of a float are ignored;
// - 16-bit integer linear PCM: the bytes unchanged;
// - anything else: nothing (the format is not supported).
std::optional<Bytes> convert_audio_buffer(const ffi::StreamBasicDescription& format,
                                          std::span<const std::uint8_t> bytes);

// "Unsupported audio format: id=0x{} flags=0x{} bits={}".
std::string unsupported_format_message(const ffi::StreamBasicDescription& format);

// The sample handler: runs on the stream's queue for every sample buffer and
// hands the converted audio to the callback in the slot.
void delegate_did_output(const ffi::SampleBuffer* buffer, ffi::OutputType type);

// Whether the process-wide callback slot holds a callback.
bool callback_slot_occupied();

}  // namespace sorvanel::system_audio::macos
