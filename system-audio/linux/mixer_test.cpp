#include "system-audio/linux/mixer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sorvanel::system_audio::linux {
namespace {

// Small limits so each rule shows in a few frames.
constexpr StreamMixer::Limits kLimits{
    .prime_frames = 3, .max_backlog_frames = 6, .capacity_frames = 8, .max_mix_frames = 16};

Bytes le(const std::vector<std::int16_t>& samples) {
  Bytes bytes;
  for (std::int16_t s : samples) {
    const auto v = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

std::vector<std::int16_t> samples(const Bytes& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8)));
  }
  return out;
}

TEST(StreamMixer, AnInputJoinsOnceItHasABacklogAndRejoinsAfterRunningDry) {
  StreamMixer mixer(kLimits);
  mixer.add_input(1);
  mixer.write(1, le({1, 2}));
  // Two frames are not enough: silence, and the frames wait.
  EXPECT_EQ(samples(mixer.mix(2)), (std::vector<std::int16_t>{0, 0}));
  mixer.write(1, le({3}));
  EXPECT_EQ(samples(mixer.mix(2)), (std::vector<std::int16_t>{1, 2}));
  // It runs dry part way: what it had, then silence, then priming again.
  EXPECT_EQ(samples(mixer.mix(2)), (std::vector<std::int16_t>{3, 0}));
  mixer.write(1, le({4, 5}));
  EXPECT_EQ(samples(mixer.mix(2)), (std::vector<std::int16_t>{0, 0}));
  mixer.write(1, le({6}));
  EXPECT_EQ(samples(mixer.mix(3)), (std::vector<std::int16_t>{4, 5, 6}));
  EXPECT_EQ(mixer.mix(0).size(), 0u);
}

TEST(StreamMixer, SumsPrimedInputsWithinTheSixteenBitRange) {
  StreamMixer mixer(kLimits);
  mixer.add_input(1);
  mixer.add_input(2);
  mixer.add_input(3);
  mixer.write(1, le({30000, -30000, 100, 7}));
  mixer.write(2, le({30000, -30000, -50, 0}));
  mixer.write(3, le({1, 1}));  // still priming: contributes nothing
  EXPECT_EQ(samples(mixer.mix(4)), (std::vector<std::int16_t>{32767, -32768, 50, 7}));
}

TEST(StreamMixer, BacklogAndCapacityKeepTheNewestFrames) {
  StreamMixer mixer(kLimits);
  mixer.add_input(1);
  // Past the backlog limit only the newest primed amount stays.
  mixer.write(1, le({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(samples(mixer.mix(3)), (std::vector<std::int16_t>{5, 6, 7}));
  // Past the capacity the oldest frames give way before any mix.
  StreamMixer full(kLimits);
  full.add_input(1);
  full.write(1, le({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(samples(full.mix(3)), (std::vector<std::int16_t>{8, 9, 10}));
}

TEST(StreamMixer, BytesSplitAcrossWritesAndGapsKeepTheirPlace) {
  StreamMixer mixer(kLimits);
  mixer.add_input(1);
  const Bytes bytes = le({258, -2, 1000});
  mixer.write(1, {bytes.data(), 1});
  mixer.write(1, {bytes.data() + 1, 4});
  mixer.write(1, {bytes.data() + 5, 1});
  mixer.write_silence(1, 2);
  mixer.write(1, le({9}));
  EXPECT_EQ(samples(mixer.mix(6)), (std::vector<std::int16_t>{258, -2, 1000, 0, 0, 9}));
}

TEST(StreamMixer, InputsComeAndGoByKey) {
  StreamMixer mixer(kLimits);
  mixer.add_input(1);
  mixer.write(1, le({1, 2, 3}));
  mixer.add_input(1);  // already there: its frames stay
  EXPECT_EQ(mixer.input_count(), 1u);
  mixer.write(9, le({5, 5, 5}));  // unknown: ignored
  mixer.write_silence(9, 3);
  EXPECT_TRUE(mixer.has_input(1));
  EXPECT_FALSE(mixer.has_input(9));
  EXPECT_EQ(samples(mixer.mix(3)), (std::vector<std::int16_t>{1, 2, 3}));
  mixer.write(1, le({4, 4, 4}));
  mixer.remove_input(1);
  EXPECT_EQ(mixer.input_count(), 0u);
  EXPECT_EQ(samples(mixer.mix(3)), (std::vector<std::int16_t>{0, 0, 0}));
  // A mix never exceeds its limit.
  EXPECT_EQ(mixer.mix(100).size(), 2 * kLimits.max_mix_frames);
}

}  // namespace
}  // namespace sorvanel::system_audio::linux
