#include "stt/mock.hpp"

#include <limits>

namespace sorvanel::stt {

const MockSentence kMockSentences[kMockSentenceCount] = {
    {"Hello, welcome to the meeting.", "안녕하세요, 회의에 오신 것을 환영합니다."},
    {"Today we will discuss the quarterly results.", "오늘은 분기별 결과에 대해 논의하겠습니다."},
    {"Our revenue grew by 15% this quarter.", "이번 분기 매출이 15% 성장했습니다."},
    {"Let me share the screen with everyone.", "화면을 모두와 공유하겠습니다."},
    {"Any questions so far?", "지금까지 질문이 있으신가요?"},
    {"The next steps are outlined in the document.", "다음 단계는 문서에 정리되어 있습니다."},
    {"Thank you for joining today.", "오늘 참여해 주셔서 감사합니다."},
};

namespace {

SttResult final_record(std::int64_t time_ms, std::uint64_t seqnum) {
  SttResult r;
  r.uid = 0;
  r.time = time_ms;
  r.seqnum = seqnum;
  r.end_of_segment = true;
  r.text_ts = time_ms;
  r.start_text_ts = time_ms;
  r.duration_ms = 0;
  r.sentence_end_index = 0;
  return r;
}

}  // namespace

std::vector<SttResult> MockStt::tick() {
  const MockSentence& row = kMockSentences[index % kMockSentenceCount];
  const std::string english(row.english);
  std::vector<SttResult> out;

  SttResult transcription = final_record(time_ms, ++sequence);
  transcription.data_type = "transcribe";
  transcription.words.push_back(SttWord{english, true});
  transcription.culture = source_lang;
  out.push_back(std::move(transcription));

  for (const auto& target : target_langs) {
    std::string text = target == "ko" ? std::string(row.korean) : "[" + target + "] " + english;
    SttResult translation = final_record(time_ms, ++sequence);
    translation.data_type = "translate";
    translation.trans.push_back(SttTranslation{true, target, {std::move(text)}});
    out.push_back(std::move(translation));
  }

  ++index;
  if (time_ms != std::numeric_limits<std::int64_t>::max()) ++time_ms;
  return out;
}

}  // namespace sorvanel::stt
