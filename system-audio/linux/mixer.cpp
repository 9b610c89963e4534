#include "system-audio/linux/mixer.hpp"

#include <algorithm>
#include <limits>

namespace sorvanel::system_audio::linux {

StreamMixer::StreamMixer(Limits limits) : limits_(limits) {
  limits_.capacity_frames = std::max<std::size_t>(limits_.capacity_frames, 1);
  sum_.resize(limits_.max_mix_frames);
}

StreamMixer::Input* StreamMixer::find(std::uint32_t key) {
  for (auto& input : inputs_) {
    if (input.key == key) return &input;
  }
  return nullptr;
}

void StreamMixer::add_input(std::uint32_t key) {
  if (find(key) != nullptr) return;
  Input input;
  input.key = key;
  input.ring.resize(limits_.capacity_frames);
  inputs_.push_back(std::move(input));
}

void StreamMixer::remove_input(std::uint32_t key) {
  std::erase_if(inputs_, [key](const Input& input) { return input.key == key; });
}

bool StreamMixer::has_input(std::uint32_t key) const {
  return std::any_of(inputs_.begin(), inputs_.end(),
                     [key](const Input& input) { return input.key == key; });
}

void StreamMixer::push(Input& input, std::int16_t sample) {
  const std::size_t capacity = input.ring.size();
  if (input.size == capacity) discard(input, 1);
  input.ring[(input.head + input.size) % capacity] = sample;
  ++input.size;
}

void StreamMixer::discard(Input& input, std::size_t frames) {
  frames = std::min(frames, input.size);
  input.head = (input.head + frames) % input.ring.size();
  input.size -= frames;
}

void StreamMixer::write(std::uint32_t key, std::span<const std::uint8_t> bytes) {
  Input* input = find(key);
  if (input == nullptr || bytes.empty()) return;
  std::size_t at = 0;
  if (input->has_pending_byte) {
    const auto value = static_cast<std::uint16_t>(input->pending_byte | (bytes[0] << 8));
    push(*input, static_cast<std::int16_t>(value));
    input->has_pending_byte = false;
    at = 1;
  }
  for (; at + 1 < bytes.size(); at += 2) {
    const auto value = static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    push(*input, static_cast<std::int16_t>(value));
  }
  if (at < bytes.size()) {
    input->pending_byte = bytes[at];
    input->has_pending_byte = true;
  }
}

void StreamMixer::write_silence(std::uint32_t key, std::size_t frames) {
  Input* input = find(key);
  if (input == nullptr) return;
  for (std::size_t i = 0; i < frames; ++i) push(*input, 0);
}

Bytes StreamMixer::mix(std::size_t frames) {
  frames = std::min(frames, limits_.max_mix_frames);
  std::fill_n(sum_.begin(), frames, 0);
  for (auto& input : inputs_) {
    if (input.size > limits_.max_backlog_frames) {
      // Keep the newest frames, as much as priming would have gathered.
      discard(input, input.size - std::min(limits_.prime_frames, limits_.max_backlog_frames));
    }
    if (!input.primed && input.size >= limits_.prime_frames) input.primed = true;
    if (!input.primed) continue;
    const std::size_t taken = std::min(frames, input.size);
    const std::size_t capacity = input.ring.size();
    for (std::size_t i = 0; i < taken; ++i) {
      sum_[i] += input.ring[(input.head + i) % capacity];
    }
    discard(input, taken);
    // Ran dry: wait for a fresh backlog rather than stutter frame by frame.
    if (taken < frames) input.primed = false;
  }
  Bytes out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int32_t limited =
        std::clamp<std::int32_t>(sum_[i], std::numeric_limits<std::int16_t>::min(),
                                 std::numeric_limits<std::int16_t>::max());
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(limited));
    out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return out;
}

}  // namespace sorvanel::system_audio::linux
