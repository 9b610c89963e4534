/*
 * Turns a capture request into a running ScreenCaptureKit stream and its sample buffers into
 * 16-bit little-endian PCM for a callback. AudioStream::start puts the callback in a process-wide
 * slot, fetches the shareable content, builds filter and configuration, and waits for the stream
 * to start; a failure at any of these steps empties the slot. From then on the stream's queue
 * calls delegate_did_output, which loads the callback, converts the buffer and passes the bytes
 * on. Stopping waits for the system's answer up to a limit, then releases the stream and empties
 * the slot.
 */
#include "system-audio/macos/stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "util/log.hpp"

namespace sorvanel::system_audio::macos {
namespace {

constexpr std::string_view kLogTarget = "system_audio::macos";

// The callback of the one capturing stream of the process. Readers copy the
// reference out under a lock held only for that copy, so a stop that drops
// the slot's reference while the handler runs the callback does not destroy
// it under the handler. (libstdc++'s atomic shared_ptr guards itself with a
// spin bit the thread sanitizer cannot see, hence the plain mutex.)
class CallbackSlot {
 public:
  std::shared_ptr<const CaptureCallback> load() const {
    std::lock_guard lock(mutex_);
    return callback_;
  }
  void store(std::shared_ptr<const CaptureCallback> callback) {
    {
      std::lock_guard lock(mutex_);
      // Destroying a callback also destroys whatever it captured, and that code might come back to
      // the slot. Under the lock this would try to take a non-recursive mutex twice.
      callback_.swap(callback);
    }
    // The replaced callback is released after the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CaptureCallback> callback_;
};

// Shared by all sources of the process: whichever start ran last owns the contents, and an
// emptying affects whoever is there at that moment.
CallbackSlot g_callback;

void fill_slot(CaptureCallback callback) {
  g_callback.store(std::make_shared<const CaptureCallback>(std::move(callback)));
}

void empty_slot() { g_callback.store(nullptr); }

// Receives the stream's sample buffers on its queue.
class AudioDelegate final : public ffi::StreamOutput {
 public:
  void did_output_sample_buffer(ffi::Stream& /*stream*/, const ffi::SampleBuffer* buffer,
                                ffi::OutputType type) override {
    delegate_did_output(buffer, type);
  }
};

// Maps -1..1 onto the full 16-bit range. Negative values scale by 32768 and the others by 32767,
// because the range is -32768..32767 and 1.0 times 32768 would not fit. For example 0.5 gives
// 16383.5, cut to 16383 and written as ff 3f.
void append_sample(Bytes& out, float x) {
  std::int16_t value = 0;
  // NaN passes through clamp unchanged and converting it to an integer is undefined, so it becomes
  // silence.
  if (!std::isnan(x)) {
    x = std::clamp(x, -1.0f, 1.0f);
    x *= x < 0.0f ? 32768.0f : 32767.0f;
    x = std::clamp(x, -32768.0f, 32767.0f);
    value = static_cast<std::int16_t>(x);  // truncates toward zero
  }
  // Going through the unsigned type makes the bit pattern explicit: -2 becomes 0xfffe and is
  // written low byte first, fe ff.
  const auto bits = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits & 0xff));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Copies the bytes because nothing guarantees that the buffer is aligned for a float. The caller
// keeps index below the number of whole floats in the span.
float read_float(std::span<const std::uint8_t> bytes, std::size_t index) {
  float value;
  std::memcpy(&value, bytes.data() + index * sizeof(float), sizeof(float));
  return value;  // the platforms this runs on are little-endian
}

}  // namespace

// Gives mono samples for float input and an unchanged copy for 16-bit integers. No value means
// that the format is unsupported, while an empty result means that the format is fine but holds no
// whole sample.
std::optional<Bytes> convert_audio_buffer(const ffi::StreamBasicDescription& format,
                                          std::span<const std::uint8_t> bytes) {
  if (format.format_id != ffi::kAudioFormatLinearPcm) return std::nullopt;
  if ((format.format_flags & ffi::kAudioFormatFlagIsFloat) != 0) {
    // Bytes after the last whole float are ignored; 3 bytes give n = 0 and so an empty result.
    const std::size_t n = bytes.size() / sizeof(float);
    const std::uint32_t channels = format.channels_per_frame;
    Bytes out;
    if (channels < 2 || (format.format_flags & ffi::kAudioFormatFlagIsNonInterleaved) != 0) {
      // Mono, or the first channel's plane of non-interleaved data.
      const std::size_t count = n / std::max<std::uint32_t>(channels, 1);
      out.reserve(count * 2);
      for (std::size_t i = 0; i < count; ++i) append_sample(out, read_float(bytes, i));
      return out;
    }
    // Rounds up so that an incomplete last frame still yields a sample: 5 floats in 2 channels
    // give (5 + 1) / 2 = 3 frames, and the bound on last keeps the third from reading past the
    // end.
    const std::size_t count = (n + channels - 1) / channels;
    out.reserve(count * 2);
    for (std::size_t frame = 0; frame < count; ++frame) {
      const std::size_t first = frame * channels;
      const std::size_t last = std::min<std::size_t>(first + channels, n);
      float sum = 0.0f;
      for (std::size_t i = first; i < last; ++i) sum += read_float(bytes, i);
      // Divides by the full channel count even for an incomplete frame, as if the absent channels
      // were silent.
      append_sample(out, sum / static_cast<float>(channels));
    }
    return out;
  }
  if (format.bits_per_channel == 16) return Bytes(bytes.begin(), bytes.end());
  return std::nullopt;
}

std::string unsupported_format_message(const ffi::StreamBasicDescription& format) {
  std::ostringstream text;
  // The switch back to decimal matters, since hex stays set on the stream: 24 bits would otherwise
  // be printed as 18.
  text << "Unsupported audio format: id=0x" << std::hex << format.format_id << " flags=0x"
       << format.format_flags << std::dec << " bits=" << format.bits_per_channel;
  return text.str();
}

// Runs on the stream's queue, possibly at the same time as a stop. The local reference keeps the
// callback alive until the call returns, and no lock is held meanwhile, so a slow callback does
// not block a change of the slot.
void delegate_did_output(const ffi::SampleBuffer* buffer, ffi::OutputType type) {
  if (type != ffi::OutputType::kAudio || buffer == nullptr) return;
  const auto callback = g_callback.load();
  // Checked before conversion, so buffers that arrive after the slot was emptied cost almost
  // nothing.
  if (!callback) return;
  const ffi::BlockBuffer* data = ffi::get_data_buffer(*buffer);
  const ffi::FormatDescription* format = ffi::get_format_description(*buffer);
  if (data == nullptr || format == nullptr) return;
  const ffi::StreamBasicDescription* description = ffi::get_stream_basic_description(*format);
  if (description == nullptr) return;
  const auto pointer = data->data_pointer(0);
  if (pointer.status != 0 || pointer.data == nullptr || pointer.total_length == 0) return;
  auto converted = convert_audio_buffer(*description, {pointer.data, pointer.total_length});
  if (!converted) {
    util::log::warn(kLogTarget, unsupported_format_message(*description));
    return;
  }
  if (converted->empty()) return;
  (*callback)(CaptureEvent::data(std::move(*converted)));
}

// Only a snapshot: another thread may fill or empty the slot right after the answer.
bool callback_slot_occupied() { return g_callback.load() != nullptr; }

std::expected<std::shared_ptr<ffi::ContentFilter>, SystemAudioError> build_app_filter(
    const ffi::ShareableContent& content, const std::shared_ptr<const ffi::Display>& display,
    const std::vector<std::string>& wanted) {
  // A missing list is a different error from a list without a match: the first reports no audio
  // sources, the second names the identifiers that were looked for.
  if (!content.applications) return std::unexpected(SystemAudioError::no_audio_sources());
  std::vector<std::shared_ptr<const ffi::RunningApplication>> matched;
  for (const auto& app : *content.applications) {
    if (!app) continue;
    if (std::find(wanted.begin(), wanted.end(), app->bundle_identifier) != wanted.end()) {
      matched.push_back(app);
    }
  }
  // One match is enough. Wanted identifiers that are not present are reported only if none of the
  // others matched either.
  if (matched.empty()) {
    std::string joined;
    for (const auto& id : wanted) {
      if (!joined.empty()) joined += ", ";
      joined += id;
    }
    return std::unexpected(SystemAudioError::source_not_found(std::move(joined)));
  }
  auto filter = ffi::ContentFilter::with_display_including(display, std::move(matched), {});
  if (!filter) {
    return std::unexpected(SystemAudioError::platform_error("Failed to create app content filter"));
  }
  return filter;
}

// An application filter is also built on a display, so the display check applies to every kind of
// request. The first display in the content is the one used.
std::expected<std::shared_ptr<ffi::ContentFilter>, SystemAudioError> build_content_filter(
    const ffi::ShareableContent& content, const std::optional<AudioSourceFilter>& filter) {
  if (!content.displays || content.displays->empty()) {
    return std::unexpected(SystemAudioError::platform_error("No displays available"));
  }
  const auto& display = content.displays->front();
  if (filter) {
    if (const auto* one = std::get_if<AudioSourceFilter::Application>(&filter->value)) {
      return build_app_filter(content, display, {one->bundle_id});
    }
    if (const auto* list = std::get_if<AudioSourceFilter::ApplicationList>(&filter->value)) {
      return build_app_filter(content, display, list->bundle_ids);
    }
  }
  // Reached without a filter or with the whole-display one. Excluding nothing leaves everything on
  // the display included.
  auto whole = ffi::ContentFilter::with_display_excluding(display, {}, {});
  if (!whole) {
    return std::unexpected(SystemAudioError::platform_error("Failed to create content filter"));
  }
  return whole;
}

std::expected<std::shared_ptr<ffi::StreamConfiguration>, SystemAudioError> build_stream_config(
    const SystemCaptureConfig& config) {
  auto configuration = ffi::StreamConfiguration::create();
  if (!configuration) {
    return std::unexpected(SystemAudioError::platform_error("Failed to create stream config"));
  }
  configuration->captures_audio = true;
  // Leaves out what this process plays itself, so its own output does not come back in the
  // capture.
  configuration->excludes_current_process_audio = true;
  configuration->sample_rate = config.sample_rate;
  configuration->channel_count = config.channels;
  // Start adds an audio output and no screen output, so no picture reaches the handler and a tiny
  // frame size is enough.
  configuration->width = 2;
  configuration->height = 2;
  return configuration;
}

std::expected<AudioStream, SystemAudioError> AudioStream::start(
    const std::optional<AudioSourceFilter>& filter, const SystemCaptureConfig& config,
    CaptureCallback callback, const SystemAudioTimeouts& timeouts) {
  // Filled first, since buffers may arrive as soon as the stream starts. This replaces any
  // callback already present, so a caller that is capturing must refuse a second start before it
  // gets here.
  fill_slot(std::move(callback));
  const auto fail = [](SystemAudioError error) {
    empty_slot();
    return std::unexpected(std::move(error));
  };

  auto content = ffi::get_shareable_content_sync(timeouts.shareable_content);
  if (!content) return fail(content.error());
  auto content_filter = build_content_filter(**content, filter);
  if (!content_filter) return fail(content_filter.error());
  auto configuration = build_stream_config(config);
  if (!configuration) return fail(configuration.error());

  auto stream = ffi::Stream::create(*content_filter, *configuration);
  if (!stream) return fail(SystemAudioError::platform_error("Failed to create SCStream"));
  auto delegate = std::make_shared<AudioDelegate>();
  auto queue = ffi::DispatchQueue::create_serial("com.sorvanel.system-audio");

  std::optional<std::string> add_error;
  if (!stream->add_stream_output(delegate, ffi::OutputType::kAudio, queue, &add_error)) {
    return fail(
        SystemAudioError::platform_error(add_error.value_or("Failed to add stream output")));
  }

  ffi::CompletionChannel<std::optional<std::string>> started;
  stream->start_capture(started.sender());
  // The result has two layers: an empty outer value means no answer within the limit, an empty
  // inner one means success, and a string inside is the system's error.
  const auto outcome = started.receive_for(timeouts.start);
  if (!outcome) {
    // The start may still succeed after we gave up; a stop now keeps that
    // stream from ever delivering, and its answer is not awaited.
    stream->stop_capture([](std::optional<std::string>) {});
    return fail(SystemAudioError::platform_error("Timeout starting capture"));
  }
  if (*outcome) return fail(SystemAudioError::platform_error(**outcome));

  std::ostringstream text;
  text << "[SystemAudio] ScreenCaptureKit stream started (" << config.sample_rate << "Hz, "
       << config.channels << "ch)";
  util::log::info(kLogTarget, text.str());
  return AudioStream(std::move(stream), std::move(delegate));
}

AudioStream::~AudioStream() {
  // A stopped or moved-from object holds no stream and leaves the slot alone. Without this check,
  // the temporary left over from returning a new stream would remove the callback of the capture
  // just started.
  if (stream_) empty_slot();
}

AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    if (stream_) empty_slot();
    stream_ = std::move(other.stream_);
    delegate_ = std::move(other.delegate_);
  }
  return *this;
}

// Does nothing when already stopped. Returns after the timeout at the latest as far as the
// system's answer goes, and ends in the same state whatever that answer is. The slot is emptied
// last, so buffers that arrive during the wait still reach the callback.
void AudioStream::stop(std::chrono::milliseconds timeout) {
  if (!stream_) return;
  ffi::CompletionChannel<std::optional<std::string>> stopped;
  stream_->stop_capture(stopped.sender());
  (void)stopped.receive_for(timeout);  // an error or silence changes nothing here
  stream_.reset();
  delegate_.reset();
  empty_slot();
  util::log::info(kLogTarget, "[SystemAudio] ScreenCaptureKit stream stopped");
}

}  // namespace sorvanel::system_audio::macos
