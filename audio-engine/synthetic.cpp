#include "synthetic.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "util/log.hpp"

namespace sorvanel::audio_engine {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kToneHz = 440.0f;
constexpr std::string_view kLogTarget = "audio_engine::synthetic";

void sleep_pacer(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

std::vector<float> generate_sine_wave(std::uint32_t sample_rate, std::size_t count, float& phase,
                                      float frequency) {
  const float step = frequency * kTwoPi / static_cast<float>(sample_rate);
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::sin(phase) * 0.5f);
    phase += step;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
  return out;
}

std::chrono::milliseconds synthetic_frame_pause(std::size_t frame_size, std::uint32_t sample_rate) {
  const double ms =
      static_cast<double>(frame_size) / static_cast<double>(sample_rate) * 1000.0;  // inf when 0 Hz
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  if (!(ms > 0.0)) return std::chrono::milliseconds(0);  // negative or NaN (0 / 0)
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (ms >= 9223372036854775808.0) return std::chrono::milliseconds(kMax);
  return std::chrono::milliseconds(static_cast<Rep>(ms));
}

Bytes synthetic_to_s16le(std::span<const float> samples) {
  Bytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float v = samples[i] * 32767.0f;
    if (std::isnan(v)) v = 0.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

SyntheticCapture::SyntheticCapture(CaptureConfig config, Pacer pacer)
    : shared_(std::make_shared<Shared>()),
      config_(config),
      pacer_(std::make_shared<const Pacer>(pacer ? std::move(pacer) : Pacer(sleep_pacer))) {}

std::expected<void, AudioError> SyntheticCapture::start_capture(EventCallback callback) {
  std::lock_guard lock(shared_->status_mutex);
  if (shared_->capturing) return std::unexpected(AudioError::already_running());
  shared_->capturing = true;
  shared_->running.store(true);

  // The generator holds its own references to everything it touches, so the
  // source may be released while it still runs.
  auto shared = shared_;
  auto pacer = pacer_;
  auto on_event = std::make_shared<const EventCallback>(std::move(callback));
  const std::size_t frame_size = config_.frame_size;
  const std::uint32_t rate = config_.sample_rate;
  try {
    std::thread([shared, pacer, on_event, frame_size, rate] {
      const auto pause = synthetic_frame_pause(frame_size, rate);
      float phase = 0.0f;
      while (shared->running.load()) {
        const auto samples = generate_sine_wave(rate, frame_size, phase, kToneHz);
        if (*on_event) (*on_event)(AudioEvent::data(synthetic_to_s16le(samples), rate));
        (*pacer)(pause);
      }
      std::lock_guard done(shared->status_mutex);
      shared->capturing = false;
    }).detach();
  } catch (const std::system_error& e) {
    // A user command asked for this source: report the failure instead of
    // ending the process.
    shared_->running.store(false);
    shared_->capturing = false;
    return std::unexpected(AudioError::stream_error(e.what()));
  }
  util::log::info(kLogTarget, "SyntheticCapture: started (440Hz sine wave)");
  return {};
}

std::expected<void, AudioError> SyntheticCapture::stop_capture() {
  if (!shared_->running.exchange(false)) return std::unexpected(AudioError::not_running());
  util::log::info(kLogTarget, "SyntheticCapture: stopped");
  return {};
}

std::expected<bool, AudioError> SyntheticCapture::health_check() {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->capturing;
}

}  // namespace sorvanel::audio_engine
