/*
 * Reads the produced bytes back at fixed offsets and compares them with numbers worked out by
 * hand, independently of the writing helpers. Whole files are built for small inputs, while sizes
 * near 2^32 go to the header function alone, which takes a length and needs no data.
 */
#include "tts/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvanel::tts {
namespace {

// Each byte is widened before its shift, since a top byte of 80 hex or more would reach the sign
// bit of an int. The caller must keep at + 3 inside the span.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::string tag_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::string(b.begin() + at, b.begin() + at + 4);
}

TEST(Wav, NoPiecesGiveTheBareHeader) {
  const auto wav = assemble_pcm_s16le_wav({}, 24000);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(tag_at(wav, 0), "RIFF");
  // The RIFF size leaves out its own tag and field: 44 - 8 = 36.
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(tag_at(wav, 8), "WAVE");
  EXPECT_EQ(tag_at(wav, 12), "fmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 24000u);
  EXPECT_EQ(u32_at(wav, 28), 48000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(tag_at(wav, 36), "data");
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(Wav, PiecesFollowTheHeaderWholeAndUnpadded) {
  const std::vector<std::string> pieces = {"abc", "defgh"};
  const auto wav = assemble_pcm_s16le_wav(pieces, 24000);
  // 44 + 3 + 5 = 52 bytes in all, with a RIFF size of 36 + 8 = 44.
  ASSERT_EQ(wav.size(), 52u);
  EXPECT_EQ(u32_at(wav, 4), 44u);
  EXPECT_EQ(u32_at(wav, 40), 8u);
  EXPECT_EQ(std::string(wav.begin() + 44, wav.end()), "abcdefgh");

  // An odd total: no pad byte is added.
  const std::vector<std::string> odd = {"abc", "", "de", "f", "ghi"};
  // The pieces add up to 3 + 0 + 2 + 1 + 3 = 9 bytes; the empty one leaves no trace.
  const auto odd_wav = assemble_pcm_s16le_wav(odd, 16000);
  ASSERT_EQ(odd_wav.size(), 53u);
  EXPECT_EQ(u32_at(odd_wav, 40), 9u);
  EXPECT_EQ(u32_at(odd_wav, 4), 45u);
  EXPECT_EQ(u32_at(odd_wav, 28), 32000u);
  EXPECT_EQ(std::string(odd_wav.begin() + 44, odd_wav.end()), "abcdefghi");
}

TEST(Wav, SizesAndByteRateSaturate) {
  constexpr std::uint32_t kMax = 4294967295u;
  struct Case {
    std::uint64_t data;
    std::uint32_t rate;
    std::uint32_t riff;
    std::uint32_t byte_rate;
    std::uint32_t data_size;
  };
  // With kMax - 36 data bytes the RIFF size is exactly kMax; one byte more and it saturates while
  // the data size is still exact. Likewise 2147483647 * 2 = 4294967294 fits, but doubling
  // 2147483648 gives 2^32 and is capped.
  const Case cases[] = {
      {kMax - 36, 24000, kMax, 48000, kMax - 36},
      {kMax - 35, 24000, kMax, 48000, kMax - 35},
      {kMax, 24000, kMax, 48000, kMax},
      {std::uint64_t{kMax} + 1, 24000, kMax, 48000, kMax},
      {std::uint64_t{1} << 40, 24000, kMax, 48000, kMax},
      {0, 2147483647u, 36, 4294967294u, 0},
      {0, 2147483648u, 36, kMax, 0},
      {0, kMax, 36, kMax, 0},
  };
  for (const auto& c : cases) {
    const auto h = pcm_s16le_wav_header(c.data, c.rate);
    EXPECT_EQ(u32_at(h, 4), c.riff) << c.data << " " << c.rate;
    // The sample rate is stored unchanged even where the byte rate saturates.
    EXPECT_EQ(u32_at(h, 24), c.rate);
    EXPECT_EQ(u32_at(h, 28), c.byte_rate) << c.rate;
    EXPECT_EQ(u32_at(h, 40), c.data_size) << c.data;
  }
}

}  // namespace
}  // namespace sorvanel::tts
