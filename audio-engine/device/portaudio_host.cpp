/*
 * Captures audio through PortAudio's callback interface. A host finds the default device, the
 * device opens a stopped stream, and play starts it; all of them share one Session, so PortAudio
 * stays initialised until the last is destroyed. Samples and failures reach the caller through a
 * StreamContext, whose flags tell a requested stop from a lost device. Loss can be noticed by
 * on_finished or by poll, and those flags let only one of them report it.
 */
#include "device/portaudio_host.hpp"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#if SORVANEL_HAVE_JACK
#include <jack/jack.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "util/log.hpp"

namespace sorvanel::audio_engine::device {
namespace {

constexpr std::string_view kLogTarget = "audio_engine::portaudio";
// Buffers of about 10 ms at the device's rate (see the header for why).
constexpr std::uint32_t kBuffersPerSecond = 100;

// PortAudio's initialisation, device list and stream set-up share global
// state and are not safe to call from two threads at once.
std::mutex& portaudio_lock() {
  // Not recursive, so poll releases it before calling pause. pause and the stream's destructor
  // hold it while PortAudio waits for its callbacks, so on_input and on_finished must never take
  // it.
  static std::mutex m;
  return m;
}

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#if SORVANEL_HAVE_JACK
void quiet_jack(const char*) {}
#endif

void silence_backend_noise() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(quiet_alsa);
#if SORVANEL_HAVE_JACK
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
#endif
  });
}

// Called with portaudio_lock held: the host error record is global.
std::string error_text(PaError error) {
  // This code only says that the host API failed, so its own text is preferred; a null or empty
  // text falls through to PortAudio's general wording.
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
      return info->errorText;
    }
  }
  const char* text = Pa_GetErrorText(error);
  return text != nullptr ? text : "unknown PortAudio error";
}

// One initialisation of PortAudio, shared by a host and everything it opened;
// the last owner terminates it.
class Session {
 public:
  Session() {
    silence_backend_noise();
    std::lock_guard lock(portaudio_lock());
    status_ = Pa_Initialize();
    // The text is copied while the lock is still held, before another thread's failure can replace
    // it.
    if (status_ != paNoError) failure_ = error_text(status_);
  }
  ~Session() {
    // PortAudio counts successful initialisations, so a failed one must not be paired with a
    // terminate that would end another session.
    if (status_ != paNoError) return;
    std::lock_guard lock(portaudio_lock());
    Pa_Terminate();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return status_ == paNoError; }
  const std::string& failure() const { return failure_; }

 private:
  PaError status_ = paNotInitialized;
  std::string failure_;
};

// What PortAudio's threads reach through the stream's user data. It outlives
// every callback: it is freed only after Pa_CloseStream has returned.
struct StreamContext {
  DataCallback on_data;
  ErrorCallback on_error;
  std::uint16_t channels = 0;
  // True before play and from pause onwards, so an inactive stream is not mistaken for a lost
  // device.
  std::atomic<bool> stop_requested{false};
  // Shared by on_finished and poll: whichever sets it first reports the loss. It is never cleared,
  // so a stream reports at most one loss, even if played again.
  std::atomic<bool> lost_reported{false};
  std::atomic<bool> failure_reported{false};
  std::mutex error_mutex;  // error callbacks never overlap

  // on_error runs with error_mutex held, so it must not lead back into report on the same thread.
  void report(const StreamFailure& failure) {
    std::lock_guard lock(error_mutex);
    on_error(failure);
  }
};

int on_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  auto* context = static_cast<StreamContext*>(user);
  if (input == nullptr) return paContinue;
  try {
    // The span borrows PortAudio's buffer, so on_data must copy what it wants to keep. 480 frames
    // of 2 channels give 960 floats.
    const std::span<const float> samples(static_cast<const float*>(input),
                                         frames * context->channels);
    context->on_data(SampleBuffer(samples));
  } catch (...) {
    // Nothing may unwind into PortAudio's C code; the buffer is dropped.
  }
  return paContinue;
}

// Runs on PortAudio's thread when the stream becomes inactive, including after
// our own stop; only an unrequested end means the device went away.
void on_finished(void* user) {
  auto* context = static_cast<StreamContext*>(user);
  if (context->stop_requested.load()) return;
  if (context->lost_reported.exchange(true)) return;
  try {
    context->report(StreamFailure::device_not_available());
  } catch (...) {
  }
}

class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(std::shared_ptr<Session> session, PaStream* stream,
                  std::unique_ptr<StreamContext> context)
      : session_(std::move(session)), stream_(stream), context_(std::move(context)) {}

  ~PortAudioStream() override {
    // Set before closing, so that the end of the stream is not reported as a loss. The lock is
    // released at the end of this body, before session_ is destroyed; that matters because the
    // last Session takes the same lock.
    context_->stop_requested.store(true);
    std::lock_guard lock(portaudio_lock());
    Pa_CloseStream(stream_);  // aborts a running stream and waits for its callbacks
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(portaudio_lock());
    // Cleared before the start, because a device that fails at once may reach on_finished before
    // Pa_StartStream returns.
    context_->stop_requested.store(false);
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) {
      context_->stop_requested.store(true);
      return std::unexpected(error_text(error));
    }
    return {};
  }

  std::expected<void, std::string> pause() override {
    context_->stop_requested.store(true);
    std::lock_guard lock(portaudio_lock());
    const PaError error = Pa_StopStream(stream_);
    // Pausing an already stopped stream counts as success. After a real error stop_requested stays
    // set, so poll remains silent.
    if (error != paNoError && error != paStreamIsStopped) return std::unexpected(error_text(error));
    return {};
  }

  void poll() override {
    if (context_->stop_requested.load()) return;
    PaError active = 0;
    std::string text;
    {
      std::lock_guard lock(portaudio_lock());
      active = Pa_IsStreamActive(stream_);
      // Read under the same lock as the failed call; reporting waits until the lock is released,
      // so on_error does not run while holding it.
      if (active < 0) text = error_text(active);
    }
    if (active == 1) return;
    if (active == 0) {
      if (context_->lost_reported.exchange(true)) return;
      (void)pause();  // as a lost device does; a failure to pause changes nothing
      context_->report(StreamFailure::device_not_available());
      return;
    }
    // A negative result is an error code. It is reported once per stream, however often poll sees
    // it, and the stream is not paused.
    if (!context_->failure_reported.exchange(true)) {
      context_->report(StreamFailure::backend(std::move(text)));
    }
  }

 private:
  std::shared_ptr<Session> session_;
  PaStream* stream_;
  std::unique_ptr<StreamContext> context_;
};

class PortAudioDevice final : public InputDevice {
 public:
  // Copies what it needs from info, which belongs to PortAudio and is not kept.
  PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index, const PaDeviceInfo& info)
      : session_(std::move(session)),
        index_(index),
        name_(info.name != nullptr ? info.name : ""),
        max_input_channels_(info.maxInputChannels),
        default_rate_(info.defaultSampleRate),
        latency_(info.defaultLowInputLatency) {}

  std::string name() const override { return name_; }

  std::expected<StreamConfig, std::string> default_input_config() override {
    // Converting NaN, infinity or an out-of-range double to an integer is undefined, and a rate
    // such as 0.5 would truncate to 0.
    if (!std::isfinite(default_rate_) || default_rate_ < 1.0 ||
        default_rate_ > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
      return std::unexpected("device reports no usable default sample rate");
    }
    StreamConfig config;
    config.sample_rate = static_cast<std::uint32_t>(default_rate_);
    // A maximum of 32 gives 2, 1 stays 1, and a negative count becomes 0 instead of wrapping to a
    // large unsigned value.
    config.channels = static_cast<std::uint16_t>(std::clamp(max_input_channels_, 0, 2));
    config.format = SampleFormat::F32;
    return config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    // on_input reads every buffer as floats, so another format would be misinterpreted.
    if (config.format != SampleFormat::F32) {
      return std::unexpected("PortAudio input is opened as f32 only");
    }
    auto context = std::make_unique<StreamContext>();
    context->on_data = std::move(on_data);
    context->on_error = std::move(on_error);
    context->channels = config.channels;
    // A stopped stream counts as stopped on purpose until it is played.
    context->stop_requested.store(true);

    PaStreamParameters input{};
    input.device = index_;
    input.channelCount = config.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = latency_;
    input.hostApiSpecificStreamInfo = nullptr;

    std::lock_guard lock(portaudio_lock());
    PaStream* stream = nullptr;
    // 48000 gives 480 frames and 44100 gives 441. A rate below 100 divides to 0, which PortAudio
    // takes as "choose any size", hence the minimum of 1.
    const unsigned long frames_per_buffer = std::max(1u, config.sample_rate / kBuffersPerSecond);
    // PortAudio keeps the raw context pointer. Moving the unique_ptr later leaves the object at
    // the same address, so the pointer stays valid.
    PaError error = Pa_OpenStream(&stream, &input, nullptr, config.sample_rate, frames_per_buffer,
                                  paNoFlag, on_input, context.get());
    if (error != paNoError) return std::unexpected(error_text(error));
    // PortAudio accepts this callback only while the stream is stopped, so it is set before play
    // can be called.
    error = Pa_SetStreamFinishedCallback(stream, on_finished);
    if (error != paNoError) {
      // Taken before closing, which could overwrite the host error record.
      std::string text = error_text(error);
      Pa_CloseStream(stream);
      return std::unexpected(std::move(text));
    }
    return std::make_unique<PortAudioStream>(session_, stream, std::move(context));
  }

 private:
  std::shared_ptr<Session> session_;
  PaDeviceIndex index_;
  std::string name_;
  int max_input_channels_;
  double default_rate_;
  PaTime latency_;
};

class PortAudioHost final : public AudioHost {
 public:
  // A failed start still yields a host; its device lookup returns null and the reason appears only
  // in the log.
  PortAudioHost() : session_(std::make_shared<Session>()) {
    if (!session_->ok()) {
      util::log::warn(kLogTarget, "PortAudio did not start: " + session_->failure());
    }
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    if (!session_->ok()) return nullptr;
    std::lock_guard lock(portaudio_lock());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) return nullptr;
    // Sharing the session lets the device, and any stream it opens, outlive this host.
    return std::make_unique<PortAudioDevice>(session_, index, *info);
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<AudioHost> make_portaudio_host() { return std::make_unique<PortAudioHost>(); }

// PortAudio is initialised when the returned function is called, on the calling thread, not when
// the factory is obtained.
HostFactory portaudio_host_factory() {
  return [] { return make_portaudio_host(); };
}

}  // namespace sorvanel::audio_engine::device
