#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "audio/router.hpp"
#include "config.hpp"
#include "contracts.hpp"
#include "error.hpp"
#include "lease/client.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "stt/mock.hpp"
#include "stt/processor.hpp"
#include "stt/subtitle.hpp"
#include "stt/transport.hpp"

namespace sorvanel::stt {

// Everything the manager publishes: a connection state, a recognition result,
// a subtitle line, or an error during a session.
using SttEvent = std::variant<SttConnectionState, SttResult, SubtitleUpdate, AppError>;

using LifecycleResult = std::expected<void, AppError>;

// Time limits and clocks. Production values are the defaults; tests shorten
// them or drive a manual clock.
struct SttManagerOptions {
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  Clock wall_ms = now_ms;  // timestamps of results and subtitle lines
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds close_timeout = std::chrono::milliseconds(800);
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(1);
  std::chrono::nanoseconds result_interval = std::chrono::milliseconds(200);
  std::chrono::nanoseconds mock_interval = std::chrono::seconds(3);
  std::size_t event_capacity = 128;
};

// Owns the recognition connection of the running session: a keyed start only
// stores the single-use key, the declaration of the audio sample rate opens
// the connection, and a generation counter makes every late arrival of an
// older start, connection or reader harmless. Copies share one manager.
class SttManager {
 public:
  SttManager(AppConfig config, rt::Executor executor, std::shared_ptr<SttTransportFactory> factory,
             SttManagerOptions options = {});

  rt::Broadcast<SttEvent>::Receiver subscribe() const;
  SttConnectionState connection_state() const;
  bool is_mock_mode() const;

  rt::Task<LifecycleResult> start_with_key(lease::TempKey key, SessionSettings settings) const;
  rt::Task<LifecycleResult> start_mock(SessionSettings settings) const;
  rt::Task<LifecycleResult> set_declared_sample_rate(std::uint32_t rate) const;
  rt::Task<LifecycleResult> stop() const;

  // Drains the router into the connection until the router is closed and
  // empty. A chunk whose sample rate differs from the rate the connection
  // was opened at is not sent: it would corrupt the service's audio stream.
  rt::Task<void> run_audio_consumer(audio::AudioRouter router) const;

  // The same operations on an owned copy, to run as tasks of their own so
  // that they finish even when their caller stops waiting.
  static rt::Task<LifecycleResult> start_with_key_owned(SttManager manager, lease::TempKey key,
                                                        SessionSettings settings);
  static rt::Task<LifecycleResult> start_mock_owned(SttManager manager, SessionSettings settings);
  static rt::Task<LifecycleResult> stop_owned(SttManager manager);

  // Feeds one result through subtitle assembly and pacing (used by the
  // reader and the mock).
  void handle_output_result(SttResult result) const;

  // How many chunks the current connection refused for their sample rate.
  std::uint64_t foreign_rate_drops() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The result of a lifecycle task, or "stt_lifecycle_failed" when it ended
// abnormally or was aborted.
rt::Task<LifecycleResult> await_lifecycle_worker(rt::JoinHandle<LifecycleResult> handle);

}  // namespace sorvanel::stt
