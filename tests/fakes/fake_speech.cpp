#include "fake_speech.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "util/base64.hpp"

namespace sorvanel::fakes {

using ordered_json = nlohmann::ordered_json;

namespace {

SpeechStep make(SpeechStep::Kind kind, std::string data = {}) {
  SpeechStep s;
  s.kind = kind;
  s.data = std::move(data);
  return s;
}

// The frame of a Frame step, carrying the request's id.
std::string frame_text(const SpeechStep& step, const std::string& request_id) {
  ordered_json j;
  j["type"] = step.data;
  j["requestId"] = request_id;
  if (step.format) j["format"] = *step.format;
  if (step.chunk) j["data"] = util::base64_encode(*step.chunk, util::Base64Variant::standard);
  if (step.message) j["message"] = *step.message;
  return j.dump();
}

constexpr std::uint8_t kCloseOpcode = 0x8;

}  // namespace

SpeechStep SpeechStep::audio_start(std::optional<std::string> format) {
  SpeechStep s = make(Kind::Frame, "audio_start");
  s.format = std::move(format);
  return s;
}

SpeechStep SpeechStep::audio_chunk(std::string bytes) {
  SpeechStep s = make(Kind::Frame, "audio_chunk");
  s.chunk = std::move(bytes);
  return s;
}

SpeechStep SpeechStep::audio_end() { return make(Kind::Frame, "audio_end"); }

SpeechStep SpeechStep::error(std::optional<std::string> message) {
  SpeechStep s = make(Kind::Frame, "error");
  s.message = std::move(message);
  return s;
}

SpeechStep SpeechStep::frame(std::string type) { return make(Kind::Frame, std::move(type)); }
SpeechStep SpeechStep::text(std::string frame) { return make(Kind::Text, std::move(frame)); }
SpeechStep SpeechStep::binary(std::string bytes) { return make(Kind::Binary, std::move(bytes)); }
SpeechStep SpeechStep::ping(std::string payload) { return make(Kind::Ping, std::move(payload)); }

SpeechStep SpeechStep::close(std::uint16_t code) {
  SpeechStep s = make(Kind::Close);
  s.code = code;
  return s;
}

SpeechStep SpeechStep::end_of_stream() { return make(Kind::EndOfStream); }
SpeechStep SpeechStep::reset() { return make(Kind::Reset); }
SpeechStep SpeechStep::silence() { return make(Kind::Silence); }

std::vector<SpeechStep> FakeSpeechService::pcm_answer(std::string_view pcm,
                                                      std::size_t chunk_bytes) {
  std::vector<SpeechStep> steps{SpeechStep::audio_start("pcm_streaming")};
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    steps.push_back(SpeechStep::audio_chunk(std::string(pcm.substr(at, chunk_bytes))));
  }
  steps.push_back(SpeechStep::audio_end());
  return steps;
}

struct FakeSpeechService::State {
  FakeSpeechOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<SpeechRecord> records;

  std::size_t add(SpeechRecord record) {
    std::lock_guard lock(mu);
    records.push_back(std::move(record));
    changed.notify_all();
    return records.size() - 1;
  }

  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mu);
    f(records[index]);
    changed.notify_all();
  }

  bool accepts(const std::optional<std::string>& authorization) const {
    if (!options.proof && !options.accept_proof) return true;
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization || !authorization->starts_with(kBearer)) return false;
    const std::string_view proof = std::string_view(*authorization).substr(kBearer.size());
    if (options.proof && proof == *options.proof) return true;
    return options.accept_proof && options.accept_proof(proof);
  }

  std::optional<HttpReply> admit(const RecordedRequest& request) {
    if (!options.answer_handshake) {
      HttpReply never;
      never.stall_before_head = true;
      add(SpeechRecord{.upgrade_headers = request.headers,
                       .authorization = request.header("authorization")});
      return never;
    }
    if (accepts(request.header("authorization"))) return std::nullopt;
    add(SpeechRecord{.upgrade_headers = request.headers,
                     .authorization = request.header("authorization"),
                     .refused = true,
                     .ended = true});
    return HttpReply::json(401, R"({"error":"invalid speech proof"})");
  }

  // The default answer: the hook's audio for the request, or an error frame.
  std::vector<SpeechStep> answer(const std::optional<std::string>& request) const {
    const ordered_json j =
        request ? ordered_json::parse(*request, nullptr, false) : ordered_json(nullptr);
    if (!j.is_object() || j.value("type", "") != "synthesize" || !j.contains("text") ||
        !j["text"].is_string() || !j.contains("languageCode") || !j["languageCode"].is_string()) {
      return {SpeechStep::error("Invalid synthesis request")};
    }
    if (!options.synthesize) return {SpeechStep::error("No synthesiser")};
    SpeechInput input;
    input.text = j["text"].get<std::string>();
    input.language_code = j["languageCode"].get<std::string>();
    if (j.contains("voiceName") && j["voiceName"].is_string()) {
      input.voice_name = j["voiceName"].get<std::string>();
    }
    auto pcm = options.synthesize(input);
    if (!pcm) return {SpeechStep::error(std::move(pcm.error()))};
    return pcm_answer(*pcm);
  }

  void serve(WsSession& ws) {
    const std::size_t index = add(SpeechRecord{
        .upgrade_headers = ws.request().headers,
        .authorization = ws.request().header("authorization"),
    });
    auto finish = [&](bool dropped) {
      update(index, [&](SpeechRecord& r) {
        r.dropped = r.dropped || dropped;
        r.ended = true;
      });
    };

    auto first = ws.read();
    if (!first) return finish(!ws.close_received());
    std::string request_id;
    if (first->text) {
      const auto j = ordered_json::parse(first->data, nullptr, false);
      if (j.is_object() && j.contains("requestId") && j["requestId"].is_string()) {
        request_id = j["requestId"].get<std::string>();
      }
    }
    update(index, [&](SpeechRecord& r) {
      if (first->text) r.request = first->data;
      r.request_id = request_id;
    });

    const std::vector<SpeechStep> steps =
        options.script ? *options.script
                       : answer(first->text ? std::optional(first->data) : std::nullopt);
    for (const auto& step : steps) {
      bool sent = true;
      switch (step.kind) {
        case SpeechStep::Kind::Frame:
          sent = ws.send_text(frame_text(step, request_id));
          break;
        case SpeechStep::Kind::Text:
          sent = ws.send_text(step.data);
          break;
        case SpeechStep::Kind::Binary:
          sent = ws.send_binary(step.data);
          break;
        case SpeechStep::Kind::Ping:
          sent = ws.ping(step.data);
          break;
        case SpeechStep::Kind::Close:
          ws.close(step.code);
          return finish(false);
        case SpeechStep::Kind::EndOfStream:
          ws.drop();
          return finish(false);
        case SpeechStep::Kind::Reset:
          ws.reset();
          return finish(false);
        case SpeechStep::Kind::Silence:
          break;
      }
      if (!sent) return finish(true);
      if (step.kind == SpeechStep::Kind::Silence) break;
    }
    if (options.withhold_close_until) return read_withholding_close(ws, index);
    for (;;) {
      auto frame = ws.read();
      if (!frame) {
        const auto close = ws.close_received();
        update(index, [&](SpeechRecord& r) { r.close = close; });
        return finish(!close);
      }
      record_frame(index, frame->text, frame->data);
    }
  }

  void read_withholding_close(WsSession& ws, std::size_t index) {
    for (;;) {
      auto frame = ws.read_raw();
      if (!frame) {
        update(index, [](SpeechRecord& r) {
          r.dropped = true;
          r.ended = true;
        });
        return;
      }
      if (frame->opcode != kCloseOpcode) {
        if (frame->opcode <= 0x2) record_frame(index, frame->opcode == 0x1, frame->payload);
        continue;
      }
      std::string code = "none";
      if (frame->payload.size() >= 2) {
        code = std::to_string(static_cast<std::uint8_t>(frame->payload[0]) << 8 |
                              static_cast<std::uint8_t>(frame->payload[1]));
      }
      update(index, [&](SpeechRecord& r) { r.close = code; });
      ws.server().wait_gate(*options.withhold_close_until);
      // Ends without ever answering: the client gives its closing handshake up.
      update(index, [](SpeechRecord& r) { r.ended = true; });
      return;
    }
  }

  void record_frame(std::size_t index, bool text, const std::string& data) {
    update(index, [&](SpeechRecord& r) {
      r.frames.push_back(text ? "text:" + data : "binary:" + std::to_string(data.size()));
    });
  }
};

FakeSpeechService::FakeSpeechService(FakeServer& server, FakeSpeechOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The routes hold the state, so a connection outlives this object safely.
  auto state = state_;
  server.websocket(
      std::string(kPath), [state](WsSession& ws) { state->serve(ws); },
      [state](const RecordedRequest& request) { return state->admit(request); });
}

FakeSpeechService::~FakeSpeechService() = default;

std::vector<SpeechRecord> FakeSpeechService::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

bool FakeSpeechService::wait(const std::function<bool(const SpeechRecord&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(
      lock, timeout, [&] { return !state_->records.empty() && pred(state_->records.front()); });
}

SpeechRecord FakeSpeechService::first() const {
  std::lock_guard lock(state_->mu);
  return state_->records.empty() ? SpeechRecord{} : state_->records.front();
}

}  // namespace sorvanel::fakes
