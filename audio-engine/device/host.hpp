#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The audio-device access layer the microphone engine is written against:
// the default input device, its default configuration and an input stream
// with data and error callbacks. PortAudio implements it for the application;
// FakeAudioSystem scripts it for tests.
namespace sorvanel::audio_engine::device {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i8", "i16", ..., "f64".
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One delivered buffer of interleaved samples, in the stream's format.
using SampleBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                  std::span<const float>>;

// Runs on the backend's real-time thread for every buffer.
using DataCallback = std::function<void(const SampleBuffer&)>;

// A failure of a running stream.
struct StreamFailure {
  enum class Kind { DeviceNotAvailable, BackendSpecific };
  Kind kind = Kind::BackendSpecific;
  std::string detail;  // the backend's text, for BackendSpecific

  static StreamFailure device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
  static StreamFailure backend(std::string text) {
    return {Kind::BackendSpecific, std::move(text)};
  }
};

// "The requested device is no longer available. For example, it has been
// unplugged." or "A backend-specific error has occurred: {}".
std::string to_string(const StreamFailure& failure);

// May run on any backend thread; the backend never runs two at once.
using ErrorCallback = std::function<void(const StreamFailure&)>;

// An open input stream. Destroying it stops capture and releases the device;
// no callback runs after the destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
  // Called now and then by the thread that holds the stream, so that a
  // backend which does not report a lost device by itself can notice it.
  virtual void poll() {}
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::string name() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() = 0;
  // The stream uses the given rate, channel count and format; the buffer
  // size is the backend's choice.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when the system has no default input device.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// Makes a host on the thread that will own the stream; each capture start
// makes its own, so it sees the default device of that moment.
using HostFactory = std::function<std::unique_ptr<AudioHost>()>;

}  // namespace sorvanel::audio_engine::device
