#include "capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"

namespace sorvanel::audio_engine {
namespace {

std::vector<std::int16_t> decode_s16le(const Bytes& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

TEST(AudioErrorText, EveryVariantHasItsDisplayText) {
  const struct {
    AudioError error;
    std::string text;
  } cases[] = {
      {AudioError::device_not_found("default input device"),
       "Device not found: default input device"},
      {AudioError::stream_error("microphone worker panicked"),
       "Stream error: microphone worker panicked"},
      {AudioError::config_error("unsupported input sample format: i32"),
       "Configuration error: unsupported input sample format: i32"},
      {AudioError::not_running(), "Capture not running"},
      {AudioError::already_running(), "Capture already running"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
  EXPECT_NE(AudioError::stream_error("a"), AudioError::config_error("a"));
  EXPECT_NE(AudioError::stream_error("a"), AudioError::stream_error("b"));
}

TEST(InterleavedToMono, StereoFloatKeepsTheFirstChannelAsLittleEndianBytes) {
  const std::vector<float> samples = {0.5f, -1.0f, -0.25f, 0.75f};
  EXPECT_EQ(interleaved_to_mono_s16le(samples, 2), (Bytes{0x00, 0x40, 0x00, 0xE0}));
}

TEST(InterleavedToMono, FloatScalesBy32768LimitsAndTruncatesTowardZero) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    std::int16_t expected;
  } cases[] = {
      {1.0f, 32767},      {-1.0f, -32768},     {2.0f, 32767},      {-2.0f, -32768},
      {-0.5f, -16384},    {0.25f, 8192},       {0.0f, 0},          {-0.0f, 0},
      {std::nanf(""), 0}, {-std::nanf(""), 0}, {kInf, 32767},      {-kInf, -32768},
      {0.99999f, 32767},  {-0.99999f, -32767},  // truncation, not rounding or flooring
      {-0.00002f, 0},     {3.0e38f, 32767},    {-3.0e38f, -32768},
  };
  for (const auto& c : cases) {
    const std::vector<float> one = {c.sample};
    EXPECT_EQ(decode_s16le(interleaved_to_mono_s16le(one, 1)),
              std::vector<std::int16_t>{c.expected})
        << "sample " << c.sample;
  }
  // The same values in long buffers of every common layout, so that bulk
  // paths and their tails see each case in every position of a block.
  for (std::uint16_t channels = 1; channels <= 3; ++channels) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::vector<float> interleaved;
      std::vector<std::int16_t> expected;
      for (std::size_t i = 0; i < shift; ++i) {
        interleaved.insert(interleaved.end(), channels, 0.5f);
        expected.push_back(16384);
      }
      for (const auto& c : cases) {
        interleaved.push_back(c.sample);
        interleaved.insert(interleaved.end(), channels - 1u, std::nanf(""));
        expected.push_back(c.expected);
      }
      EXPECT_EQ(decode_s16le(interleaved_to_mono_s16le(interleaved, channels)), expected)
          << channels << " channels, shifted by " << shift;
    }
  }
}

TEST(InterleavedToMono, UnsignedIsRecentredAndSignedPassesThrough) {
  const std::vector<std::uint16_t> unsigned_samples = {0, 32768, 65535, 1};
  EXPECT_EQ(decode_s16le(interleaved_to_mono_s16le(unsigned_samples, 1)),
            (std::vector<std::int16_t>{-32768, 0, 32767, -32767}));

  const std::vector<std::int16_t> signed_samples = {-32768, 5, 9, 32767, 7, 9, -1, 0, 0};
  EXPECT_EQ(decode_s16le(interleaved_to_mono_s16le(signed_samples, 3)),
            (std::vector<std::int16_t>{-32768, 32767, -1}));
  EXPECT_EQ(interleaved_to_mono_s16le(std::vector<std::int16_t>{-2}, 1), (Bytes{0xFE, 0xFF}));
}

TEST(InterleavedToMono, PartialFramesAndZeroChannelsYieldNothingExtra) {
  const std::vector<float> five = {0.5f, 0.1f, -0.5f, 0.1f, 0.25f};
  EXPECT_EQ(decode_s16le(interleaved_to_mono_s16le(five, 2)),
            (std::vector<std::int16_t>{16384, -16384}));
  EXPECT_TRUE(interleaved_to_mono_s16le(std::vector<float>{0.5f}, 2).empty());
  EXPECT_TRUE(interleaved_to_mono_s16le(std::vector<std::int16_t>{1, 2, 3, 4}, 0).empty());
  EXPECT_TRUE(interleaved_to_mono_s16le(std::vector<std::uint16_t>{1, 2, 3}, 4).empty());
  EXPECT_EQ(interleaved_to_mono_s16le(std::vector<std::uint16_t>{65535, 0, 0, 0, 0}, 4).size(), 2u);
  EXPECT_TRUE(interleaved_to_mono_s16le(std::span<const float>{}, 2).empty());
}

}  // namespace
}  // namespace sorvanel::audio_engine
