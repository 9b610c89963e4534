#pragma once

// A recognition stand-in that follows the audio it is sent, for running the
// application offline: where the scripted FakeRecognitionService plays what
// a test wrote, this one "hears" sound and answers the way the real-time
// service does when someone speaks.
//
// The rule, on audio time (the samples received, never the wall clock), in
// blocks of 100 ms:
//  - a block whose RMS level is above -45 dBFS is voiced;
//  - every third voiced block of an utterance adds the next word of the
//    current sentence, and the line so far is sent as non-final tokens;
//  - after the sentence's last word, or after 7 unvoiced blocks that follow a
//    word, the words said are sent as final tokens, then the sentence's
//    translation (final, translation_status "translation", in language_b),
//    then "<end>", which closes the utterance;
//  - silence with no word sends nothing; {"type":"finalize"} is answered with
//    "<fin>", after the words of an open utterance and its translation as
//    final tokens.
// Sentences follow stt::kMockSentences, one per utterance, in turn: the
// English text for "en", the Korean one for "ko", "[xx] " and the English
// text for any other language xx. The original is in language_a.
//
//   serve_live_recognition(server, {.admit_key = [&](std::string_view key) {
//     return keys.take(key); }});
//   server.start();

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fake_server.hpp"

namespace sorvanel::fakes {

// The rule above for one connection: audio in, the service's messages out.
class LiveRecognizer {
 public:
  static constexpr double kVoicedDbfs = -45.0;
  static constexpr std::size_t kBlocksPerWord = 3;
  static constexpr std::size_t kUnvoicedBlocksToEnd = 7;

  LiveRecognizer(std::uint32_t sample_rate, std::string language_a, std::string language_b);

  // 16-bit little-endian mono samples, in pieces of any size; gives the
  // messages due, in order.
  std::vector<std::string> audio(std::string_view pcm);
  // The answer to {"type":"finalize"}.
  std::vector<std::string> finalize();

  // The sentence of utterance `index` in `language`, as words: the pieces
  // of its text between spaces.
  static std::vector<std::string> sentence_words(std::size_t index, std::string_view language);
  static std::string sentence_text(std::size_t index, std::string_view language);

 private:
  void end_block(std::vector<std::string>& out);
  // The words heard so far as original tokens.
  nlohmann::ordered_json words_said(bool is_final) const;
  std::string line_message() const;
  std::string closing_message(std::string_view control) const;
  void next_utterance();
  std::uint64_t audio_ms() const;

  std::uint32_t rate_;
  std::string language_a_;
  std::string language_b_;
  std::size_t block_samples_;

  std::uint64_t samples_ = 0;        // every sample received
  std::string carry_;                // an odd byte left from the last piece
  std::size_t block_filled_ = 0;     // samples of the current block so far
  double block_energy_ = 0.0;        // their sum of squares
  std::uint64_t final_ms_ = 0;       // audio up to the end of the last utterance
  std::size_t sentence_ = 0;         // utterances closed so far
  std::vector<std::string> words_;   // the current sentence
  std::size_t said_ = 0;             // its words heard so far
  std::size_t voiced_blocks_ = 0;    // toward the next word
  std::size_t unvoiced_blocks_ = 0;  // since the last word
};

struct LiveRecognitionOptions {
  // Whether the key an upgrade presents is admitted; without it any key is.
  // An upgrade without a key is always refused.
  std::function<bool(std::string_view key)> admit_key{};
  // What a connection goes through, one line each: the configuration with its
  // rate and languages, the first audio frame, and each message sent with
  // the wall clock in microseconds when it was handed to the socket (a whole-application test
  // lines those up with what the windows show).
  std::function<void(std::string_view line)> log{};
  // After this many messages a connection is dropped without a close frame,
  // as a service that goes away does.
  std::optional<std::size_t> drop_after_messages{};
};

// Serves LiveRecognizer at "/transcribe-websocket" on `server`: the key
// travels on the upgrade request ("Authorization: Bearer <key>", refused
// with HTTP 401 as the service does), the first frame is the configuration
// (read by read_recognition_configuration; a refused one gets an error
// report and a close), and keepalives are read and ignored.
inline constexpr std::string_view kLiveRecognitionPath = "/transcribe-websocket";
void serve_live_recognition(FakeServer& server, LiveRecognitionOptions options = {});

}  // namespace sorvanel::fakes
