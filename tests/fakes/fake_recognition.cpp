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

RecognitionStep RecognitionStep::phrase(std::vector<std::string> original, std::string language,
                                        std::vector<std::string> translation) {
  auto token = [](const std::string& text, bool is_final) {
    ordered_json t;
    t["text"] = text;
    t["is_final"] = is_final;
    return t;
  };
  auto translated = [&](const std::string& text, bool is_final) {
    ordered_json t = token(text, is_final);
    t["language"] = language;
    t["translation_status"] = "translation";
    return t;
  };
  auto reply = [](ordered_json tokens) {
    ordered_json j;
    j["tokens"] = std::move(tokens);
    return j.dump();
  };
  RecognitionStep s;
  s.kind = Kind::Send;
  // The original grows, never final, up to its whole length.
  for (std::size_t n = 1; n <= original.size(); ++n) {
    ordered_json tokens = ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) tokens.push_back(token(original[i], false));
    s.replies.push_back(reply(std::move(tokens)));
  }
  // Then it is final, once, with the translation's first guess behind it.
  ordered_json finals = ordered_json::array();
  for (const auto& piece : original) finals.push_back(token(piece, true));
  if (!translation.empty()) finals.push_back(translated(translation[0], false));
  s.replies.push_back(reply(std::move(finals)));
  for (std::size_t n = 2; n <= translation.size(); ++n) {
    ordered_json tokens = ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) tokens.push_back(translated(translation[i], false));
    s.replies.push_back(reply(std::move(tokens)));
  }
  if (!translation.empty()) {
    ordered_json tokens = ordered_json::array();
    for (const auto& piece : translation) tokens.push_back(translated(piece, true));
    s.replies.push_back(reply(std::move(tokens)));
  }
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

RecognitionStep RecognitionStep::raw(std::string bytes) {
  RecognitionStep s;
  s.kind = Kind::Raw;
  s.text = std::move(bytes);
  return s;
}

RecognitionStep RecognitionStep::stall() {
  RecognitionStep s;
  s.kind = Kind::Stall;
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
  std::vector<std::string> refused_upgrades;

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

}  // namespace

std::expected<RecognitionConfiguration, std::string> read_recognition_configuration(
    const std::string& text) {
  using std::unexpected;
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return unexpected("the configuration is not a JSON object");
  if (j.contains("api_key"))
    return unexpected("api_key belongs on the connection, not in the configuration");
  const std::vector<std::string> keys{"model",
                                      "audio_format",
                                      "sample_rate",
                                      "num_channels",
                                      "language_hints",
                                      "enable_endpoint_detection",
                                      "max_endpoint_delay_ms",
                                      "translation"};
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  if (got != keys) return unexpected("the configuration's keys are not the expected ones in order");
  if (!j["model"].is_string()) return unexpected("model must be a text");
  if (j["audio_format"] != "pcm_s16le") return unexpected("audio_format must be pcm_s16le");
  if (!j["sample_rate"].is_number_unsigned() || j["sample_rate"].get<std::uint64_t>() == 0 ||
      j["sample_rate"].get<std::uint64_t>() > 0xFFFFFFFFu)
    return unexpected("sample_rate must be a positive integer");
  if (j["num_channels"] != 1) return unexpected("num_channels must be 1");
  const auto& hints = j["language_hints"];
  if (!hints.is_array() || hints.empty())
    return unexpected("language_hints must be a list of texts");
  for (const auto& h : hints) {
    if (!h.is_string()) return unexpected("language_hints must be a list of texts");
  }
  if (!j["enable_endpoint_detection"].is_boolean())
    return unexpected("enable_endpoint_detection: boolean");
  if (!j["max_endpoint_delay_ms"].is_number_unsigned())
    return unexpected("max_endpoint_delay_ms: integer");
  const auto& t = j["translation"];
  if (!t.is_object() || t.size() != 3 || t.begin().key() != "type" || t["type"] != "two_way" ||
      !t.contains("language_a") || !t["language_a"].is_string() || !t.contains("language_b") ||
      !t["language_b"].is_string()) {
    return unexpected("translation must be a two-way translation");
  }
  RecognitionConfiguration config;
  config.sample_rate = j["sample_rate"].get<std::uint32_t>();
  config.language_a = t["language_a"].get<std::string>();
  config.language_b = t["language_b"].get<std::string>();
  return config;
}

std::optional<std::string> presented_recognition_key(const RecordedRequest& request) {
  if (request.header_count("authorization") != 1) return std::nullopt;
  const std::string value = *request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer) || value.size() == kBearer.size()) return std::nullopt;
  return value.substr(kBearer.size());
}

HttpReply recognition_refusal(std::string_view why) {
  ordered_json body;
  body["error_code"] = 401;
  body["error_message"] = std::string(why);
  return HttpReply::json(401, body.dump());
}

FakeRecognitionService::FakeRecognitionService(std::vector<RecognitionStep> script,
                                               FakeRecognitionOptions options)
    : state_(std::make_shared<State>()),
      options_(std::move(options)),
      script_(std::move(script)),
      server_(options_.server) {
  server_.websocket(
      std::string(kPath), [this](WsSession& ws) { serve(ws); },
      [state = state_, accepted = options_.accepted_key](
          const RecordedRequest& request) -> std::optional<HttpReply> {
        const auto key = presented_recognition_key(request);
        std::optional<std::string> why;
        if (!key) {
          why = "Missing API key";
        } else if (accepted && *key != *accepted) {
          why = "Invalid temporary API key";
        }
        if (!why) return std::nullopt;
        {
          std::lock_guard lock(state->mu);
          state->refused_upgrades.push_back(*why);
          state->changed.notify_all();
        }
        return recognition_refusal(*why);
      });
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
  if (!first->text) {
    refused = "the first frame must be the configuration text";
  } else if (auto config = read_recognition_configuration(first->data)) {
    rate = config->sample_rate;
  } else {
    refused = std::move(config.error());
  }
  state_->update(index, [&](RecognitionRecord& r) {
    if (first->text) r.configuration = first->data;
    r.rejected = refused;
    if (!refused) r.sample_rate = rate;
  });
  if (refused) {
    ordered_json j;
    j["error_code"] = 400;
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
        if (step.replies.empty() && !send_result(step.text)) return finish();
        for (const auto& reply : step.replies) {
          if (!send_result(reply)) return finish();
        }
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
      case RecognitionStep::Kind::Raw:
        if (!ws.send_raw(step.text)) return finish();
        break;
      case RecognitionStep::Kind::Stall:
        ws.stall();
        return finish();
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

std::vector<std::string> FakeRecognitionService::refused_upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->refused_upgrades;
}

RecognitionRecord FakeRecognitionService::first() const {
  std::lock_guard lock(state_->mu);
  return state_->records.empty() ? RecognitionRecord{} : state_->records.front();
}

}  // namespace sorvanel::fakes
