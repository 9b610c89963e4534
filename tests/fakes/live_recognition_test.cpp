// The recognition stand-in's rule, read back through the application's own
// protocol reader: what a stream of audio makes it say.
#include "live_recognition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "stt/protocol.hpp"

namespace sorvanel::fakes {
namespace {

// Mono 16-bit PCM: `seconds` of a 440 Hz tone at `dbfs` RMS, or silence.
std::string tone(std::uint32_t rate, double seconds, double dbfs = -9.0) {
  const double amplitude = 32768.0 * std::sqrt(2.0) * std::pow(10.0, dbfs / 20.0);
  std::string pcm;
  const auto n = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * 440 * i / rate);
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
    pcm.push_back(static_cast<char>(s & 0xFF));
    pcm.push_back(static_cast<char>(s >> 8));
  }
  return pcm;
}

std::string silence(std::uint32_t rate, double seconds) {
  return std::string(2 * static_cast<std::size_t>(rate * seconds), '\0');
}

// What one message means to the application.
struct Heard {
  std::string original;  // the original tokens' text
  bool original_final = false;
  std::string translation;  // the translated tokens' text
  std::string translation_language;
  bool endpoint = false;
  bool finalized = false;
  std::uint64_t final_ms = 0;
  std::uint64_t total_ms = 0;
};

Heard read(const std::string& message) {
  auto parsed = stt::parse_server_message(message);
  EXPECT_TRUE(parsed) << message;
  Heard h;
  if (!parsed) return h;
  h.original_final = true;
  for (const auto& t : parsed->tokens) {
    if (t.translation_status == "translation") {
      EXPECT_TRUE(t.is_final);
      h.translation += t.text;
      h.translation_language = t.language.value_or("");
    } else {
      h.original += t.text;
      h.original_final = h.original_final && t.is_final;
    }
  }
  h.endpoint = parsed->endpoint;
  h.finalized = parsed->finalized;
  h.final_ms = parsed->final_audio_proc_ms;
  h.total_ms = parsed->total_audio_proc_ms;
  return h;
}

// Feeds the audio in pieces of an awkward size (odd, so samples straddle
// them) and reads every message.
std::vector<Heard> feed(LiveRecognizer& r, const std::string& pcm, std::size_t piece = 1001) {
  std::vector<Heard> out;
  for (std::size_t at = 0; at < pcm.size(); at += piece) {
    for (const auto& m : r.audio(std::string_view(pcm).substr(at, piece))) out.push_back(read(m));
  }
  return out;
}

class LiveRecognizerRates : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LiveRecognizerRates, ToneBurstsGrowTheLineThenCloseItWithTheTranslation) {
  const std::uint32_t rate = GetParam();
  LiveRecognizer r(rate, "en", "ko");
  // 2 s of tone: the first sentence's five words take 1.5 s and close it;
  // the sixth 300 ms starts the second sentence, which the silence closes.
  const auto heard = feed(r, tone(rate, 2.0) + silence(rate, 1.0));
  ASSERT_EQ(heard.size(), 8u);
  const std::vector<std::string> growing{"Hello,", "Hello, welcome", "Hello, welcome to",
                                         "Hello, welcome to the", "Hello, welcome to the meeting."};
  for (std::size_t i = 0; i < growing.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].original, growing[i]);
    EXPECT_FALSE(heard[i].original_final);
    EXPECT_TRUE(heard[i].translation.empty());
    EXPECT_FALSE(heard[i].endpoint);
    EXPECT_EQ(heard[i].total_ms, 300 * (i + 1));
  }
  EXPECT_EQ(heard[5].original, "Hello, welcome to the meeting.");
  EXPECT_TRUE(heard[5].original_final);
  EXPECT_EQ(heard[5].translation, "안녕하세요, 회의에 오신 것을 환영합니다.");
  EXPECT_EQ(heard[5].translation_language, "ko");
  EXPECT_TRUE(heard[5].endpoint);
  EXPECT_EQ(heard[5].final_ms, 1500u);

  EXPECT_EQ(heard[6].original, "Today");
  EXPECT_FALSE(heard[6].original_final);
  EXPECT_EQ(heard[6].final_ms, 1500u);  // the closed utterance's end
  // Closed after 700 ms without voice: only the word heard is final.
  EXPECT_EQ(heard[7].original, "Today");
  EXPECT_TRUE(heard[7].original_final);
  EXPECT_EQ(heard[7].translation, "오늘은 분기별 결과에 대해 논의하겠습니다.");
  EXPECT_TRUE(heard[7].endpoint);
  EXPECT_EQ(heard[7].final_ms, 2700u);
}

INSTANTIATE_TEST_SUITE_P(Rates, LiveRecognizerRates, ::testing::Values(16000u, 48000u));

TEST(LiveRecognizer, SilenceSaysNothingButAFinalizeIsAnswered) {
  LiveRecognizer r(16000, "en", "ko");
  EXPECT_TRUE(feed(r, silence(16000, 5.0)).empty());
  const auto answer = r.finalize();
  ASSERT_EQ(answer.size(), 1u);
  const Heard h = read(answer[0]);
  EXPECT_TRUE(h.finalized);
  EXPECT_FALSE(h.endpoint);
  EXPECT_TRUE(h.original.empty());
  EXPECT_TRUE(h.translation.empty());
  EXPECT_EQ(h.total_ms, 5000u);
}

TEST(LiveRecognizer, AFinalizeClosesTheOpenUtteranceAndTheNextStartsAnotherSentence) {
  LiveRecognizer r(16000, "en", "ko");
  ASSERT_EQ(feed(r, tone(16000, 0.6)).size(), 2u);
  const auto answer = r.finalize();
  ASSERT_EQ(answer.size(), 1u);
  const Heard closed = read(answer[0]);
  EXPECT_EQ(closed.original, "Hello, welcome");
  EXPECT_TRUE(closed.original_final);
  EXPECT_EQ(closed.translation, "안녕하세요, 회의에 오신 것을 환영합니다.");
  EXPECT_TRUE(closed.finalized);
  EXPECT_FALSE(closed.endpoint);
  const auto next = feed(r, tone(16000, 0.3));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].original, "Today");
}

TEST(LiveRecognizer, VoiceIsSoundAboveMinus45Dbfs) {
  struct Case {
    double dbfs;
    std::size_t messages;
  };
  for (const Case c : {Case{-50.0, 0}, Case{-46.0, 0}, Case{-44.0, 2}, Case{-20.0, 2}}) {
    SCOPED_TRACE(c.dbfs);
    LiveRecognizer r(16000, "en", "ko");
    EXPECT_EQ(feed(r, tone(16000, 0.6, c.dbfs)).size(), c.messages);
  }
}

TEST(LiveRecognizer, PausesShorterThan700MsKeepTheUtteranceOpen) {
  LiveRecognizer r(16000, "en", "ko");
  auto heard = feed(r, tone(16000, 0.3) + silence(16000, 0.6) + tone(16000, 0.3));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].original, "Hello, welcome");
  EXPECT_FALSE(heard[1].original_final);
  heard = feed(r, silence(16000, 0.7));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].original, "Hello, welcome");
  EXPECT_TRUE(heard[0].endpoint);
}

TEST(LiveRecognizer, VoiceBeforeTheFirstWordAddsUpAcrossSilence) {
  LiveRecognizer r(16000, "en", "ko");
  // Two voiced blocks, a long silence, then the third voiced block.
  EXPECT_TRUE(feed(r, tone(16000, 0.2) + silence(16000, 2.0)).empty());
  const auto heard = feed(r, tone(16000, 0.1));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].original, "Hello,");
}

TEST(LiveRecognizer, SentencesFollowTheLanguages) {
  struct Case {
    std::string a, b;
    std::string first_word, translation;
  };
  for (const Case& c : {
           Case{"ko", "en", "안녕하세요,", "Hello, welcome to the meeting."},
           Case{"fr", "en", "[fr] Hello,", "Hello, welcome to the meeting."},
           Case{"en", "de", "Hello,", "[de] Hello, welcome to the meeting."},
       }) {
    SCOPED_TRACE(c.a + "->" + c.b);
    LiveRecognizer r(16000, c.a, c.b);
    auto heard = feed(r, tone(16000, 0.3));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].original, c.first_word);
    heard = feed(r, silence(16000, 0.7));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].translation, c.translation);
    EXPECT_EQ(heard[0].translation_language, c.b);
  }
}

TEST(LiveRecognizer, SentencesCycleThroughTheMockSentences) {
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(LiveRecognizer::sentence_text(i + 7, "en"), LiveRecognizer::sentence_text(i, "en"));
  }
  EXPECT_NE(LiveRecognizer::sentence_text(1, "en"), LiveRecognizer::sentence_text(0, "en"));
}

}  // namespace
}  // namespace sorvanel::fakes
