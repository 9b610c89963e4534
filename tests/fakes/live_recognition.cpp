#include "live_recognition.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "fake_recognition.hpp"
#include "stt/mock.hpp"

namespace sorvanel::fakes {

using ordered_json = nlohmann::ordered_json;

namespace {

// The mean square of a block's samples above which it is voiced.
const double kVoicedMeanSquare =
    32768.0 * 32768.0 * std::pow(10.0, LiveRecognizer::kVoicedDbfs / 10.0);

ordered_json control_token(std::string_view text) {
  ordered_json t;
  t["text"] = std::string(text);
  t["is_final"] = true;
  return t;
}

}  // namespace

LiveRecognizer::LiveRecognizer(std::uint32_t sample_rate, std::string language_a,
                               std::string language_b)
    : rate_(sample_rate == 0 ? 1 : sample_rate),
      language_a_(std::move(language_a)),
      language_b_(std::move(language_b)),
      block_samples_(rate_ < 10 ? 1 : rate_ / 10),
      words_(sentence_words(0, language_a_)) {}

std::string LiveRecognizer::sentence_text(std::size_t index, std::string_view language) {
  const stt::MockSentence& row = stt::kMockSentences[index % stt::kMockSentenceCount];
  if (language == "en") return std::string(row.english);
  if (language == "ko") return std::string(row.korean);
  return "[" + std::string(language) + "] " + std::string(row.english);
}

std::vector<std::string> LiveRecognizer::sentence_words(std::size_t index,
                                                        std::string_view language) {
  const std::string text = sentence_text(index, language);
  // The "[xx] " of another language stays with the first word, so that it
  // costs no word of its own.
  std::size_t from = 0;
  if (text.starts_with('[')) from = text.find(' ') + 1;
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t at = text.find(' ', from); at != std::string::npos; at = text.find(' ', start)) {
    words.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  words.push_back(text.substr(start));
  return words;
}

std::uint64_t LiveRecognizer::audio_ms() const { return samples_ * 1000 / rate_; }

std::vector<std::string> LiveRecognizer::audio(std::string_view pcm) {
  std::vector<std::string> out;
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(pcm);
    pcm = joined;
    carry_.clear();
  }
  const std::size_t whole = pcm.size() / 2 * 2;
  for (std::size_t i = 0; i < whole; i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                  static_cast<std::uint8_t>(pcm[i + 1]) << 8);
    block_energy_ += static_cast<double>(sample) * sample;
    ++samples_;
    if (++block_filled_ == block_samples_) end_block(out);
  }
  carry_.assign(pcm.substr(whole));
  return out;
}

void LiveRecognizer::end_block(std::vector<std::string>& out) {
  const bool voiced = block_energy_ / static_cast<double>(block_filled_) > kVoicedMeanSquare;
  block_energy_ = 0.0;
  block_filled_ = 0;
  if (voiced) {
    unvoiced_blocks_ = 0;
    if (++voiced_blocks_ < kBlocksPerWord) return;
    voiced_blocks_ = 0;
    ++said_;
    out.push_back(line_message());
    if (said_ == words_.size()) {
      out.push_back(closing_message("<end>"));
      next_utterance();
    }
  } else if (said_ > 0 && ++unvoiced_blocks_ == kUnvoicedBlocksToEnd) {
    out.push_back(closing_message("<end>"));
    next_utterance();
  }
}

std::vector<std::string> LiveRecognizer::finalize() {
  std::vector<std::string> out{closing_message("<fin>")};
  if (said_ > 0) next_utterance();
  return out;
}

ordered_json LiveRecognizer::words_said(bool is_final) const {
  ordered_json tokens = ordered_json::array();
  for (std::size_t i = 0; i < said_; ++i) {
    ordered_json t;
    t["text"] = i == 0 ? words_[i] : " " + words_[i];
    t["is_final"] = is_final;
    t["language"] = language_a_;
    t["translation_status"] = "original";
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::string LiveRecognizer::line_message() const {
  ordered_json j;
  j["tokens"] = words_said(false);
  j["final_audio_proc_ms"] = final_ms_;
  j["total_audio_proc_ms"] = audio_ms();
  return j.dump();
}

std::string LiveRecognizer::closing_message(std::string_view control) const {
  ordered_json tokens = words_said(true);
  if (said_ > 0) {
    ordered_json t;
    t["text"] = sentence_text(sentence_, language_b_);
    t["is_final"] = true;
    t["language"] = language_b_;
    t["translation_status"] = "translation";
    t["source_language"] = language_a_;
    tokens.push_back(std::move(t));
  }
  tokens.push_back(control_token(control));
  ordered_json j;
  j["tokens"] = std::move(tokens);
  j["final_audio_proc_ms"] = audio_ms();
  j["total_audio_proc_ms"] = audio_ms();
  return j.dump();
}

void LiveRecognizer::next_utterance() {
  final_ms_ = audio_ms();
  ++sentence_;
  words_ = sentence_words(sentence_, language_a_);
  said_ = 0;
  voiced_blocks_ = 0;
  unvoiced_blocks_ = 0;
}

void serve_live_recognition(FakeServer& server, LiveRecognitionOptions options) {
  auto admit = [admit_key = std::move(options.admit_key)](
                   const RecordedRequest& request) -> std::optional<HttpReply> {
    const auto key = presented_recognition_key(request);
    if (!key) return recognition_refusal("Missing API key");
    if (admit_key && !admit_key(*key)) return recognition_refusal("Invalid temporary API key");
    return std::nullopt;
  };
  auto serve = [log = std::move(options.log),
                drop_after = options.drop_after_messages](WsSession& ws) {
    auto first = ws.read();
    if (!first) return;
    std::expected<RecognitionConfiguration, std::string> config =
        std::unexpected("the first frame must be the configuration text");
    if (first->text) config = read_recognition_configuration(first->data);
    if (!config) {
      if (log) log("recognition: configuration refused: " + config.error());
      ordered_json report;
      report["error_code"] = 400;
      report["error_message"] = config.error();
      if (ws.send_text(report.dump())) ws.close(1000);
      return;
    }
    if (log) {
      log("recognition: configuration sample_rate=" + std::to_string(config->sample_rate) +
          " languages=" + config->language_a + "," + config->language_b);
    }
    LiveRecognizer recognizer(config->sample_rate, config->language_a, config->language_b);
    bool audio_seen = false;
    std::size_t sent = 0;
    while (auto frame = ws.read()) {
      std::vector<std::string> due;
      if (!frame->text) {
        if (!audio_seen && log) log("recognition: audio");
        audio_seen = true;
        due = recognizer.audio(frame->data);
      } else {
        auto j = ordered_json::parse(frame->data, nullptr, false);
        if (j.is_object() && j.contains("type") && j["type"] == "finalize") {
          due = recognizer.finalize();
        }
      }
      for (const auto& message : due) {
        if (drop_after && sent >= *drop_after) {
          if (log) log("recognition: dropping the connection");
          ws.drop();
          return;
        }
        // Stamped as it is handed to the socket: a reader may act on it
        // before the write returns here.
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        if (!ws.send_text(message)) return;
        ++sent;
        if (log) {
          log("recognition: message " + std::to_string(sent) +
              " sent_us=" + std::to_string(now.count()));
        }
      }
    }
  };
  server.websocket(std::string(kLiveRecognitionPath), std::move(serve), std::move(admit));
}

}  // namespace sorvanel::fakes
