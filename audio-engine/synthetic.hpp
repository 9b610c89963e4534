#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture.hpp"

namespace sorvanel::audio_engine {

// Waits for one frame's duration between frames. Injected by tests so that
// pacing never costs real time.
using Pacer = std::function<void(std::chrono::milliseconds)>;

// A device-free capture source: a 440 Hz sine of amplitude 0.5, delivered one
// frame at a time and paced in real time. Stopping only asks the generator to
// end; it finishes its current frame and pause first, and until then the
// source still reports itself capturing and refuses a new start.
class SyntheticCapture final : public AudioCapture {
 public:
  explicit SyntheticCapture(CaptureConfig config, Pacer pacer = {});
  // Does not stop the generator: it keeps what it needs alive by itself and
  // ends after the next stop_capture or, without one, with the process.
  ~SyntheticCapture() override = default;

  std::expected<void, AudioError> start_capture(EventCallback callback) override;
  std::expected<void, AudioError> stop_capture() override;
  std::expected<bool, AudioError> health_check() override;
  std::uint32_t sample_rate() const override { return config_.sample_rate; }
  const CaptureConfig& config() const override { return config_; }

 private:
  struct Shared {
    std::mutex status_mutex;
    bool capturing = false;  // guarded by status_mutex
    std::atomic<bool> running{false};
  };

  std::shared_ptr<Shared> shared_;
  CaptureConfig config_;
  std::shared_ptr<const Pacer> pacer_;
};

// count samples of sin(phase) * 0.5 in single precision; phase advances by
// frequency * 2pi / sample_rate per sample and wraps by 2pi when it passes it.
std::vector<float> generate_sine_wave(std::uint32_t sample_rate, std::size_t count, float& phase,
                                      float frequency);

// The pause after each frame: frame_size / sample_rate seconds in whole
// milliseconds, truncated, saturating at the longest representable wait.
std::chrono::milliseconds synthetic_frame_pause(std::size_t frame_size, std::uint32_t sample_rate);

// The tone's 16-bit encoding: scaled by 32767 (not the microphone's 32768),
// limited and truncated toward zero.
Bytes synthetic_to_s16le(std::span<const float> samples);

}  // namespace sorvanel::audio_engine
