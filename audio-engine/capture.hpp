#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

namespace sorvanel::audio_engine {

// 16-bit signed little-endian mono PCM, as every capture source delivers it.
using Bytes = std::vector<std::uint8_t>;

struct CaptureConfig {
  std::size_t frame_size = 4096;      // samples per produced frame
  std::uint32_t sample_rate = 16000;  // hertz
  std::uint16_t channels = 1;

  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

// What a capture source hands to its event callback.
struct AudioEvent {
  struct Data {
    Bytes bytes;
    std::uint32_t sample_rate = 0;  // the rate at which the bytes were captured
    std::uint16_t channels = 1;     // always 1
  };
  // A failure of the source; its owner treats it as the end of that capture.
  struct Error {
    std::string message;
  };

  std::variant<Data, Error> value;

  static AudioEvent data(Bytes bytes, std::uint32_t sample_rate) {
    return AudioEvent{Data{std::move(bytes), sample_rate, 1}};
  }
  static AudioEvent error(std::string message) { return AudioEvent{Error{std::move(message)}}; }
};

// Called from capture threads, possibly from several at once; the event is
// handed over by value so that its bytes move on without a copy.
using EventCallback = std::function<void(AudioEvent)>;

// The contract every capture source implements. Callers own a source through
// this type.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  virtual std::expected<void, AudioError> start_capture(EventCallback callback) = 0;
  virtual std::expected<void, AudioError> stop_capture() = 0;
  virtual std::expected<bool, AudioError> health_check() = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual const CaptureConfig& config() const = 0;
};

// Keeps channel 0 of each complete interleaved frame (the other channels are
// dropped, not mixed; a trailing partial frame is ignored) and writes it as
// signed 16-bit little-endian. Unsigned samples are re-centred by 32768;
// floats are scaled by 32768, limited to [-32768, 32767] and truncated toward
// zero, with NaN giving 0. Zero channels give an empty result.
Bytes interleaved_to_mono_s16le(std::span<const std::int16_t> samples, std::uint16_t channels);
Bytes interleaved_to_mono_s16le(std::span<const std::uint16_t> samples, std::uint16_t channels);
Bytes interleaved_to_mono_s16le(std::span<const float> samples, std::uint16_t channels);

}  // namespace sorvanel::audio_engine
