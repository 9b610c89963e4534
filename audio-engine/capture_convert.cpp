// The conversion of a device's interleaved samples to the mono 16-bit
// little-endian bytes that the rest of the application carries: the first
// channel of each frame, float samples scaled by 32768 and clipped.
#include "capture.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvanel::audio_engine {
namespace {

inline std::int16_t to_s16(std::int16_t s) { return s; }

inline std::int16_t to_s16(std::uint16_t s) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(s) - 32768);
}

// The limits are applied on the float because converting a NaN or an
// out-of-range float to an integer is undefined. The compiler keeps IEEE
// NaN semantics and so turns plain comparisons into branches, which clipped
// input mispredicts; on x86 the min/max instructions give selects instead.
#if defined(__SSE2__)
inline __m128 limit_s16(__m128 s) {
  __m128 v = _mm_mul_ps(s, _mm_set1_ps(32768.0f));
  v = _mm_max_ps(v, _mm_set1_ps(-32768.0f));  // a NaN yields the second operand
  v = _mm_min_ps(v, _mm_set1_ps(32767.0f));
  return _mm_and_ps(v, _mm_cmpord_ps(s, s));  // NaN lanes become 0
}

inline std::int16_t to_s16(float s) {
  return static_cast<std::int16_t>(_mm_cvttss_si32(limit_s16(_mm_set_ss(s))));
}
#else
inline std::int16_t to_s16(float s) {
  float v = s * 32768.0f;
  v = v > -32768.0f ? v : -32768.0f;  // a NaN lands here and is replaced below
  v = v < 32767.0f ? v : 32767.0f;
  v = s == s ? v : 0.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(v));
}
#endif

template <typename T>
void convert_frames(const T* in, std::size_t frames, std::size_t stride, std::uint8_t* out) {
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::uint16_t>(to_s16(in[f * stride]));
    out[2 * f] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * f + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Mono and stereo float, the layouts a device delivers, four frames at a time.
template <>
void convert_frames<float>(const float* in, std::size_t frames, std::size_t stride,
                           std::uint8_t* out) {
  std::size_t f = 0;
  if (stride == 1 || stride == 2) {
    for (; f + 4 <= frames; f += 4) {
      __m128 s;
      if (stride == 1) {
        s = _mm_loadu_ps(in + f);
      } else {
        const __m128 a = _mm_loadu_ps(in + 2 * f);
        const __m128 b = _mm_loadu_ps(in + 2 * f + 4);
        s = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // channel 0 of each frame
      }
      const __m128i i32 = _mm_cvttps_epi32(limit_s16(s));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * f), _mm_packs_epi32(i32, i32));
    }
  }
  for (; f < frames; ++f) {
    const auto v = static_cast<std::uint16_t>(to_s16(in[f * stride]));
    out[2 * f] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * f + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}
#endif

template <typename T>
Bytes first_channel_s16le(std::span<const T> samples, std::uint16_t channels) {
  if (channels == 0) return {};
  const std::size_t frames = samples.size() / channels;
  Bytes out(frames * 2);
  convert_frames<T>(samples.data(), frames, channels, out.data());
  return out;
}

}  // namespace

Bytes interleaved_to_mono_s16le(std::span<const std::int16_t> samples, std::uint16_t channels) {
  return first_channel_s16le(samples, channels);
}

Bytes interleaved_to_mono_s16le(std::span<const std::uint16_t> samples, std::uint16_t channels) {
  return first_channel_s16le(samples, channels);
}

Bytes interleaved_to_mono_s16le(std::span<const float> samples, std::uint16_t channels) {
  return first_channel_s16le(samples, channels);
}

}  // namespace sorvanel::audio_engine
