/*
 * Plays the part of the screen capture framework inside the process, with outcomes taken from a
 * Script. Requests read the script when they are made and hand their answer to SimulatedSystem,
 * which runs it on one serial framework queue or holds it until release_held. Streams move from
 * idle through starting to running or stopped, and deliver passes buffers to the outputs of
 * running streams on the queues those were added with. The system's lock comes before a stream's
 * lock, and callbacks run with neither held. The blocking helpers at the end of the request path
 * turn such answers into return values.
 */
#include "system-audio/macos/ffi.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sorvanel::system_audio::macos::ffi {

// ---------------------------------------------------------------------------
// Sample buffers

BlockBuffer::DataPointer BlockBuffer::data_pointer(std::size_t offset) const {
  if (status_ != 0) return {status_, nullptr, 0};
  // An offset equal to the size is accepted and points just past the last byte.
  if (offset > bytes_.size()) return {-1, nullptr, 0};
  // The length is that of the whole buffer, not of what follows the offset: offset 4 in 10 bytes
  // still reports 10. An empty buffer succeeds with a null pointer.
  return {0, bytes_.empty() ? nullptr : bytes_.data() + offset, bytes_.size()};
}

const BlockBuffer* get_data_buffer(const SampleBuffer& buffer) { return buffer.data_buffer.get(); }

const FormatDescription* get_format_description(const SampleBuffer& buffer) {
  return buffer.format.get();
}

// The result points into `format` and lives no longer than it does.
const StreamBasicDescription* get_stream_basic_description(const FormatDescription& format) {
  return format.stream_description ? &*format.stream_description : nullptr;
}

SampleBuffer make_sample_buffer(StreamBasicDescription format, std::vector<std::uint8_t> bytes) {
  return {std::make_shared<const BlockBuffer>(std::move(bytes)),
          std::make_shared<const FormatDescription>(FormatDescription{format})};
}

// Copies the samples in the order given; `non_interleaved` only sets the flag, so the caller must
// already have laid out one plane after the other.
SampleBuffer make_float_buffer(std::span<const float> samples, std::uint32_t channels,
                               bool non_interleaved) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  std::uint32_t flags = kAudioFormatFlagIsFloat;
  if (non_interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
  return make_sample_buffer({48000, kAudioFormatLinearPcm, flags, channels, 32}, std::move(bytes));
}

SampleBuffer make_int16_buffer(std::span<const std::int16_t> samples, std::uint32_t channels) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(std::int16_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return make_sample_buffer({48000, kAudioFormatLinearPcm, 0, channels, 16}, std::move(bytes));
}

// ---------------------------------------------------------------------------
// Shareable content, filters, configuration

void get_shareable_content(bool /*exclude_desktop_windows*/, bool /*on_screen_windows_only*/,
                           ContentHandler handler) {
  auto& system = SimulatedSystem::instance();
  // A copy of the script as it is now, so a held answer keeps this outcome even if the script is
  // replaced before its release.
  const Script script = system.script();
  system.answer(
      [handler = std::move(handler), script] {
        if (script.content_error) {
          handler(nullptr, script.content_error);
        } else if (script.content) {
          // Each answer gets its own copy of the content.
          handler(std::make_shared<const ShareableContent>(*script.content), std::nullopt);
        } else {
          // Neither content nor error is a possible answer too, and handlers have to check for it.
          handler(nullptr, std::nullopt);
        }
      },
      script.hold_content);
}

std::shared_ptr<ContentFilter> ContentFilter::with_display_excluding(
    std::shared_ptr<const Display> display,
    std::vector<std::shared_ptr<const RunningApplication>> /*excluded_applications*/,
    std::vector<std::uint32_t> /*excepting_windows*/) {
  if (!display || SimulatedSystem::instance().script().fail_filter) return nullptr;
  // The excluded applications are not recorded: the filter carries `false` and an empty list,
  // whatever was passed.
  return std::make_shared<ContentFilter>(std::move(display), false,
                                         std::vector<std::shared_ptr<const RunningApplication>>{});
}

std::shared_ptr<ContentFilter> ContentFilter::with_display_including(
    std::shared_ptr<const Display> display,
    std::vector<std::shared_ptr<const RunningApplication>> included_applications,
    std::vector<std::uint32_t> /*excepting_windows*/) {
  if (!display || SimulatedSystem::instance().script().fail_filter) return nullptr;
  return std::make_shared<ContentFilter>(std::move(display), true,
                                         std::move(included_applications));
}

std::shared_ptr<StreamConfiguration> StreamConfiguration::create() {
  if (SimulatedSystem::instance().script().fail_configuration) return nullptr;
  return std::make_shared<StreamConfiguration>();
}

// ---------------------------------------------------------------------------
// Serial queues

struct DispatchQueue::State {
  // Guards the tasks and the closing flag. The thread shares ownership of the State, so both
  // outlast the queue object when the thread is detached.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool closing = false;
};

DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  // Captures the state and not `this`, because the thread may still be running after the
  // DispatchQueue is gone.
  thread_ = std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
      // Looks at the tasks and not at `closing`, so work queued before the destructor still runs
      // to the end.
      if (state->tasks.empty()) return;  // closing and drained
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      // The lock is released while the task runs, so a task can queue more work on its own queue
      // without deadlock.
      lock.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the next one runs
      lock.lock();
    }
  });
}

std::shared_ptr<DispatchQueue> DispatchQueue::create_serial(std::string label) {
  return std::make_shared<DispatchQueue>(std::move(label));
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
  // The last reference can go on the queue's own thread (a task that held
  // it); the thread then finishes the queue by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    // Blocks until the remaining tasks have run, so the caller must not hold a lock that one of
    // them needs.
    thread_.join();
  }
}

void DispatchQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

// Returns once the tasks queued before it have run, since the queue is serial. It must not be
// called on the queue's own thread: the task it waits for could not start until it returned.
void DispatchQueue::barrier() {
  CompletionChannel<bool> done;
  async([send = done.sender()] { send(true); });
  // The second is only the length of one wait; the loop has no limit of its own and outlasts a
  // slow task.
  while (!done.receive_for(std::chrono::milliseconds(1000))) {
  }
}

// ---------------------------------------------------------------------------
// Streams

Stream::Stream(std::shared_ptr<const ContentFilter> filter, StreamConfiguration configuration)
    : filter_(std::move(filter)), configuration_(configuration) {}

Stream::~Stream() = default;

std::shared_ptr<Stream> Stream::create(std::shared_ptr<const ContentFilter> filter,
                                       std::shared_ptr<const StreamConfiguration> configuration) {
  auto& system = SimulatedSystem::instance();
  if (!filter || !configuration || system.script().fail_stream) return nullptr;
  // The configuration is copied here, so changing the caller's object later does not affect the
  // stream.
  auto stream = std::make_shared<Stream>(std::move(filter), *configuration);
  system.register_stream(stream);
  return stream;
}

bool Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                               std::shared_ptr<DispatchQueue> queue,
                               std::optional<std::string>* error) {
  auto& system = SimulatedSystem::instance();
  const Script script = system.script();
  if (script.fail_add_output || !output || !queue) {
    // The text comes from the script even when the cause is a null output or queue.
    if (error) *error = script.add_output_error;
    return false;
  }
  // Lets flush wait for this queue as well. It is done before taking the stream's lock, because
  // running_streams takes the system's lock first and then the stream's; the opposite order here
  // could deadlock.
  system.register_queue(queue);
  std::lock_guard lock(mutex_);
  outputs_.push_back({std::move(output), type, std::move(queue)});
  return true;
}

void Stream::start_capture(CompletionHandler handler) {
  auto& system = SimulatedSystem::instance();
  const Script script = system.script();
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    // Only an idle stream can start. One that was stopped is refused with the same text as one
    // already running.
    if (state_ == State::kIdle) {
      state_ = State::kStarting;
      // The stream holds a reference to itself while it is started, so it lives on without its
      // creator until a stop, a failed start or a reset takes the reference away.
      retained_ = shared_from_this();
    } else {
      refused = "The stream is already started";
    }
  }
  // The state is already kStarting, but the outcome is settled when this job runs. A refusal is
  // not held, even if the script holds starts.
  system.answer(
      [self = shared_from_this(), handler = std::move(handler), refused,
       error = script.start_error] {
        std::optional<std::string> outcome = refused;
        std::shared_ptr<Stream> released;
        if (!outcome) {
          std::lock_guard lock(self->mutex_);
          if (error) {
            outcome = error;
            // A stop may have come in between; then the state stays stopped and only the error is
            // reported.
            if (self->state_ == State::kStarting) {
              self->state_ = State::kIdle;
              released = std::move(self->retained_);
            }
          } else if (self->state_ == State::kStarting) {
            self->state_ = State::kRunning;
          } else {
            // Reached when, for example, the start is held, stop_capture is called and the start
            // is then released: the late answer must not bring the stream back to running.
            outcome = "The stream was stopped before it started";
          }
        }
        // Called after the lock is released, so the handler may call back into the stream.
        handler(outcome);
      },
      script.hold_start && !refused);
}

void Stream::stop_capture(CompletionHandler handler) {
  auto& system = SimulatedSystem::instance();
  const Script script = system.script();
  std::shared_ptr<Stream> released;  // may be the last reference: goes after the lock
  {
    std::lock_guard lock(mutex_);
    // Takes effect at once, before the handler is answered and whatever stop_error says. No path
    // leads out of kStopped, so the stream cannot be started again.
    state_ = State::kStopped;
    released = std::move(retained_);
  }
  system.answer([handler = std::move(handler), error = script.stop_error] { handler(error); },
                script.hold_stop);
}

Stream::State Stream::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// ---------------------------------------------------------------------------
// Permission

bool preflight_screen_capture_access() { return SimulatedSystem::instance().preflight(); }

bool request_screen_capture_access() { return SimulatedSystem::instance().request(); }

// ---------------------------------------------------------------------------
// Blocking helpers

namespace {

// Waits for a completion handler's outcome; no answer within the limit is
// reported with `timeout_text`, a failure with the handler's own text.
template <class T>
std::expected<T, SystemAudioError> receive_outcome(
    CompletionChannel<std::expected<T, std::string>>& channel, std::chrono::milliseconds timeout,
    std::string_view timeout_text) {
  auto outcome = channel.receive_for(timeout);
  if (!outcome) return std::unexpected(SystemAudioError::platform_error(std::string(timeout_text)));
  if (!*outcome) return std::unexpected(SystemAudioError::platform_error(outcome->error()));
  // The first star opens the answer that arrived, the second the value in it; both were checked
  // above.
  return std::move(**outcome);
}

}  // namespace

// Blocks the calling thread until the framework queue answers. Called on that queue itself it
// could only time out, as the answer would be waiting behind it.
std::expected<std::shared_ptr<const ShareableContent>, SystemAudioError> get_shareable_content_sync(
    std::chrono::milliseconds timeout) {
  using Outcome = std::expected<std::shared_ptr<const ShareableContent>, std::string>;
  CompletionChannel<Outcome> channel;
  get_shareable_content(false, false,
                        [send = channel.sender()](std::shared_ptr<const ShareableContent> content,
                                                  std::optional<std::string> error) {
                          if (error) {
                            send(std::unexpected(std::move(*error)));
                          } else if (!content) {
                            // Gives the answer without content or error a text of its own, so that
                            // a returned pointer is never null.
                            send(std::unexpected(std::string("No shareable content")));
                          } else {
                            send(std::move(content));
                          }
                        });
  return receive_outcome(channel, timeout, "Timeout getting shareable content");
}

std::expected<std::vector<AudioSourceInfo>, SystemAudioError> list_running_applications(
    std::chrono::milliseconds timeout) {
  using Outcome = std::expected<std::vector<AudioSourceInfo>, std::string>;
  CompletionChannel<Outcome> channel;
  get_shareable_content(false, false,
                        [send = channel.sender()](std::shared_ptr<const ShareableContent> content,
                                                  std::optional<std::string> error) {
                          if (error) {
                            send(std::unexpected(std::move(*error)));
                            return;
                          }
                          if (!content) {
                            send(std::unexpected(std::string("No shareable content available")));
                            return;
                          }
                          std::vector<AudioSourceInfo> sources;
                          // Content without an application list is a success with no entries, not
                          // an error.
                          if (content->applications) {
                            sources.reserve(content->applications->size());
                            for (const auto& app : *content->applications) {
                              if (!app) continue;
                              // The bundle identifier serves as both the first and the last field.
                              // Applications sharing one are listed separately.
                              sources.push_back({app->bundle_identifier, app->application_name,
                                                 app->bundle_identifier});
                            }
                          }
                          send(std::move(sources));
                        });
  return receive_outcome(channel, timeout, "Timeout listing audio sources");
}

// ---------------------------------------------------------------------------
// The simulation

SimulatedSystem::SimulatedSystem()
    : framework_(DispatchQueue::create_serial("sorvanel.simulated-capture-framework")) {}

// Built on first use and shared by the whole process, so script, counters and held answers carry
// over from one test to the next unless reset is called.
SimulatedSystem& SimulatedSystem::instance() {
  static SimulatedSystem system;
  return system;
}

void SimulatedSystem::reset() {
  // Lets the answers and deliveries already queued finish under the old script before anything is
  // cleared.
  flush();
  std::vector<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    // Held answers are discarded without being run, so their completion handlers are never called.
    dropped.swap(held_);
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) streams.push_back(std::move(stream));
    }
    script_ = Script{};
    preflight_calls_ = 0;
    request_calls_ = 0;
  }
  std::vector<std::shared_ptr<Stream>> released;
  // The system's lock is already released here; each stream is stopped under its own lock and
  // loses its reference to itself, so one that nobody else holds can go.
  for (const auto& stream : streams) {
    std::lock_guard lock(stream->mutex_);
    stream->state_ = Stream::State::kStopped;
    if (stream->retained_) released.push_back(std::move(stream->retained_));
  }
  // The held answers and the streams go outside every lock.
}

void SimulatedSystem::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

Script SimulatedSystem::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

// A held job stays in the list until release_held queues it or reset drops it; flush does not wait
// for it.
void SimulatedSystem::answer(std::function<void()> job, bool hold) {
  if (hold) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(job));
    return;
  }
  framework_->async(std::move(job));
}

// Queues the held answers in the order they were made and returns their number without waiting for
// them to run; call flush to wait.
std::size_t SimulatedSystem::release_held() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(held_);
  }
  for (auto& job : jobs) framework_->async(std::move(job));
  return jobs.size();
}

void SimulatedSystem::register_stream(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  // The list holds weak references, so it does not keep streams alive; dead entries are swept out
  // whenever a new one is added.
  std::erase_if(streams_, [](const auto& s) { return s.expired(); });
  streams_.push_back(stream);
}

void SimulatedSystem::register_queue(const std::shared_ptr<DispatchQueue>& queue) {
  std::lock_guard lock(mutex_);
  std::erase_if(queues_, [](const auto& q) { return q.expired(); });
  queues_.push_back(queue);
}

// Returns how many outputs were handed the buffer, not how many have received it: one running
// stream with two outputs of this type gives 2 at once, while the calls follow on their queues.
std::size_t SimulatedSystem::deliver(const SampleBuffer* buffer, OutputType type) {
  std::vector<std::shared_ptr<Stream>> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) running.push_back(std::move(stream));
    }
  }
  std::optional<SampleBuffer> copy;
  // The tasks run later, so they carry a copy and the caller's buffer may go. A null buffer is
  // passed on as null.
  if (buffer) copy = *buffer;
  std::size_t handed = 0;
  for (const auto& stream : running) {
    std::vector<Stream::Output> outputs;
    {
      std::lock_guard lock(stream->mutex_);
      if (stream->state_ != Stream::State::kRunning) continue;
      // Copied so that the stream's lock is not held while tasks are queued.
      outputs = stream->outputs_;
    }
    for (auto& out : outputs) {
      if (out.type != type) continue;
      ++handed;
      // A queued delivery does not keep the stream alive and is dropped if the stream has gone.
      // The state is not looked at again, so a stream stopped in the meantime but still referenced
      // gets the buffer.
      out.queue->async([weak = std::weak_ptr<Stream>(stream), output = out.output, copy, type] {
        if (auto stream = weak.lock()) {
          output->did_output_sample_buffer(*stream, copy ? &*copy : nullptr, type);
        }
      });
    }
  }
  return handed;
}

void SimulatedSystem::flush() {
  // The framework queue comes first, because its answers may put work on the output queues, which
  // are then waited for below.
  framework_->barrier();
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : queues_) {
      if (auto queue = weak.lock()) queues.push_back(std::move(queue));
    }
  }
  // Waits without the system's lock, since the tasks being waited for may need it themselves.
  for (const auto& queue : queues) queue->barrier();
}

std::size_t SimulatedSystem::running_streams() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& weak : streams_) {
    // Takes the stream's lock inside the system's, the order the rest of the code has to respect.
    if (auto stream = weak.lock(); stream && stream->state() == Stream::State::kRunning) ++n;
  }
  return n;
}

// Counts streams that still have an owner, stopped ones included, which shows whether a stream was
// let go.
std::size_t SimulatedSystem::live_streams() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return !s.expired(); }));
}

std::shared_ptr<Stream> SimulatedSystem::last_stream() const {
  std::lock_guard lock(mutex_);
  // Searches from the end, so the newest stream still alive is found even if later ones have gone.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (auto stream = it->lock()) return stream;
  }
  return nullptr;
}

int SimulatedSystem::preflight_calls() const {
  std::lock_guard lock(mutex_);
  return preflight_calls_;
}

int SimulatedSystem::request_calls() const {
  std::lock_guard lock(mutex_);
  return request_calls_;
}

// Counts the call and gives the scripted answer. It is independent of request: granting one does
// not change what the other returns.
bool SimulatedSystem::preflight() {
  std::lock_guard lock(mutex_);
  ++preflight_calls_;
  return script_.preflight;
}

bool SimulatedSystem::request() {
  std::lock_guard lock(mutex_);
  ++request_calls_;
  return script_.request;
}

}  // namespace sorvanel::system_audio::macos::ffi
