/*
 * Builds a WAV file in memory as a fixed header followed by the raw bytes of the pieces. The sizes
 * are summed first, because the header states the data length ahead of the data. Numbers are
 * stored by shifting out single bytes, so the output is little-endian on any host.
 */
#include "tts/wav.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sorvanel::tts {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The minimum is taken in 64 bits before narrowing, so 2^32 becomes 4294967295 instead of wrapping
// to 0.
std::uint32_t saturate(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The array type admits only literals of four characters; their terminating zero is not copied.
void put_tag(std::uint8_t* at, const char (&tag)[5]) { std::memcpy(at, tag, 4); }

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> pcm_s16le_wav_header(std::uint64_t data_bytes,
                                                              std::uint32_t sample_rate) {
  const std::uint32_t data_size = saturate(data_bytes);
  std::array<std::uint8_t, kWavHeaderSize> h{};
  put_tag(&h[0], "RIFF");
  // Counts what follows this field: 36 more header bytes and the data. The sum is widened because
  // it can exceed 32 bits.
  put_u32(&h[4], saturate(std::uint64_t{data_size} + 36));
  put_tag(&h[8], "WAVE");
  put_tag(&h[12], "fmt ");
  put_u32(&h[16], 16);  // format chunk length
  put_u16(&h[20], 1);   // integer PCM
  put_u16(&h[22], 1);   // one channel
  put_u32(&h[24], sample_rate);
  put_u32(&h[28], saturate(std::uint64_t{sample_rate} * 2));  // bytes per second
  put_u16(&h[32], 2);                                         // bytes per frame
  put_u16(&h[34], 16);                                        // bits per sample
  put_tag(&h[36], "data");
  put_u32(&h[40], data_size);
  return h;
}

std::vector<std::uint8_t> assemble_pcm_s16le_wav(std::span<const std::string> pieces,
                                                 std::uint32_t sample_rate) {
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<std::uint8_t> out;
  out.reserve(kWavHeaderSize + total);
  const auto header = pcm_s16le_wav_header(total, sample_rate);
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace sorvanel::tts
