#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "system-audio/types.hpp"

namespace sorvanel::system_audio::linux {

// Mixes the recordings of several playing streams into one mono signal.
//
// Each stream arrives through its own recording, in pieces whose size and
// timing the sound server chooses; the output is clocked by the caller, who
// asks for as many frames as its clock says are due. Every input therefore
// keeps a small backlog: it contributes only once it holds `prime_frames`
// (enough to ride out the server's delivery jitter), goes back to priming
// when it runs dry, and drops its oldest frames when it piles up past
// `max_backlog_frames` (the server's clock drifting from ours).
//
// Single-threaded: the capture thread writes and mixes. Storage is reserved
// when an input is added, so writing and mixing allocate nothing but the
// output buffer itself.
class StreamMixer {
 public:
  struct Limits {
    std::size_t prime_frames;
    std::size_t max_backlog_frames;
    // Per input; older frames give way to newer ones beyond it.
    std::size_t capacity_frames;
    // The most one call of `mix` produces.
    std::size_t max_mix_frames;
  };

  explicit StreamMixer(Limits limits);

  // Adding a key already present changes nothing.
  void add_input(std::uint32_t key);
  void remove_input(std::uint32_t key);
  bool has_input(std::uint32_t key) const;
  std::size_t input_count() const { return inputs_.size(); }

  // Appends 16-bit little-endian mono samples; an odd trailing byte waits
  // for the next write. Unknown keys are ignored.
  void write(std::uint32_t key, std::span<const std::uint8_t> bytes);
  // Appends `frames` of silence (a gap the server reported in a recording).
  void write_silence(std::uint32_t key, std::size_t frames);

  // The next `frames` (at most max_mix_frames) of the sum of every primed
  // input, limited to the 16-bit range, as little-endian bytes. Inputs that
  // are priming or run dry contribute silence.
  Bytes mix(std::size_t frames);

  std::size_t max_mix_frames() const { return limits_.max_mix_frames; }

 private:
  struct Input {
    std::uint32_t key = 0;
    std::vector<std::int16_t> ring;
    std::size_t head = 0;  // oldest frame
    std::size_t size = 0;
    bool primed = false;
    bool has_pending_byte = false;
    std::uint8_t pending_byte = 0;
  };

  Input* find(std::uint32_t key);
  static void push(Input& input, std::int16_t sample);
  static void discard(Input& input, std::size_t frames);

  Limits limits_;
  std::vector<Input> inputs_;
  std::vector<std::int32_t> sum_;
};

}  // namespace sorvanel::system_audio::linux
