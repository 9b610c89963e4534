#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "contracts.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::audio {

// One queued buffer of 16-bit signed little-endian mono PCM. Moved, never
// copied, from the capture source to the consumer.
struct AudioChunk {
  std::vector<std::uint8_t> data;
  std::uint64_t seq = 0;          // given by the router at push time
  std::uint32_t sample_rate = 0;  // hertz, as declared by the pushing side
  AudioInputKind source = AudioInputKind::kMicrophone;
};

// The bounded hand-over point between capture threads and the transcription
// consumer task. A producer never waits: when the consumer falls behind, the
// oldest chunk is dropped, and the gap in sequence numbers marks the loss.
// Copies are cheap handles to the same queue.
class AudioRouter {
 public:
  // A capacity of 0 is a programming error: the process stops.
  explicit AudioRouter(std::size_t capacity);

  // Enqueues one chunk; never waits on the consumer and allocates nothing of
  // its own. Callable from any thread, including real-time audio threads.
  // Chunks pushed after close are queued like any other.
  void push(AudioInputKind source, std::uint32_t sample_rate, std::vector<std::uint8_t> data);

  // The oldest pending chunk, or nothing once the router is closed and empty.
  // One consumer task at a time.
  rt::Task<std::optional<AudioChunk>> pop();

  // Marks the router closed and wakes every waiting consumer.
  void close();

  // Empties the queue and reopens the router with sequence numbers from 0,
  // without waking anyone.
  void reset();

  std::size_t capacity() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<rt::Notify> signal_;
};

}  // namespace sorvanel::audio
