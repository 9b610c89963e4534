#include "fake_recognition.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace sorvanel::fakes {

using ordered_json = nlohmann::ordered_json;

RecognitionStep RecognitionStep::await_audio(std::size_t total_bytes) {
  RecognitionStep s;
  s.kind = Kind::AwaitAudio;
  s.audio_bytes = total_bytes;
  return s;
}

RecognitionStep RecognitionStep::send(std::string text) {
  RecognitionStep s;
  s.kind = Kind::Send;
  s.text = std::move(text);
  return s;
}

RecognitionStep RecognitionStep::error(int code, std::string message) {
  ordered_json j;
  j["error_code"] = code;
  j["error_message"] = std::move(message);
  return send(j.dump());
}

RecognitionStep RecognitionStep::ping(std::string payload) {
  RecognitionStep s;
  s.kind = Kind::Ping;
  s.text = std::move(payload);
  return s;
}

RecognitionStep RecognitionStep::close(std::uint16_t code) {
  RecognitionStep s;
  s.kind = Kind::Close;
  s.code = code;
  return s;
}

RecognitionStep RecognitionStep::drop() {
  RecognitionStep s;
  s.kind = Kind::Drop;
  return s;
}

RecognitionStep RecognitionStep::silence() {
  RecognitionStep s;
  s.kind = Kind::Silence;
  return s;
}

struct FakeRecognitionService::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<RecognitionRecord> records;

  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mu);
    f(records[index]);
    changed.notify_all();
  }
};

namespace {

constexpr std::string_view kFinalize = R"({"type":"finalize"})";
constexpr std::string_view kKeepAlive = R"({"type":"keepalive"})";

// Checks the configuration message the way the service reads it: every key,
// in its order, with its type. Returns why it is refused, or nothing.
std::optional<std::string> check_configuration(const std::string& text,
                                               std::uint32_t& sample_rate) {
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "the configuration is not a JSON object";
  const std::vector<std::string> keys{"api_key",
                                      "model",
                                      "audio_format",
                                      "sample_rate",
                                      "num_channels",
                                      "language_hints",
                                      "enable_endpoint_detection",
                                      "max_endpoint_delay_ms",
                                      "translation"};
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  if (got != keys) return "the configuration's keys are not the expected ones in order";
  if (!j["api_key"].is_string() || j["api_key"].get<std::string>().empty())
    return "api_key must be a non-empty text";
  if (!j["model"].is_string()) return "model must be a text";
  if (j["audio_format"] != "pcm_s16le") return "audio_format must be pcm_s16le";
  if (!j["sample_rate"].is_number_unsigned() || j["sample_rate"].get<std::uint64_t>() == 0 ||
      j["sample_rate"].get<std::uint64_t>() > 0xFFFFFFFFu)
    return "sample_rate must be a positive integer";
  if (j["num_channels"] != 1) return "num_channels must be 1";
  const auto& hints = j["language_hints"];
  if (!hints.is_array() || hints.empty()) return "language_hints must be a list of texts";
  for (const auto& h : hints) {
    if (!h.is_string()) return "language_hints must be a list of texts";
  }
  if (!j["enable_endpoint_detection"].is_boolean()) return "enable_endpoint_detection: boolean";
  if (!j["max_endpoint_delay_ms"].is_number_unsigned()) return "max_endpoint_delay_ms: integer";
  const auto& t = j["translation"];
  if (!t.is_object() || t.size() != 3 || t.begin().key() != "type" || t["type"] != "two_way" ||
      !t["language_a"].is_string() || !t["language_b"].is_string()) {
    return "translation must be a two-way translation";
  }
  sample_rate = j["sample_rate"].get<std::uint32_t>();
  return std::nullopt;
}

}  // namespace

FakeRecognitionService::FakeRecognitionService(std::vector<RecognitionStep> script,
                                               FakeRecognitionOptions options)
    : state_(std::make_shared<State>()),
      options_(std::move(options)),
      script_(std::move(script)),
      server_(options_.server) {
  server_.websocket(std::string(kPath), [this](WsSession& ws) { serve(ws); });
}

std::string FakeRecognitionService::finalize_reply(std::size_t audio_bytes,
                                                   std::uint32_t sample_rate) {
  const std::uint64_t ms =
      sample_rate == 0 ? 0 : static_cast<std::uint64_t>(audio_bytes / 2) * 1000 / sample_rate;
  ordered_json token;
  token["text"] = "<fin>";
  token["is_final"] = true;
  ordered_json j;
  j["tokens"] = ordered_json::array({token});
  j["final_audio_proc_ms"] = ms;
  j["total_audio_proc_ms"] = ms;
  return j.dump();
}

void FakeRecognitionService::serve(WsSession& ws) {
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mu);
    index = state_->records.size();
    RecognitionRecord r;
    r.target = ws.request().target;
    r.upgrade_headers = ws.request().headers;
    state_->records.push_back(std::move(r));
    state_->changed.notify_all();
  }
  bool silent = false;
  std::uint32_t rate = 0;
  auto send_result = [&](std::string_view text) {
    if (!ws.send_text(text)) return false;
    state_->update(index, [](RecognitionRecord& r) { ++r.results_sent; });
    return true;
  };
  // Reads one frame, records it and answers a finalize request. False once
  // the connection is over.
  auto read_one = [&]() {
    auto frame = ws.read();
    if (!frame) return false;
    std::size_t audio_total = 0;
    bool finalize = false;
    state_->update(index, [&](RecognitionRecord& r) {
      if (frame->text) {
        r.frames.push_back("text:" + frame->data);
        if (frame->data == kFinalize) {
          ++r.finalize_requests;
          finalize = true;
        } else if (frame->data == kKeepAlive) {
          if (r.keepalives++ == 0 && r.audio.empty()) r.keepalive_before_audio = true;
        }
      } else {
        r.frames.push_back("binary:" + std::to_string(frame->data.size()));
        r.audio += frame->data;
      }
      audio_total = r.audio.size();
    });
    if (finalize && !silent && !send_result(finalize_reply(audio_total, rate))) return false;
    return true;
  };
  auto audio_count = [&] {
    std::lock_guard lock(state_->mu);
    return state_->records[index].audio.size();
  };
  auto finish = [&] { state_->update(index, [](RecognitionRecord& r) { r.ended = true; }); };

  auto first = ws.read();
  if (!first) return finish();
  std::optional<std::string> refused;
  int refusal_code = 400;
  if (!first->text) {
    refused = "the first frame must be the configuration text";
  } else {
    refused = check_configuration(first->data, rate);
    if (!refused && options_.accepted_key) {
      const auto key = ordered_json::parse(first->data)["api_key"].get<std::string>();
      if (key != *options_.accepted_key) {
        refused = "Invalid temporary API key";
        refusal_code = 401;
      }
    }
  }
  state_->update(index, [&](RecognitionRecord& r) {
    if (first->text) r.configuration = first->data;
    r.rejected = refused;
    if (!refused) r.sample_rate = rate;
  });
  if (refused) {
    ordered_json j;
    j["error_code"] = refusal_code;
    j["error_message"] = *refused;
    if (send_result(j.dump())) ws.close(1000);
    return finish();
  }

  for (const auto& step : script_) {
    switch (step.kind) {
      case RecognitionStep::Kind::AwaitAudio:
        while (audio_count() < step.audio_bytes) {
          if (!read_one()) return finish();
        }
        break;
      case RecognitionStep::Kind::Send:
        if (!send_result(step.text)) return finish();
        break;
      case RecognitionStep::Kind::Ping:
        if (!ws.ping(step.text)) return finish();
        break;
      case RecognitionStep::Kind::Close:
        ws.close(step.code);
        return finish();
      case RecognitionStep::Kind::Drop:
        ws.drop();
        return finish();
      case RecognitionStep::Kind::Silence:
        silent = true;
        break;
    }
  }
  while (read_one()) {
  }
  finish();
}

std::vector<RecognitionRecord> FakeRecognitionService::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

bool FakeRecognitionService::wait(const std::function<bool(const RecognitionRecord&)>& pred,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(
      lock, timeout, [&] { return !state_->records.empty() && pred(state_->records.front()); });
}

RecognitionRecord FakeRecognitionService::first() const {
  std::lock_guard lock(state_->mu);
  return state_->records.empty() ? RecognitionRecord{} : state_->records.front();
}

}  // namespace sorvanel::fakes
