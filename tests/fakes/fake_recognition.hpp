#pragma once

// A loopback stand-in for the real-time recognition service, speaking its
// WebSocket protocol at "/transcribe-websocket":
//  - the upgrade request must present the key in one "Authorization: Bearer
//    <key>" header; without it, or with a key other than the one the service
//    accepts, the upgrade is refused with HTTP 401, as the service does;
//  - the first frame must be the configuration (a text frame holding the JSON
//    object of the protocol, keys in their order, and no "api_key");
//    anything else is answered with an error report and a close;
//  - then it plays its script: waits for audio, sends scripted results,
//    phrases streamed the way the service streams them, error reports and
//    pings, closes, drops the connection or goes silent;
//  - while it reads it records every frame, counts and keeps the audio bytes,
//    and answers {"type":"finalize"} with a "<fin>" result (unless silent);
//  - when the script runs out it goes on reading until the client closes.
//
//   FakeRecognitionService service({RecognitionStep::await_audio(3200),
//                                   RecognitionStep::send(R"({"tokens":[...]})")});
//   service.start();
//   SonioxTransportFactory factory(service.url());
//   ...
//   service.wait([](const RecognitionRecord& r) { return r.ended; }, 5s);
//
// Each connection runs the whole script on its own thread and gets its own
// record. Nothing here connects anywhere; the server binds 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"

namespace sorvanel::fakes {

struct RecognitionStep {
  enum class Kind { AwaitAudio, Send, Ping, Close, Drop, Silence, Raw, Stall };
  Kind kind = Kind::Send;
  std::string text;                  // Send: the text frame; Ping: the payload; Raw: the bytes
  std::size_t audio_bytes = 0;       // AwaitAudio: read until this many audio bytes in all
  std::uint16_t code = 1000;         // Close
  std::vector<std::string> replies;  // Send of a phrase: its replies in order

  static RecognitionStep await_audio(std::size_t total_bytes);
  static RecognitionStep send(std::string text);
  // One phrase as the service streams it: the original pieces as growing
  // non-final replies, then all of them once as final tokens, which also
  // carry the first translated piece as a non-final tail; the translation
  // (into `language`) then grows the same way and is sent final once. The
  // running text of every reply is the final tokens sent so far followed by
  // that reply's non-final tokens.
  static RecognitionStep phrase(std::vector<std::string> original, std::string language,
                                std::vector<std::string> translation);
  // An error report of the service: {"error_code":code,"error_message":message}.
  static RecognitionStep error(int code, std::string message);
  static RecognitionStep ping(std::string payload);
  // Sends a close frame with this code and waits for the client's answer.
  static RecognitionStep close(std::uint16_t code = 1000);
  // Drops the TCP connection without a close frame.
  static RecognitionStep drop();
  // From here on sends nothing at all (no finalize answer either) but keeps
  // reading and recording until the client closes.
  static RecognitionStep silence();
  // Bytes written to the connection outside any frame (a close frame the
  // peer never follows up, a frame with a reserved opcode).
  static RecognitionStep raw(std::string bytes);
  // Neither reads nor sends again, and keeps the connection open until the
  // server stops.
  static RecognitionStep stall();
};

// What one connection received.
struct RecognitionRecord {
  std::string target;                        // the upgrade request's target
  std::vector<Header> upgrade_headers;       // as received
  std::optional<std::string> configuration;  // the first frame, when it was text
  std::optional<std::string> rejected;       // why the configuration was refused
  std::optional<std::uint32_t> sample_rate;  // from an accepted configuration
  std::vector<std::string> frames;           // after the configuration: "text:<t>", "binary:<n>"
  std::string audio;                         // every binary frame's bytes, in order
  std::size_t finalize_requests = 0;
  std::size_t keepalives = 0;
  bool keepalive_before_audio = false;  // a keepalive came before the first audio frame
  std::size_t results_sent = 0;         // scripted results, finalize answers and errors
  bool ended = false;                   // the connection is over
};

// The configuration a connection opens with, as the service reads it.
struct RecognitionConfiguration {
  std::uint32_t sample_rate = 0;
  std::string language_a;
  std::string language_b;
};

// Reads the first frame the way the service does: a JSON object with every
// key of the protocol in its order and with its type, and no "api_key".
// Otherwise why it is refused.
std::expected<RecognitionConfiguration, std::string> read_recognition_configuration(
    const std::string& text);

// The key an upgrade request presents: exactly one Authorization header
// holding "Bearer " and a key.
std::optional<std::string> presented_recognition_key(const RecordedRequest& request);

// The service's refusal of an upgrade: HTTP 401 with its error report.
HttpReply recognition_refusal(std::string_view why);

struct FakeRecognitionOptions {
  FakeServerOptions server;
  // When set, an upgrade presenting another key is refused with HTTP 401.
  std::optional<std::string> accepted_key;
};

class FakeRecognitionService {
 public:
  static constexpr std::string_view kPath = "/transcribe-websocket";

  explicit FakeRecognitionService(std::vector<RecognitionStep> script,
                                  FakeRecognitionOptions options = {});

  bool start() { return server_.start(); }
  // ws(s)://127.0.0.1:<port>/transcribe-websocket
  std::string url() const { return server_.ws_url(kPath); }
  FakeServer& server() { return server_; }

  std::vector<RecognitionRecord> connections() const;
  // Why each refused upgrade was refused, in order.
  std::vector<std::string> refused_upgrades() const;
  // Waits until `pred` holds for the first connection (false on timeout).
  bool wait(const std::function<bool(const RecognitionRecord&)>& pred,
            std::chrono::milliseconds timeout) const;
  // The first connection's record (empty when none came).
  RecognitionRecord first() const;

  // The finalize answer for this many audio bytes at this rate.
  static std::string finalize_reply(std::size_t audio_bytes, std::uint32_t sample_rate);

 private:
  struct State;
  void serve(WsSession& ws);

  std::shared_ptr<State> state_;
  FakeRecognitionOptions options_;
  std::vector<RecognitionStep> script_;
  FakeServer server_;
};

}  // namespace sorvanel::fakes
