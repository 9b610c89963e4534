#include "device/fake_host.hpp"

#include <pthread.h>

#include <stdexcept>
#include <variant>

namespace sorvanel::audio_engine::device {
namespace {

bool matches(const SampleBuffer& buffer, SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return std::holds_alternative<std::span<const std::int16_t>>(buffer);
    case SampleFormat::U16:
      return std::holds_alternative<std::span<const std::uint16_t>>(buffer);
    case SampleFormat::F32:
      return std::holds_alternative<std::span<const float>>(buffer);
    default:
      return false;
  }
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

class FakeAudioSystem::Stream final : public InputStream {
 public:
  Stream(std::shared_ptr<FakeAudioSystem> system, StreamConfig config, DataCallback on_data,
         ErrorCallback on_error)
      : system_(std::move(system)),
        config_(config),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~Stream() override {
    std::lock_guard lock(system_->mutex_);
    if (system_->stream_ == this) system_->stream_ = nullptr;
    ++system_->released_;
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(system_->mutex_);
    if (play_error_) return std::unexpected(*play_error_);
    playing_ = true;
    return {};
  }

  std::expected<void, std::string> pause() override {
    std::lock_guard lock(system_->mutex_);
    playing_ = false;
    return {};
  }

  void poll() override {
    std::lock_guard lock(system_->mutex_);
    ++system_->polls_;
    if (system_->throw_on_poll_) {
      system_->throw_on_poll_ = false;
      throw std::runtime_error("scripted failure while holding the stream");
    }
  }

 private:
  friend class FakeAudioSystem;
  std::shared_ptr<FakeAudioSystem> system_;
  StreamConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::optional<std::string> play_error_;
  bool playing_ = false;  // guarded by the system's mutex
};

class FakeAudioSystem::Device final : public InputDevice {
 public:
  Device(std::shared_ptr<FakeAudioSystem> system, FakeDevice spec)
      : system_(std::move(system)), spec_(std::move(spec)) {}

  std::string name() const override { return spec_.name; }

  std::expected<StreamConfig, std::string> default_input_config() override { return spec_.config; }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    if (spec_.throw_on_build) throw std::runtime_error("scripted failure while building");
    if (spec_.build_error) return std::unexpected(*spec_.build_error);
    auto stream =
        std::make_unique<Stream>(system_, config, std::move(on_data), std::move(on_error));
    stream->play_error_ = spec_.play_error;
    std::lock_guard lock(system_->mutex_);
    system_->stream_ = stream.get();
    ++system_->built_;
    system_->last_config_ = config;
    system_->builder_thread_ = current_thread_name();
    return stream;
  }

 private:
  std::shared_ptr<FakeAudioSystem> system_;
  FakeDevice spec_;
};

class FakeAudioSystem::Host final : public AudioHost {
 public:
  explicit Host(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    std::optional<FakeDevice> spec;
    {
      std::lock_guard lock(system_->mutex_);
      spec = system_->device_;
    }
    if (!spec) return nullptr;
    return std::make_unique<Device>(system_, std::move(*spec));
  }

 private:
  std::shared_ptr<FakeAudioSystem> system_;
};

std::shared_ptr<FakeAudioSystem> FakeAudioSystem::create(std::optional<FakeDevice> device) {
  std::shared_ptr<FakeAudioSystem> system(new FakeAudioSystem());
  system->device_ = std::move(device);
  return system;
}

HostFactory FakeAudioSystem::host_factory() {
  return [self = shared_from_this()]() -> std::unique_ptr<AudioHost> {
    {
      std::lock_guard lock(self->mutex_);
      ++self->hosts_;
    }
    return std::make_unique<Host>(self);
  };
}

void FakeAudioSystem::set_default_device(std::optional<FakeDevice> device) {
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
}

void FakeAudioSystem::throw_on_next_poll() {
  std::lock_guard lock(mutex_);
  throw_on_poll_ = true;
}

// The callbacks run with the system's lock held, like a backend that never
// calls back after a stream is released: the release waits for them.
bool FakeAudioSystem::deliver(const SampleBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr || !stream_->playing_ || !matches(buffer, stream_->config_.format)) {
    return false;
  }
  stream_->on_data_(buffer);
  return true;
}

bool FakeAudioSystem::disconnect() {
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr) return false;
  stream_->playing_ = false;
  stream_->on_error_(StreamFailure::device_not_available());
  return true;
}

bool FakeAudioSystem::fail(std::string text) {
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr) return false;
  stream_->on_error_(StreamFailure::backend(std::move(text)));
  return true;
}

bool FakeAudioSystem::stream_open() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

bool FakeAudioSystem::stream_playing() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr && stream_->playing_;
}

std::size_t FakeAudioSystem::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::size_t FakeAudioSystem::streams_released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::size_t FakeAudioSystem::hosts_made() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

std::size_t FakeAudioSystem::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::optional<StreamConfig> FakeAudioSystem::last_stream_config() const {
  std::lock_guard lock(mutex_);
  return last_config_;
}

std::string FakeAudioSystem::builder_thread_name() const {
  std::lock_guard lock(mutex_);
  return builder_thread_;
}

}  // namespace sorvanel::audio_engine::device
