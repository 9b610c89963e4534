#pragma once

// The layer under the system-audio capture: shareable content with displays
// and applications, content filters, stream configuration, streams whose
// audio output handler receives sample buffers on a serial queue of their
// own, start and stop with completion handlers, and the preflight and request
// of the Screen Recording permission. Everything above this header (timeouts,
// application matching, the callback slot, the conversion of sample buffers)
// is the capture's own logic and does not care who answers here.
//
// On this platform the layer is simulated by `SimulatedSystem`: by default it
// answers as a machine without displays or capturable applications would
// (empty lists, permission granted); tests script it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "system-audio/error.hpp"
#include "system-audio/types.hpp"

namespace sorvanel::system_audio::macos::ffi {

// ---------------------------------------------------------------------------
// Audio format descriptions and sample buffers

inline constexpr std::uint32_t kAudioFormatLinearPcm = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

// The fields of a stream's basic description that the capture reads.
struct StreamBasicDescription {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
};

struct FormatDescription {
  std::optional<StreamBasicDescription> stream_description;  // absent: not an audio format
};

// The bytes of one sample buffer, contiguous.
class BlockBuffer {
 public:
  struct DataPointer {
    std::int32_t status = 0;  // 0 on success
    const std::uint8_t* data = nullptr;
    std::size_t total_length = 0;
  };

  // A non-zero `status` makes every data-pointer request fail with it.
  explicit BlockBuffer(std::vector<std::uint8_t> bytes, std::int32_t status = 0)
      : bytes_(std::move(bytes)), status_(status) {}

  DataPointer data_pointer(std::size_t offset) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::int32_t status_;
};

struct SampleBuffer {
  std::shared_ptr<const BlockBuffer> data_buffer;   // may be missing
  std::shared_ptr<const FormatDescription> format;  // may be missing
};

const BlockBuffer* get_data_buffer(const SampleBuffer& buffer);
const FormatDescription* get_format_description(const SampleBuffer& buffer);
const StreamBasicDescription* get_stream_basic_description(const FormatDescription& format);

// Buffers as the system hands them over, for tests and the simulation.
SampleBuffer make_sample_buffer(StreamBasicDescription format, std::vector<std::uint8_t> bytes);
SampleBuffer make_float_buffer(std::span<const float> samples, std::uint32_t channels,
                               bool non_interleaved);
SampleBuffer make_int16_buffer(std::span<const std::int16_t> samples, std::uint32_t channels);

// ---------------------------------------------------------------------------
// Shareable content, filters, configuration

struct Display {
  std::uint32_t display_id = 0;
};

struct RunningApplication {
  std::string bundle_identifier;
  std::string application_name;
};

// What can be captured. An absent list stands for a missing array; an entry
// may be missing too (both are skipped or reported by the caller).
struct ShareableContent {
  std::optional<std::vector<std::shared_ptr<const Display>>> displays =
      std::vector<std::shared_ptr<const Display>>{};
  std::optional<std::vector<std::shared_ptr<const RunningApplication>>> applications =
      std::vector<std::shared_ptr<const RunningApplication>>{};
};

// Completion of a content request: content or an error description, or
// neither.
using ContentHandler =
    std::function<void(std::shared_ptr<const ShareableContent>, std::optional<std::string>)>;

// Answers on the framework's own thread, never inline.
void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler);

class ContentFilter {
 public:
  // Everything on `display` except the given applications and windows.
  // Missing when the system cannot make one.
  static std::shared_ptr<ContentFilter> with_display_excluding(
      std::shared_ptr<const Display> display,
      std::vector<std::shared_ptr<const RunningApplication>> excluded_applications,
      std::vector<std::uint32_t> excepting_windows);
  // Only the given applications on `display`.
  static std::shared_ptr<ContentFilter> with_display_including(
      std::shared_ptr<const Display> display,
      std::vector<std::shared_ptr<const RunningApplication>> included_applications,
      std::vector<std::uint32_t> excepting_windows);

  const std::shared_ptr<const Display>& display() const { return display_; }
  bool includes_only_listed() const { return including_; }
  const std::vector<std::shared_ptr<const RunningApplication>>& applications() const {
    return applications_;
  }

  ContentFilter(std::shared_ptr<const Display> display, bool including,
                std::vector<std::shared_ptr<const RunningApplication>> applications)
      : display_(std::move(display)),
        including_(including),
        applications_(std::move(applications)) {}

 private:
  std::shared_ptr<const Display> display_;
  bool including_;
  std::vector<std::shared_ptr<const RunningApplication>> applications_;
};

class StreamConfiguration {
 public:
  // Missing when the system cannot make one.
  static std::shared_ptr<StreamConfiguration> create();

  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channel_count = 2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---------------------------------------------------------------------------
// Serial queues and streams

// A serial queue with one thread of its own: tasks run one at a time in the
// order given. Releasing the queue lets the queued tasks finish first.
class DispatchQueue {
 public:
  static std::shared_ptr<DispatchQueue> create_serial(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(std::function<void()> task);
  // Waits until every task given before it has run. Not from the queue's
  // own thread.
  void barrier();
  const std::string& label() const { return label_; }

  struct State;
  explicit DispatchQueue(std::string label);

 private:
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

enum class OutputType : int { kScreen = 0, kAudio = 1, kMicrophone = 2 };

class Stream;

// What a stream hands its sample buffers to, on the queue given with it.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // `buffer` may be missing.
  virtual void did_output_sample_buffer(Stream& stream, const SampleBuffer* buffer,
                                        OutputType type) = 0;
};

// Completion of a start or stop: an error description, or none on success.
using CompletionHandler = std::function<void(std::optional<std::string>)>;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  enum class State { kIdle, kStarting, kRunning, kStopped };

  // Missing when the system cannot make one. No stream delegate is taken:
  // the capture never attaches one.
  static std::shared_ptr<Stream> create(std::shared_ptr<const ContentFilter> filter,
                                        std::shared_ptr<const StreamConfiguration> configuration);
  ~Stream();

  // False when the output cannot be added; `error` then receives the
  // system's description when there is one.
  bool add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                         std::shared_ptr<DispatchQueue> queue, std::optional<std::string>* error);
  // Both answer on the framework's thread, never inline.
  void start_capture(CompletionHandler handler);
  void stop_capture(CompletionHandler handler);

  State state() const;
  const std::shared_ptr<const ContentFilter>& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }

  Stream(std::shared_ptr<const ContentFilter> filter, StreamConfiguration configuration);

 private:
  friend class SimulatedSystem;
  struct Output {
    std::shared_ptr<StreamOutput> output;
    OutputType type;
    std::shared_ptr<DispatchQueue> queue;
  };

  std::shared_ptr<const ContentFilter> filter_;
  StreamConfiguration configuration_;
  mutable std::mutex mutex_;
  State state_ = State::kIdle;   // guarded by mutex_
  std::vector<Output> outputs_;  // guarded by mutex_
  // The system keeps a stream alive from its start until it is stopped,
  // whoever else lets go of it.
  std::shared_ptr<Stream> retained_;  // guarded by mutex_
};

// ---------------------------------------------------------------------------
// The Screen Recording permission

// True when access is already granted; asks nothing of the user.
bool preflight_screen_capture_access();
// Asks the user for access; true when it is granted.
bool request_screen_capture_access();

// ---------------------------------------------------------------------------
// Waiting for a completion handler

// The sending end goes into a completion handler that runs on another
// thread; the caller blocks on the receiving end with a time limit. The
// first message is kept; a message to a receiver that gave up is ignored.
template <typename T>
class CompletionChannel {
 public:
  CompletionChannel() : state_(std::make_shared<State>()) {}

  std::function<void(T)> sender() const {
    return [state = state_](T value) {
      std::lock_guard lock(state->mutex);
      if (state->value) return;
      state->value.emplace(std::move(value));
      state->ready.notify_all();
    };
  }

  // The message, or nothing when none came within `limit`.
  std::optional<T> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit, [&] { return state_->value.has_value(); });
    return std::move(state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Blocking helpers of the capture

inline constexpr std::chrono::milliseconds kShareableContentTimeout{5000};

// The shareable content (every window, not only those on screen), waiting at
// most `timeout`: an error or "No shareable content" as PlatformError, and
// "Timeout getting shareable content" when no answer came.
std::expected<std::shared_ptr<const ShareableContent>, SystemAudioError> get_shareable_content_sync(
    std::chrono::milliseconds timeout = kShareableContentTimeout);

// The running applications of the shareable content, in its order (missing
// entries skipped; no application list gives an empty list), waiting at most
// `timeout`: an error, "No shareable content available" or "Timeout listing
// audio sources" as PlatformError.
std::expected<std::vector<AudioSourceInfo>, SystemAudioError> list_running_applications(
    std::chrono::milliseconds timeout = kShareableContentTimeout);

// ---------------------------------------------------------------------------
// The simulation behind this layer

// How the simulated system answers. The defaults are those of this machine:
// no displays, no applications, permission granted, every answer at once.
struct Script {
  // The content a request receives; absent: neither content nor error.
  std::optional<ShareableContent> content = ShareableContent{};
  // When set, content requests fail with this description.
  std::optional<std::string> content_error;

  // Answers kept back (not given) until `release_held`.
  bool hold_content = false;
  bool hold_start = false;
  bool hold_stop = false;

  // Objects the system cannot make.
  bool fail_filter = false;
  bool fail_configuration = false;
  bool fail_stream = false;
  // Adding an output fails, with this description when one is set.
  bool fail_add_output = false;
  std::optional<std::string> add_output_error;

  // Start and stop answer with these errors when set.
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;

  bool preflight = true;
  bool request = true;
};

class SimulatedSystem {
 public:
  static SimulatedSystem& instance();

  // Waits for what is in flight, drops held answers, stops every stream and
  // goes back to the defaults.
  void reset();
  void set_script(Script script);
  Script script() const;

  // Gives every held answer now, on the framework's thread, in the order the
  // calls were made; returns how many.
  std::size_t release_held();

  // Hands `buffer` (missing when null) to every output of `type` of every
  // running stream, each on its own queue; returns how many outputs got it.
  std::size_t deliver(const SampleBuffer* buffer, OutputType type = OutputType::kAudio);
  std::size_t deliver(const SampleBuffer& buffer) { return deliver(&buffer); }

  // Waits until every answer given and every buffer handed out so far has
  // been processed.
  void flush();

  std::size_t running_streams() const;
  std::size_t live_streams() const;
  // The most recently created stream, while it is alive.
  std::shared_ptr<Stream> last_stream() const;

  int preflight_calls() const;
  int request_calls() const;

  // Used by the layer's own functions.
  void answer(std::function<void()> job, bool hold);
  void register_stream(const std::shared_ptr<Stream>& stream);
  void register_queue(const std::shared_ptr<DispatchQueue>& queue);
  bool preflight();
  bool request();

 private:
  SimulatedSystem();

  mutable std::mutex mutex_;
  Script script_;                                     // guarded by mutex_
  std::vector<std::function<void()>> held_;           // guarded by mutex_
  std::vector<std::weak_ptr<Stream>> streams_;        // guarded by mutex_
  std::vector<std::weak_ptr<DispatchQueue>> queues_;  // guarded by mutex_
  int preflight_calls_ = 0;                           // guarded by mutex_
  int request_calls_ = 0;                             // guarded by mutex_
  std::shared_ptr<DispatchQueue> framework_;          // answers run here
};

}  // namespace sorvanel::system_audio::macos::ffi
