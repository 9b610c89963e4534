// Cost of turning one buffer of 48 kHz stereo float samples into 16-bit mono,
// beside copying the same input bytes, in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture.hpp"

namespace {

std::vector<float> stereo_buffer(std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 1.2f * std::sin(static_cast<float>(i) * 0.01f);  // some beyond full scale
  }
  return samples;
}

void BM_F32StereoToS16Mono(benchmark::State& state) {
  const auto samples = stereo_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = sorvanel::audio_engine::interleaved_to_mono_s16le(samples, 2);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * 4));
}

void BM_MemcpySameInput(benchmark::State& state) {
  const auto samples = stereo_buffer(static_cast<std::size_t>(state.range(0)));
  std::vector<float> copy(samples.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * 4));
}

// 480 frames is a 10 ms callback at 48 kHz; 4096 a large one.
BENCHMARK(BM_F32StereoToS16Mono)->Arg(480)->Arg(4096);
BENCHMARK(BM_MemcpySameInput)->Arg(480)->Arg(4096);

}  // namespace
