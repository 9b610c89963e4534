#include "audio/router.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/diag.hpp"

namespace sorvanel::audio {

// A fixed ring of `capacity` slots, allocated once: pushing never grows it.
struct AudioRouter::Inner {
  std::mutex mutex;
  std::vector<AudioChunk> slots;  // guarded by mutex, as are the fields below
  std::size_t head = 0;           // the oldest pending chunk
  std::size_t count = 0;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::size_t waiting = 0;  // consumers registered with the signal and about to wait

  explicit Inner(std::size_t capacity) : slots(capacity) {}

  enum class Take { kChunk, kClosed, kEmpty };

  Take take_locked(std::optional<AudioChunk>& out) {
    if (count > 0) {
      out.emplace(std::move(slots[head]));
      head = (head + 1) % slots.size();
      --count;
      return Take::kChunk;
    }
    return closed ? Take::kClosed : Take::kEmpty;
  }
};

AudioRouter::AudioRouter(std::size_t capacity) {
  if (capacity == 0) {
    util::diag("audio", "audio router capacity must be positive");
    std::abort();
  }
  inner_ = std::make_shared<Inner>(capacity);
  signal_ = std::make_shared<rt::Notify>();
}

std::size_t AudioRouter::capacity() const { return inner_->slots.size(); }

void AudioRouter::push(AudioInputKind source, std::uint32_t sample_rate,
                       std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> dropped;  // freed after the lock is released
  bool wake = false;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    const std::size_t capacity = in.slots.size();
    if (in.count == capacity) {
      dropped = std::move(in.slots[in.head].data);
      in.head = (in.head + 1) % capacity;
      --in.count;
    }
    AudioChunk& slot = in.slots[(in.head + in.count) % capacity];
    slot.data = std::move(data);
    slot.seq = in.next_seq++;
    slot.sample_rate = sample_rate;
    slot.source = source;
    ++in.count;
    wake = in.waiting > 0;
  }
  // A consumer registers under the lock before it waits, so when none is
  // registered the chunk is found by the next pop's look at the queue and
  // the signal can be skipped (it costs a second lock per chunk).
  if (wake) signal_->notify_one();
}

namespace {

// Leaves the consumer count however the wait ends, cancellation included.
struct WaitingGuard {
  std::mutex& mutex;
  std::size_t& waiting;
  ~WaitingGuard() {
    std::lock_guard lock(mutex);
    --waiting;
  }
};

}  // namespace

rt::Task<std::optional<AudioChunk>> AudioRouter::pop() {
  std::optional<AudioChunk> chunk;
  {
    // The common case: a chunk is waiting, or the router is closed.
    std::lock_guard lock(inner_->mutex);
    if (inner_->take_locked(chunk) != Inner::Take::kEmpty) co_return chunk;
  }
  // The task keeps its own references: a handle may go away while it waits.
  auto inner = inner_;
  auto signal = signal_;
  for (;;) {
    std::optional<rt::Notify::Notified> notified;
    Inner::Take outcome;
    {
      std::lock_guard lock(inner->mutex);
      outcome = inner->take_locked(chunk);
      // Registered in the same critical section as the look at the queue, so
      // a push or close that follows it wakes this registration even before
      // the wait has begun.
      if (outcome == Inner::Take::kEmpty) {
        notified.emplace(signal->notified());
        ++inner->waiting;
      }
    }
    if (outcome != Inner::Take::kEmpty) co_return chunk;
    WaitingGuard guard{inner->mutex, inner->waiting};
    co_await notified->wait();
  }
}

void AudioRouter::close() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->closed = true;
  }
  signal_->notify_waiters();
}

void AudioRouter::reset() {
  std::vector<AudioChunk> discarded;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    discarded.reserve(in.count);
    for (; in.count > 0; --in.count) {
      discarded.push_back(std::move(in.slots[in.head]));
      in.head = (in.head + 1) % in.slots.size();
    }
    in.head = 0;
    in.next_seq = 0;
    in.closed = false;
  }
}

}  // namespace sorvanel::audio
