// The WebSocket speech backend against the loopback speech service.
#include "tts/backend.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_server.hpp"
#include "fake_speech.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "test_pki.hpp"
#include "tts/protocol.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::tts {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;
using fakes::FakeSpeechOptions;
using fakes::FakeSpeechService;
using fakes::SpeechRecord;
using fakes::SpeechStep;
using Outcome = std::expected<SynthesizedAudio, AppError>;

constexpr auto kWait = 20s;  // generous: waits end on events, never on time
const std::string kId = "tts_0f8e3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
const TtsQueueItem kItem{.id = kId, .text = "hello there", .lang = "Korean"};
constexpr std::string_view kAction = "Retry TTS or continue with TTS disabled";

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string frame_for(std::string_view id, std::string_view rest) {
  return R"({"requestId":")" + std::string(id) + R"(",)" + std::string(rest) + "}";
}

AppError backend_error(std::string code, std::string message) {
  return AppError{.code = std::move(code),
                  .source = "tts",
                  .message = std::move(message),
                  .recoverable = true,
                  .suggested_action = std::string(kAction)};
}

// Counts the proof provider's calls, so a test knows a synthesis has begun.
struct ProofSource {
  std::mutex mu;
  std::condition_variable called;
  int calls = 0;
  std::expected<std::string, AppError> proof = std::string("proof-1");

  ProofProvider provider() {
    return [this]() {
      std::lock_guard lock(mu);
      ++calls;
      called.notify_all();
      return proof;
    };
  }
  bool wait_called(int n) {
    std::unique_lock lock(mu);
    return called.wait_for(lock, kWait, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
  void set(std::expected<std::string, AppError> p) {
    std::lock_guard lock(mu);
    proof = std::move(p);
  }
};

using util::testing::eventually;

class BackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeServer> make_server(fakes::FakeServerOptions options = {}) {
    options.lifetime = 120s;
    return std::make_unique<FakeServer>(std::move(options));
  }

  std::shared_ptr<WebSocketTtsBackend> make_backend(const std::string& base,
                                                    WebSocketTtsOptions options = local()) {
    auto b = WebSocketTtsBackend::with_proof_provider(base, proofs.provider(), std::move(options));
    EXPECT_TRUE(b) << base << ": " << (b ? "" : b.error().message);
    return b ? *b : nullptr;
  }

  static WebSocketTtsOptions local() {
    WebSocketTtsOptions o;
    o.trust = net::TlsTrust::system_store();
    return o;
  }

  Outcome synthesize(WebSocketTtsBackend& backend, const TtsQueueItem& item = kItem) {
    return runtime_.block_on(backend.synthesize(item));
  }

  rt::JoinHandle<Outcome> start(std::shared_ptr<WebSocketTtsBackend> backend) {
    return rt::spawn(runtime_.executor(),
                     [backend, item = kItem]() { return backend->synthesize(item); });
  }

  Outcome join(rt::JoinHandle<Outcome>& handle) {
    auto joined = runtime_.block_on(handle.join());
    if (!joined) throw std::runtime_error(joined.error().describe());
    return std::move(*joined);
  }

  ProofSource proofs;
  rt::Runtime runtime_{rt::RuntimeOptions{4, 2}};
};

TEST(WebSocketTtsEndpoint, DerivedFromTheBackendAddress) {
  struct Case {
    std::string base;
    std::optional<std::string> endpoint;  // or the failure's message
    std::string message;
  };
  const Case cases[] = {
      {"https://api.example.com:8443/base/path/?q=1#top", "wss://api.example.com:8443/ws/tts", {}},
      {"https://user:pw@api.example.com", "wss://user:pw@api.example.com/ws/tts", {}},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/tts", {}},
      {"http://LOCALHOST", "ws://LOCALHOST/ws/tts", {}},
      {"http://[::1]:9000/x", "ws://[::1]:9000/ws/tts", {}},
      {"ws://localhost:1/old", "ws://localhost:1/ws/tts", {}},
      {"wss://speech.example/p?q=1#f", "wss://speech.example/ws/tts", {}},
      {"HTTPS://api.example.com", "wss://api.example.com/ws/tts", {}},
      {"http://host.example", std::nullopt, "TTS endpoint must use HTTPS or WSS for a remote host"},
      {"ws://host.example/ws/tts", std::nullopt,
       "TTS endpoint must use HTTPS or WSS for a remote host"},
      {"http://localhost.example", std::nullopt,
       "TTS endpoint must use HTTPS or WSS for a remote host"},
      {"ftp://host", std::nullopt, "TTS endpoint must use HTTP(S) or WS(S)"},
      {"https:///path", std::nullopt, "the TTS endpoint has no host"},
  };
  for (const auto& c : cases) {
    auto b = WebSocketTtsBackend::with_proof_provider(c.base, [] { return std::string("p"); });
    if (c.endpoint) {
      ASSERT_TRUE(b) << c.base << ": " << b.error().message;
      EXPECT_EQ((*b)->endpoint(), *c.endpoint);
      EXPECT_EQ((*b)->cancel_counter(), 0u);
    } else {
      ASSERT_FALSE(b) << c.base;
      EXPECT_EQ(b.error(), backend_error("tts_invalid_endpoint", c.message)) << c.base;
    }
  }
  // Not an absolute address: the parser's own description.
  for (const char* text : {"not a url", "", "//host/path", "http://[::1"}) {
    auto b = WebSocketTtsBackend::with_proof_provider(text, [] { return std::string("p"); });
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().code, "tts_invalid_endpoint");
    EXPECT_FALSE(b.error().message.empty());
    EXPECT_EQ(b.error().suggested_action, kAction);
  }
}

TEST_F(BackendTest, ScriptedAnswers) {
  const std::string pcm_a(960, '\x11');
  const std::string pcm_b(480, '\x22');
  struct Case {
    const char* name;
    std::vector<SpeechStep> script;
    std::optional<std::string> format;  // success: the format and the bytes
    std::string bytes;
    std::optional<AppError> error;
  };
  const Case cases[] = {
      {"pcm becomes wav",
       {SpeechStep::audio_start("pcm_streaming"), SpeechStep::audio_chunk(pcm_a),
        SpeechStep::audio_chunk(pcm_b), SpeechStep::audio_end()},
       "wav",
       pcm_a + pcm_b,
       std::nullopt},
      {"encoded chunks joined",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("abc"),
        SpeechStep::audio_chunk("defg"), SpeechStep::audio_end()},
       "mp3",
       "abcdefg",
       std::nullopt},
      {"audio_end alone", {SpeechStep::audio_end()}, "mp3", "", std::nullopt},
      {"no format announced",
       {SpeechStep::audio_start(std::nullopt), SpeechStep::audio_chunk("x"),
        SpeechStep::audio_end()},
       "mp3",
       "x",
       std::nullopt},
      {"a second audio_start drops the earlier pieces",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("old"),
        SpeechStep::audio_start("ogg"), SpeechStep::audio_chunk("new"),
        SpeechStep::audio_chunk("er"), SpeechStep::audio_end()},
       "ogg",
       "newer",
       std::nullopt},
      {"only the exact pcm format is wrapped",
       {SpeechStep::audio_start("PCM_streaming"), SpeechStep::audio_chunk("ab"),
        SpeechStep::audio_end()},
       "PCM_streaming",
       "ab",
       std::nullopt},
      {"other requests, binary frames and pings change nothing",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("ab"),
        SpeechStep::text(frame_for("tts_other", R"("type":"audio_start","format":"wav")")),
        SpeechStep::text(frame_for("tts_other", R"("type":"audio_chunk","data":"!!")")),
        SpeechStep::text(frame_for("tts_other", R"("type":"error","message":"no")")),
        SpeechStep::binary("raw bytes"), SpeechStep::ping("hb"), SpeechStep::audio_chunk("cd"),
        SpeechStep::text(frame_for("tts_other", R"("type":"audio_end")")), SpeechStep::audio_end()},
       "mp3",
       "abcd",
       std::nullopt},
      {"a close before audio_end",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("ab"), SpeechStep::close(1000)},
       std::nullopt,
       "",
       backend_error("tts_connection_closed", "TTS connection closed before audio_end")},
      {"a close right after audio_start",
       {SpeechStep::audio_start("pcm_streaming"), SpeechStep::close(1011)},
       std::nullopt,
       "",
       backend_error("tts_connection_closed", "TTS connection closed before audio_end")},
      {"the stream ends",
       {SpeechStep::audio_start("mp3"), SpeechStep::end_of_stream()},
       std::nullopt,
       "",
       backend_error("tts_connection_closed", "TTS connection closed before audio_end")},
      {"an error frame, redacted",
       {SpeechStep::audio_start("mp3"),
        SpeechStep::error("voice failed; Authorization: Bearer s3cret")},
       std::nullopt,
       "",
       backend_error("tts_synthesis_failed", "voice failed; Authorization: [REDACTED]")},
      {"an error frame without a message",
       {SpeechStep::error(std::nullopt)},
       std::nullopt,
       "",
       backend_error("tts_synthesis_failed", "TTS synthesis failed")},
      {"an unknown frame type",
       {SpeechStep::frame("audio_pause")},
       std::nullopt,
       "",
       AppError{.code = "tts_unknown_message",
                .source = "tts",
                .message = "Unknown TTS response type",
                .recoverable = true,
                .suggested_action = "Reconnect the TTS service"}},
      {"a chunk that is not canonical base64",
       {SpeechStep::audio_start("mp3"),
        SpeechStep::text(frame_for(kId, R"("type":"audio_chunk","data":"AAE")"))},
       std::nullopt,
       "",
       AppError{
           .code = "tts_invalid_audio_chunk",
           .source = "tts",
           .message =
               "Invalid TTS audio chunk: missing or wrong padding: the length is not a multiple "
               "of four",
           .recoverable = true,
           .suggested_action = "Retry synthesis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = make_server();
    FakeSpeechService speech(*server, {.proof = "proof-1", .script = c.script});
    ASSERT_TRUE(server->start());
    auto backend = make_backend(server->url("/api/base"));
    ASSERT_TRUE(backend);
    const Outcome r = synthesize(*backend);
    if (c.format) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->request_id, kId);
      EXPECT_EQ(r->format, *c.format);
      if (*c.format == "wav") {
        ASSERT_EQ(r->bytes.size(), 44 + c.bytes.size());
        EXPECT_EQ(u32_at(r->bytes, 24), 24000u);
        EXPECT_EQ(u32_at(r->bytes, 28), 48000u);
        EXPECT_EQ(u32_at(r->bytes, 40), c.bytes.size());
        EXPECT_EQ(std::string(r->bytes.begin() + 44, r->bytes.end()), c.bytes);
      } else {
        EXPECT_EQ(r->bytes, bytes_of(c.bytes));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
    ASSERT_TRUE(speech.wait([](const SpeechRecord& rec) { return rec.ended; }, kWait));
    const SpeechRecord rec = speech.first();
    EXPECT_EQ(rec.authorization, "Bearer proof-1");
    EXPECT_EQ(rec.request, TtsRequest::make(kId, kItem.text, kItem.lang).to_json());
    EXPECT_EQ(speech.connections().size(), 1u);
  }
}

TEST_F(BackendTest, PcmOfTwoChunksIsAWaveOf1484Bytes) {
  auto server = make_server();
  FakeSpeechService speech(
      *server, {.script = FakeSpeechService::pcm_answer(std::string(1440, '\x01'), 960)});
  ASSERT_TRUE(server->start());
  auto r = synthesize(*make_backend(server->url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->format, "wav");
  EXPECT_EQ(r->bytes.size(), 1484u);
  EXPECT_EQ(u32_at(r->bytes, 28), 48000u);
  EXPECT_EQ(u32_at(r->bytes, 40), 1440u);
}

TEST_F(BackendTest, DefaultAnswerComesFromTheSynthesiserHook) {
  auto server = make_server();
  std::mutex mu;
  std::vector<fakes::SpeechInput> inputs;
  FakeSpeechService speech(*server, {.synthesize = [&](const fakes::SpeechInput& in) {
    std::lock_guard lock(mu);
    inputs.push_back(in);
    return std::string(10000, '\x05');
  }});
  ASSERT_TRUE(server->start());
  auto r = synthesize(*make_backend(server->url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->format, "wav");
  EXPECT_EQ(r->bytes.size(), 10044u);
  std::lock_guard lock(mu);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].text, "hello there");
  EXPECT_EQ(inputs[0].language_code, "ko-KR");
  EXPECT_EQ(inputs[0].voice_name, "ko-KR-Chirp3-HD-Achernar");
}

// One synthesis holds a bounded amount of audio: past it the synthesis
// fails at once and what it held goes.
TEST_F(BackendTest, AudioPastTheBoundFailsTheSynthesis) {
  struct Case {
    const char* name;
    std::vector<SpeechStep> script;
    bool refused;
  };
  // With a bound of 10 bytes.
  const Case cases[] = {
      {"exactly at the bound",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("12345"),
        SpeechStep::audio_chunk("67890"), SpeechStep::audio_end()},
       false},
      {"one byte past it",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("12345"),
        SpeechStep::audio_chunk("678901"), SpeechStep::audio_end()},
       true},
      {"a new audio_start counts afresh",
       {SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("123456789"),
        SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("123456789"),
        SpeechStep::audio_end()},
       false},
      {"past it in one wave chunk",
       {SpeechStep::audio_start("pcm_streaming"), SpeechStep::audio_chunk(std::string(12, '\x01')),
        SpeechStep::audio_end()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = make_server();
    FakeSpeechService speech(*server, {.script = c.script});
    ASSERT_TRUE(server->start());
    WebSocketTtsOptions options = local();
    options.max_audio_bytes = 10;
    const Outcome r = synthesize(*make_backend(server->url(), options));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), backend_error("tts_response_failed", "TTS audio exceeded 10 bytes"));
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
    // Refused or done, the connection goes.
    EXPECT_TRUE(speech.wait([](const SpeechRecord& rec) { return rec.ended; }, kWait));
  }
}

TEST_F(BackendTest, AResetIsAReadFailure) {
  auto server = make_server();
  FakeSpeechService speech(
      *server, {.script = std::vector{SpeechStep::audio_start("mp3"), SpeechStep::reset()}});
  ASSERT_TRUE(server->start());
  auto r = synthesize(*make_backend(server->url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "tts_response_failed");
  EXPECT_EQ(r.error().source, "tts");
  EXPECT_TRUE(r.error().recoverable);
  EXPECT_EQ(r.error().suggested_action, kAction);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(BackendTest, ARefusedUpgradeIsAConnectFailure) {
  auto server = make_server();
  FakeSpeechService speech(*server, {.proof = "another-proof"});
  ASSERT_TRUE(server->start());
  auto r = synthesize(*make_backend(server->url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "tts_connect_failed");
  EXPECT_NE(r.error().message.find("401"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("proof-1"), std::string::npos);
  EXPECT_TRUE(speech.first().refused);
}

TEST_F(BackendTest, TheProofIsCheckedBeforeAnyConnection) {
  auto server = make_server();
  std::mutex mu;
  std::vector<std::string> accepted;
  FakeSpeechService speech(*server, {.accept_proof =
                                         [&](std::string_view proof) {
                                           std::lock_guard lock(mu);
                                           accepted.emplace_back(proof);
                                           return true;
                                         },
                                     .script = std::vector{SpeechStep::audio_end()}});
  ASSERT_TRUE(server->start());
  auto backend = make_backend(server->url());

  for (const char* bad : {"line\nbreak", "cr\rhere", "nul\x01", "del\x7F"}) {
    proofs.set(std::string(bad));
    auto r = synthesize(*backend);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), backend_error("tts_proof_invalid", "TTS authorization proof is invalid"));
  }
  const AppError lease_error{.code = "tts_proof_unavailable",
                             .source = "usage",
                             .message = "No speech proof",
                             .recoverable = false,
                             .suggested_action = "Start a new session"};
  proofs.set(std::unexpected(lease_error));
  auto r = synthesize(*backend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lease_error);
  EXPECT_TRUE(server->requests().empty());

  const std::string tab_and_high = "a\tb\xC3\xA9\xFF";
  proofs.set(tab_and_high);
  auto sent = synthesize(*backend);
  ASSERT_TRUE(sent) << sent.error().message;
  std::lock_guard lock(mu);
  EXPECT_EQ(accepted, std::vector<std::string>{tab_and_high});
}

TEST_F(BackendTest, ClosesWithoutCodeAndReturnsWithoutWaitingForTheAnswer) {
  auto server = make_server();
  FakeSpeechService speech(
      *server, {.script = std::vector{SpeechStep::audio_end()}, .withhold_close_until = "answer"});
  ASSERT_TRUE(server->start());
  auto r = synthesize(*make_backend(server->url()));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(speech.wait([](const SpeechRecord& rec) { return rec.close.has_value(); }, kWait));
  const SpeechRecord rec = speech.first();
  EXPECT_EQ(rec.close, "none");
  EXPECT_FALSE(rec.ended);  // still withholding its answer
  server->open_gate("answer");
  EXPECT_TRUE(speech.wait([](const SpeechRecord& rec) { return rec.ended; }, kWait));
}

TEST_F(BackendTest, TwoSynthesesUseTwoConnections) {
  auto server = make_server();
  FakeSpeechService speech(
      *server, {.synthesize = [](const fakes::SpeechInput&) { return std::string(4, '\x01'); }});
  ASSERT_TRUE(server->start());
  auto backend = make_backend(server->url());
  const TtsQueueItem second{.id = "tts_second", .text = "again", .lang = "sw"};
  ASSERT_TRUE(synthesize(*backend));
  auto r = synthesize(*backend, second);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "tts_second");
  const auto records = speech.connections();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].request, TtsRequest::make("tts_second", "again", "sw").to_json());
}

TEST_F(BackendTest, OverTlsWithTheTestAuthority) {
  auto pki = fakes::make_test_pki();
  auto other = fakes::make_test_pki({"other.test"}, {});
  ASSERT_TRUE(pki && other);
  auto server = make_server({.tls = pki->server_identity()});
  auto wrong_name = make_server({.tls = other->server_identity()});
  std::vector<std::unique_ptr<FakeSpeechService>> services;
  for (FakeServer* s : {server.get(), wrong_name.get()}) {
    services.push_back(std::make_unique<FakeSpeechService>(
        *s, FakeSpeechOptions{.script = std::vector{SpeechStep::audio_start("mp3"),
                                                    SpeechStep::audio_chunk("tls"),
                                                    SpeechStep::audio_end()}}));
    ASSERT_TRUE(s->start());
  }
  auto trusting = [](const std::string& pem) {
    WebSocketTtsOptions o;
    o.trust = net::TlsTrust::from_pem(pem);
    return o;
  };
  auto ok = synthesize(*make_backend(server->url(), trusting(pki->ca_cert_pem)));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->bytes, bytes_of("tls"));

  auto untrusted = synthesize(*make_backend(server->url(), local()));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, "tts_connect_failed");

  auto mismatch = synthesize(*make_backend(wrong_name->url(), trusting(other->ca_cert_pem)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "tts_connect_failed");
  EXPECT_EQ(wrong_name->requests().size(), 0u);
}

TEST_F(BackendTest, TheEndOfATlsStreamIsAClosedConnection) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki);
  auto server = make_server({.tls = pki->server_identity()});
  FakeSpeechService speech(*server, {.script = std::vector{SpeechStep::audio_start("mp3"),
                                                           SpeechStep::end_of_stream()}});
  ASSERT_TRUE(server->start());
  WebSocketTtsOptions o;
  o.trust = net::TlsTrust::from_pem(pki->ca_cert_pem);
  auto r = synthesize(*make_backend(server->url(), o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            backend_error("tts_connection_closed", "TTS connection closed before audio_end"));
}

TEST_F(BackendTest, TheLimitEndsASilentServerAndAnUnansweredHandshake) {
  for (const bool answer_handshake : {true, false}) {
    SCOPED_TRACE(answer_handshake ? "silent server" : "unanswered handshake");
    auto server = make_server();
    FakeSpeechService speech(*server, {.answer_handshake = answer_handshake,
                                       .script = std::vector{SpeechStep::silence()}});
    ASSERT_TRUE(server->start());
    auto clock = std::make_shared<rt::ManualClock>();
    WebSocketTtsOptions o = local();
    o.clock = clock;
    auto backend = make_backend(server->url(), o);
    auto handle = start(backend);
    if (answer_handshake) {
      ASSERT_TRUE(speech.wait([](const SpeechRecord& r) { return r.request.has_value(); }, kWait));
    } else {
      ASSERT_TRUE(server->wait_for_requests(1, kWait));
    }
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(9999ms);
    EXPECT_FALSE(handle.is_finished());
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    const Outcome r = join(handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              backend_error("tts_synthesis_timeout", "TTS synthesis exceeded ten seconds"));
    if (answer_handshake) {
      ASSERT_TRUE(speech.wait([](const SpeechRecord& r) { return r.ended; }, kWait));
      EXPECT_TRUE(speech.first().dropped);
      EXPECT_EQ(speech.first().close, std::nullopt);
    } else {
      EXPECT_TRUE(server->wait_for_event("http:client-closed", kWait));
    }
  }
}

// The service stalls at the chosen step and never gets past it, so a
// cancellation from another thread cannot lose a race to the exchange.
TEST_F(BackendTest, CancelAllFromAnotherThreadWinsAtEveryStep) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki);
  enum class Step { Connect, Tls, Handshake, MidStream };
  for (const Step step : {Step::Connect, Step::Tls, Step::Handshake, Step::MidStream}) {
    SCOPED_TRACE(static_cast<int>(step));
    fakes::FakeServerOptions server_options;
    if (step == Step::Tls) {
      server_options.tls = pki->server_identity();
      server_options.tls_handshake_gate = "never";
    }
    auto server = make_server(server_options);
    FakeSpeechService speech(
        *server, {.answer_handshake = step != Step::Handshake,
                  .script = std::vector{SpeechStep::audio_start("mp3"), SpeechStep::silence()}});
    ASSERT_TRUE(server->start());
    fakes::UnansweredListener unanswered;
    ASSERT_TRUE(unanswered.ok());
    const std::string base = step == Step::Connect
                                 ? "http://127.0.0.1:" + std::to_string(unanswered.port())
                                 : server->url();
    WebSocketTtsOptions o = local();
    o.trust = net::TlsTrust::from_pem(pki->ca_cert_pem);
    auto backend = make_backend(base, o);
    const int calls_before = proofs.count();
    auto handle = start(backend);
    ASSERT_TRUE(proofs.wait_called(calls_before + 1));
    switch (step) {
      case Step::Connect:
        break;
      case Step::Tls:
        ASSERT_TRUE(server->wait_for_event("tls:held", kWait));
        break;
      case Step::Handshake:
        ASSERT_TRUE(server->wait_for_requests(1, kWait));
        break;
      case Step::MidStream:
        ASSERT_TRUE(
            speech.wait([](const SpeechRecord& r) { return r.request.has_value(); }, kWait));
        break;
    }
    std::thread canceller([&] { (void)backend->cancel_all(); });
    canceller.join();
    const Outcome r = join(handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), backend_error("tts_synthesis_cancelled", "TTS synthesis was cancelled"));
    EXPECT_EQ(backend->cancel_counter(), 1u);
    // Dropped without a close frame.
    if (step == Step::MidStream) {
      ASSERT_TRUE(speech.wait([](const SpeechRecord& r) { return r.ended; }, kWait));
      EXPECT_TRUE(speech.first().dropped);
      EXPECT_EQ(speech.first().close, std::nullopt);
    } else if (step != Step::Connect) {
      EXPECT_TRUE(server->wait_for_event("http:client-closed", kWait));
    }
  }
}

TEST_F(BackendTest, CancellingBeforeASynthesisStartsDoesNotAffectIt) {
  auto server = make_server();
  FakeSpeechService speech(
      *server, {.script = std::vector{SpeechStep::audio_start("mp3"), SpeechStep::audio_chunk("ok"),
                                      SpeechStep::audio_end()}});
  ASSERT_TRUE(server->start());
  auto backend = make_backend(server->url());
  runtime_.block_on(backend->cancel_all());
  runtime_.block_on(backend->cancel_all());
  EXPECT_EQ(backend->cancel_counter(), 2u);
  auto r = synthesize(*backend);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, bytes_of("ok"));
}

}  // namespace
}  // namespace sorvanel::tts
