#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"

namespace sorvanel::stt {

// Recognition without the network: one fixed sentence and its translation
// per tick, all final, each tick its own line.
struct MockStt {
  std::string source_lang;
  std::vector<std::string> target_langs;
  std::uint64_t index = 0;
  std::uint64_t sequence = 0;
  std::int64_t time_ms = 0;

  // The transcription record, then one translation record per target.
  std::vector<SttResult> tick();
};

struct MockSentence {
  std::string_view english;
  std::string_view korean;
};

inline constexpr std::size_t kMockSentenceCount = 7;
extern const MockSentence kMockSentences[kMockSentenceCount];

}  // namespace sorvanel::stt
