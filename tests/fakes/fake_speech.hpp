#pragma once

// A loopback stand-in for the backend's speech-synthesis WebSocket, mounted
// at "/ws/tts" on any FakeServer (so one origin can also serve the temporary
// key and the desktop API):
//  - the upgrade must carry "authorization: Bearer <proof>" with a proof the
//    service accepts (a fixed one or a predicate); otherwise it is answered
//    with 401, or, when asked, never answered at all;
//  - the first frame is recorded as the request; then the service either
//    plays its script or, without one, answers with the audio that its
//    synthesiser hook makes of the request's text and voice (raw PCM,
//    announced as "pcm_streaming", in chunks of 100 ms), or with an "error"
//    frame when the hook has none;
//  - afterwards it reads until the client closes or goes away, recording a
//    close frame (with its code, or "none") or a drop; when asked it keeps a
//    close frame unanswered until a gate opens.
//
//   FakeServer server;
//   FakeSpeechService speech(server, {.proof = "p1", .synthesize = [](auto&) {
//     return std::string(960, '\x01'); }});
//   server.start();
//   ... WebSocketTtsBackend::with_proof_provider(server.url(), ...)
//
// Each connection runs on its own thread and gets its own record. Nothing
// here connects anywhere.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"

namespace sorvanel::fakes {

// What the synthesiser hook is asked to speak.
struct SpeechInput {
  std::string text{};
  std::string language_code{};
  std::optional<std::string> voice_name{};
};

// 16-bit little-endian mono PCM at 24000 Hz for the input, or why there is
// none, which the client receives as an "error" frame with that message.
using Synthesizer = std::function<std::expected<std::string, std::string>(const SpeechInput&)>;

struct SpeechStep {
  enum class Kind {
    Frame,        // a protocol frame with the request's id (see the builders)
    Text,         // a text frame exactly as given
    Binary,       // a binary frame
    Ping,         // a ping with this payload
    Close,        // a close frame with `code`, then the closing handshake
    EndOfStream,  // the stream ends without a close frame
    Reset,        // the TCP connection is reset
    Silence,      // nothing more is sent; the service only reads
  };
  Kind kind = Kind::Text;
  std::string data;  // Text, Binary, Ping; Frame: the type
  std::optional<std::string> format;
  std::optional<std::string> chunk;  // Frame "audio_chunk": the bytes, sent in base64
  std::optional<std::string> message;
  std::uint16_t code = 1000;

  static SpeechStep audio_start(std::optional<std::string> format);
  static SpeechStep audio_chunk(std::string bytes);
  static SpeechStep audio_end();
  // An error frame; without a message the key is left out.
  static SpeechStep error(std::optional<std::string> message);
  // Any frame type with the request's id, e.g. an unknown one.
  static SpeechStep frame(std::string type);
  static SpeechStep text(std::string frame);
  static SpeechStep binary(std::string bytes);
  static SpeechStep ping(std::string payload);
  static SpeechStep close(std::uint16_t code = 1000);
  static SpeechStep end_of_stream();
  static SpeechStep reset();
  static SpeechStep silence();
};

// What one connection did.
struct SpeechRecord {
  std::vector<Header> upgrade_headers{};
  std::optional<std::string> authorization{};  // the header's value, as sent
  bool refused = false;                        // answered with 401 instead of the upgrade
  std::optional<std::string> request{};        // the first frame, when it was text
  std::string request_id{};                    // its "requestId", when it had one
  std::vector<std::string> frames{};           // later frames: "text:<t>", "binary:<n>"
  std::optional<std::string> close{};          // the client's close frame: code, or "none"
  bool dropped = false;  // the connection ended without a close frame from the client
  bool ended = false;
};

struct FakeSpeechOptions {
  // The proofs accepted: `proof` exactly, or any for which `accept_proof`
  // says yes. With neither, every proof is accepted.
  std::optional<std::string> proof{};
  std::function<bool(std::string_view)> accept_proof{};
  // Leaves the upgrade request unanswered (after checking nothing).
  bool answer_handshake = true;
  // Plays these steps after the request instead of synthesising.
  std::optional<std::vector<SpeechStep>> script{};
  Synthesizer synthesize{};
  // When set, the client's close frame is read without being answered until
  // this gate opens (or the server stops).
  std::optional<std::string> withhold_close_until{};
};

class FakeSpeechService {
 public:
  static constexpr std::string_view kPath = "/ws/tts";

  FakeSpeechService(FakeServer& server, FakeSpeechOptions options);
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  std::vector<SpeechRecord> connections() const;
  // Waits until `pred` holds for the first connection (false on timeout).
  bool wait(const std::function<bool(const SpeechRecord&)>& pred,
            std::chrono::milliseconds timeout) const;
  SpeechRecord first() const;

  // Splits PCM into the frames the service sends for it: audio_start
  // "pcm_streaming", chunks of at most `chunk_bytes`, audio_end.
  static std::vector<SpeechStep> pcm_answer(std::string_view pcm, std::size_t chunk_bytes = 4800);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorvanel::fakes
