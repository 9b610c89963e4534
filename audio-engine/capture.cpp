#include "capture.hpp"

#include "device/portaudio_host.hpp"
#include "util/log.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <string_view>
#include <system_error>

namespace sorvanel::audio_engine {

namespace {

constexpr std::string_view kLogTarget = "audio_engine::capture";
// Linux limits a thread name to 15 bytes.
constexpr const char* kWorkerThreadName = "sorvanel-mic";

using ReadyMessage = std::expected<std::uint32_t, AudioError>;

// The one-slot hand-over from the worker to the starting caller: the
// device's rate or the failure, or "closed" when the worker ended without
// sending either.
class ReadyChannel {
 public:
  void send(ReadyMessage message) {
    std::lock_guard lock(mutex_);
    if (message_ || closed_) return;
    message_ = std::move(message);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  std::optional<ReadyMessage> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return message_.has_value() || closed_; });
    return std::move(message_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ReadyMessage> message_;
  bool closed_ = false;
};

// The worker's end of the ready channel: whatever way the worker ends, the
// channel is closed behind it so the starting caller never waits forever.
class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ReadyChannel> channel) : channel_(std::move(channel)) {}
  ReadySender(ReadySender&&) = default;
  ReadySender& operator=(ReadySender&&) = delete;
  ~ReadySender() {
    if (channel_) channel_->close();
  }
  void send(ReadyMessage message) {
    channel_->send(std::move(message));
    sent_ = true;
  }
  bool sent() const { return sent_; }

 private:
  std::shared_ptr<ReadyChannel> channel_;
  bool sent_ = false;
};

template <typename T>
constexpr device::SampleFormat format_of();
template <>
constexpr device::SampleFormat format_of<std::int16_t>() {
  return device::SampleFormat::I16;
}
template <>
constexpr device::SampleFormat format_of<std::uint16_t>() {
  return device::SampleFormat::U16;
}
template <>
constexpr device::SampleFormat format_of<float>() {
  return device::SampleFormat::F32;
}

}  // namespace

struct DeviceCapture::StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;

  void send() {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  // Blocks until stop is sent, running `tick` every `interval` meanwhile.
  template <typename Tick>
  void wait(std::chrono::milliseconds interval, Tick&& tick) {
    std::unique_lock lock(mutex);
    while (!stop) {
      if (cv.wait_for(lock, interval, [&] { return stop; })) break;
      lock.unlock();
      tick();
      lock.lock();
    }
  }
};

template <typename T>
std::expected<std::unique_ptr<device::InputStream>, AudioError> build_input_stream(
    device::InputDevice& input, const device::StreamConfig& config,
    const std::shared_ptr<const EventCallback>& callback) {
  device::StreamConfig wanted = config;
  wanted.format = format_of<T>();
  const std::uint16_t channels = config.channels;
  const std::uint32_t rate = config.sample_rate;
  auto on_data = [callback, channels, rate](const device::SampleBuffer& buffer) {
    const auto* samples = std::get_if<std::span<const T>>(&buffer);
    if (samples == nullptr) return;
    Bytes bytes = interleaved_to_mono_s16le(*samples, channels);
    if (!bytes.empty()) (*callback)(AudioEvent::data(std::move(bytes), rate));
  };
  auto on_error = [callback](const device::StreamFailure& failure) {
    (*callback)(AudioEvent::error(device::to_string(failure)));
  };
  auto stream = input.build_input_stream(wanted, std::move(on_data), std::move(on_error));
  if (!stream) return std::unexpected(AudioError::stream_error(std::move(stream.error())));
  return std::move(*stream);
}

template std::expected<std::unique_ptr<device::InputStream>, AudioError>
build_input_stream<std::int16_t>(device::InputDevice&, const device::StreamConfig&,
                                 const std::shared_ptr<const EventCallback>&);
template std::expected<std::unique_ptr<device::InputStream>, AudioError>
build_input_stream<std::uint16_t>(device::InputDevice&, const device::StreamConfig&,
                                  const std::shared_ptr<const EventCallback>&);
template std::expected<std::unique_ptr<device::InputStream>, AudioError> build_input_stream<float>(
    device::InputDevice&, const device::StreamConfig&, const std::shared_ptr<const EventCallback>&);

std::expected<std::pair<std::unique_ptr<device::InputStream>, std::uint32_t>, AudioError>
create_default_input_stream(device::AudioHost& host,
                            const std::shared_ptr<const EventCallback>& callback) {
  auto input = host.default_input_device();
  if (!input) return std::unexpected(AudioError::device_not_found("default input device"));
  auto config = input->default_input_config();
  if (!config) return std::unexpected(AudioError::config_error(std::move(config.error())));

  util::log::info(kLogTarget, "DeviceCapture: opening input at " +
                                  std::to_string(config->sample_rate) + "Hz with " +
                                  std::to_string(config->channels) + " channel(s)");

  using device::SampleFormat;
  const SampleFormat format = config->format;
  if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32) {
    return std::unexpected(AudioError::config_error("unsupported input sample format: " +
                                                    std::string(device::short_name(format))));
  }
  if (config->channels == 0) {
    return std::unexpected(AudioError::config_error("input device reported zero channels"));
  }

  std::expected<std::unique_ptr<device::InputStream>, AudioError> stream;
  switch (format) {
    case SampleFormat::I16:
      stream = build_input_stream<std::int16_t>(*input, *config, callback);
      break;
    case SampleFormat::U16:
      stream = build_input_stream<std::uint16_t>(*input, *config, callback);
      break;
    default:
      stream = build_input_stream<float>(*input, *config, callback);
      break;
  }
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::pair{std::move(*stream), config->sample_rate};
}

DeviceCapture::DeviceCapture(CaptureConfig config, device::HostFactory hosts,
                             std::chrono::milliseconds poll_interval)
    : config_(config),
      hosts_(hosts ? std::move(hosts) : device::portaudio_host_factory()),
      poll_interval_(poll_interval),
      sample_rate_(config.sample_rate) {}

DeviceCapture::~DeviceCapture() {
  std::optional<CaptureWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker.swap(worker_);
  }
  if (worker) {
    worker->stop->send();
    worker->thread.join();
  }
}

std::expected<void, AudioError> DeviceCapture::start_capture(EventCallback callback) {
  std::lock_guard lock(worker_mutex_);
  if (worker_) return std::unexpected(AudioError::already_running());

  auto on_event = std::make_shared<const EventCallback>(std::move(callback));
  auto ready = std::make_shared<ReadyChannel>();
  auto stop = std::make_shared<StopSignal>();
  auto failed = std::make_shared<std::atomic<bool>>(false);

  std::thread thread;
  try {
    thread = std::thread([sender = ReadySender(ready), stop, failed, on_event, hosts = hosts_,
                          poll = poll_interval_]() mutable {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      // Every exception ends here: one before the ready report closes the
      // channel (the start then fails), one after it is kept for stop to
      // report. Locals unwind in reverse order, so the stream is released
      // before its host.
      try {
        std::unique_ptr<device::AudioHost> host = hosts();
        if (!host) {
          sender.send(std::unexpected(AudioError::device_not_found("default input device")));
          return;
        }
        auto opened = create_default_input_stream(*host, on_event);
        if (!opened) {
          sender.send(std::unexpected(std::move(opened.error())));
          return;
        }
        auto [stream, rate] = std::move(*opened);
        if (auto played = stream->play(); !played) {
          sender.send(std::unexpected(AudioError::stream_error(std::move(played.error()))));
          return;
        }
        sender.send(rate);
        stop->wait(poll, [&] { stream->poll(); });
      } catch (...) {
        if (sender.sent()) failed->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::stream_error(e.what()));
  }

  std::optional<ReadyMessage> message = ready->receive();
  if (!message) {
    thread.join();
    return std::unexpected(AudioError::stream_error(
        "microphone startup worker exited: receiving on a closed channel"));
  }
  if (!*message) {
    thread.join();
    return std::unexpected(std::move(message->error()));
  }
  sample_rate_.store(**message);
  worker_.emplace(CaptureWorker{std::move(stop), std::move(thread), std::move(failed)});
  util::log::info(kLogTarget, "DeviceCapture: started at " + std::to_string(**message) + "Hz");
  return {};
}

std::expected<void, AudioError> DeviceCapture::stop_capture() {
  std::optional<CaptureWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker.swap(worker_);
  }
  if (!worker) return std::unexpected(AudioError::not_running());
  worker->stop->send();
  worker->thread.join();
  if (worker->failed->load()) {
    return std::unexpected(AudioError::stream_error("microphone worker panicked"));
  }
  util::log::info(kLogTarget, "DeviceCapture: stopped");
  return {};
}

std::expected<bool, AudioError> DeviceCapture::health_check() {
  std::lock_guard lock(worker_mutex_);
  return worker_.has_value();
}

}  // namespace sorvanel::audio_engine
