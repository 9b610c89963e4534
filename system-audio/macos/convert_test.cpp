/*
 * Pins down the conversion of captured audio to 16-bit samples, byte for byte, together with the
 * exact texts of the error messages. The helpers build raw input and expected output, and one
 * table runs them through convert_audio_buffer. Formats it cannot convert are expected to give no
 * value, which is distinct from an empty result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "system-audio/error.hpp"
#include "system-audio/macos/ffi.hpp"
#include "system-audio/macos/stream.hpp"

namespace sorvanel::system_audio::macos {
namespace {

// Copies the floats in the machine's own byte order, four bytes to a sample.
std::vector<std::uint8_t> float_bytes(std::vector<float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Writes the low byte first by hand, so the expected bytes do not depend on the machine: 16383 is
// 0x3fff and becomes ff 3f.
Bytes pcm(std::vector<std::int16_t> samples) {
  Bytes out;
  for (auto s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// The flag only declares the layout; the caller has to arrange the samples in planes to match it.
ffi::StreamBasicDescription float_format(std::uint32_t channels, bool non_interleaved = false) {
  std::uint32_t flags = ffi::kAudioFormatFlagIsFloat;
  if (non_interleaved) flags |= ffi::kAudioFormatFlagIsNonInterleaved;
  return {48000, ffi::kAudioFormatLinearPcm, flags, channels, 32};
}

struct ConvertCase {
  const char* name;
  ffi::StreamBasicDescription format;
  std::vector<std::uint8_t> bytes;
  std::optional<Bytes> expected;  // nothing: unsupported format
};

TEST(ConvertAudioBuffer, ProducesMonoSixteenBitByTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Cut inside a float: three bytes hold no whole sample, and the six bytes below hold one sample
  // and half of the next.
  std::vector<std::uint8_t> three_of_a_float = float_bytes({0.5f});
  three_of_a_float.resize(3);
  std::vector<std::uint8_t> float_and_a_half = float_bytes({0.5f, 0.25f});
  float_and_a_half.resize(6);

  // Positive values scale by 32767 and negative ones by 32768, then truncate: 0.5 gives 16383.5
  // and so 16383, while -0.5 gives -16384. Stereo averages first: 0.5 and 0.25 make 0.375, which
  // gives 12287. In the three-channel case the lone 0.75 is still divided by three, so it counts
  // as 0.25 and gives 8191.
  const std::vector<ConvertCase> cases = {
      {"mono scales asymmetrically and clamps", float_format(1),
       float_bytes({0.5f, -0.5f, 1.0f, -1.0f, 1.5f}), pcm({16383, -16384, 32767, -32768, 32767})},
      {"mono NaN and infinities", float_format(1), float_bytes({nan, inf, -inf, -1.5f, 0.0f}),
       pcm({0, 32767, -32768, -32768, 0})},
      {"values truncate toward zero on both sides", float_format(1),
       float_bytes({0.00002f, -0.00002f, 0.99999f}), pcm({0, 0, 32766})},
      {"interleaved stereo averages each frame", float_format(2),
       float_bytes({0.5f, 0.25f, -1.0f, 1.0f}), pcm({12287, 0})},
      {"non-interleaved stereo keeps the first plane", float_format(2, true),
       float_bytes({0.5f, -0.5f, 0.25f, -0.25f, 0.9f, 0.9f, 0.9f, 0.9f}),
       pcm({16383, -16384, 8191, -8192})},
      {"three channels, a trailing partial frame averaged over all three", float_format(3),
       float_bytes({0.25f, 0.25f, 0.25f, -0.5f, -0.5f, -0.5f, 0.75f}), pcm({8191, -16384, 8191})},
      {"zero channels read as mono", float_format(0), float_bytes({-0.5f}), pcm({-16384})},
      {"trailing bytes short of a float are ignored", float_format(1), float_and_a_half,
       pcm({16383})},
      {"three bytes of float data give nothing", float_format(1), three_of_a_float, Bytes{}},
      {"16-bit integers pass unchanged",
       {48000, ffi::kAudioFormatLinearPcm, 0, 2, 16},
       {1, 2, 3, 4, 5, 6},
       Bytes{1, 2, 3, 4, 5, 6}},
      {"24-bit integers are unsupported",
       {48000, ffi::kAudioFormatLinearPcm, 0, 1, 24},
       {1, 2, 3},
       std::nullopt},
      {"another format identifier is unsupported",
       {48000, 0x61616320 /* 'aac ' */, ffi::kAudioFormatFlagIsFloat, 1, 32},
       float_bytes({0.5f}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps "unsupported" apart from "nothing to convert": three bytes of
    // float data must give a present but empty result.
    EXPECT_EQ(convert_audio_buffer(c.format, c.bytes), c.expected) << c.name;
  }
}

TEST(ConvertAudioBuffer, UnsupportedFormatMessageIsHexForIdAndFlags) {
  // The id and the flags are in hex without leading zeros, so 0x0c prints as 0xc, while the bits
  // stay decimal.
  EXPECT_EQ(unsupported_format_message({44100, ffi::kAudioFormatLinearPcm, 0x0c, 1, 24}),
            "Unsupported audio format: id=0x6c70636d flags=0xc bits=24");
}

TEST(SystemAudioError, DisplayTexts) {
  // One row for each kind of error built here; the kinds made without an argument have a fixed
  // text, the others append theirs after a colon.
  const std::vector<std::pair<SystemAudioError, std::string>> cases = {
      {SystemAudioError::permission_denied("screen"), "Permission denied: screen"},
      {SystemAudioError::already_running(), "Capture already running"},
      {SystemAudioError::not_running(), "Capture not running"},
      {SystemAudioError::no_audio_sources(), "No audio sources available"},
      {SystemAudioError::source_not_found("a, b"), "Source not found: a, b"},
      {SystemAudioError::platform_error("boom"), "Platform error: boom"},
      {SystemAudioError::configuration_error("rate"), "Configuration error: rate"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace sorvanel::system_audio::macos
