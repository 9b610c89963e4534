#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::tts {

inline constexpr std::size_t kWavHeaderSize = 44;

// The canonical 44-byte header of 16-bit mono integer PCM, little-endian.
// The RIFF size, the byte rate and the data size saturate at 2^32 - 1.
std::array<std::uint8_t, kWavHeaderSize> pcm_s16le_wav_header(std::uint64_t data_bytes,
                                                              std::uint32_t sample_rate);

// A WAV file of the pieces (16-bit little-endian mono samples, neither
// checked nor converted) in order, each copied whole, with no pad byte after
// an odd total. Allocated once, at its final size.
std::vector<std::uint8_t> assemble_pcm_s16le_wav(std::span<const std::string> pieces,
                                                 std::uint32_t sample_rate);

}  // namespace sorvanel::tts
