#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "device/host.hpp"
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

// The default microphone. One dedicated thread ("sorvanel-mic": Linux allows
// thread names of 15 bytes) opens, starts, holds and finally releases the
// input stream; samples arrive on the backend's real-time thread, are reduced
// to channel 0 as 16-bit PCM and handed to the event callback.
class DeviceCapture final : public AudioCapture {
 public:
  // How often the stream's thread asks the backend whether the stream is
  // still alive, for backends that do not say so by themselves.
  static constexpr std::chrono::milliseconds kDefaultPollInterval{200};

  // The default host is PortAudio.
  explicit DeviceCapture(CaptureConfig config, device::HostFactory hosts = {},
                         std::chrono::milliseconds poll_interval = kDefaultPollInterval);
  // Signals the worker to stop and waits for it.
  ~DeviceCapture() override;
  DeviceCapture(const DeviceCapture&) = delete;
  DeviceCapture& operator=(const DeviceCapture&) = delete;

  // Waits, without a time limit and holding the worker lock, until the
  // worker reports the device's rate or a failure.
  std::expected<void, AudioError> start_capture(EventCallback callback) override;
  std::expected<void, AudioError> stop_capture() override;
  // True while a worker is present, also after the device was lost.
  std::expected<bool, AudioError> health_check() override;
  // The configured rate until the first successful start, then the device's.
  std::uint32_t sample_rate() const override { return sample_rate_.load(); }
  const CaptureConfig& config() const override { return config_; }

 private:
  struct StopSignal;
  struct CaptureWorker {
    std::shared_ptr<StopSignal> stop;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> failed;  // the worker ended by an exception
  };

  CaptureConfig config_;
  device::HostFactory hosts_;
  std::chrono::milliseconds poll_interval_;
  std::mutex worker_mutex_;
  std::optional<CaptureWorker> worker_;  // guarded by worker_mutex_
  std::atomic<std::uint32_t> sample_rate_;
};

// Opens (without starting) the default input device's stream in its default
// configuration, delivering through `callback`; returns it with its rate.
std::expected<std::pair<std::unique_ptr<device::InputStream>, std::uint32_t>, AudioError>
create_default_input_stream(device::AudioHost& host,
                            const std::shared_ptr<const EventCallback>& callback);

// Builds the device's input stream for one sample type: buffers become
// Data events, stream failures become Error events with their text.
template <typename T>
std::expected<std::unique_ptr<device::InputStream>, AudioError> build_input_stream(
    device::InputDevice& input, const device::StreamConfig& config,
    const std::shared_ptr<const EventCallback>& callback);

}  // namespace sorvanel::audio_engine
