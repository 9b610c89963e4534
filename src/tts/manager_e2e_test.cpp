// The road of one spoken line against the loopback services: a usage lease
// made active at the fake usage function, its speech proof handed to the real
// WebSocket speech backend by the shell's proof provider, the fake speech
// service on the same origin, the real speech manager, and a player that
// acknowledges every item.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/unavailable_tts_backend.hpp"
#include "app_shell/usage.hpp"
#include "fake_server.hpp"
#include "fake_speech.hpp"
#include "fake_usage.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tts/backend.hpp"
#include "tts/fake_ports.hpp"
#include "tts/manager.hpp"
#include "tts/protocol.hpp"
#include "usage/api.hpp"
#include "usage/fake_api.hpp"
#include "usage/manager.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::tts {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::FakeAudioPlayerPort;
using testing::FakeReply;

constexpr auto kWait = 20s;              // generous: waits end on events, never on time
constexpr std::size_t kPcmBytes = 7200;  // 150 ms at 24000 Hz, sent as 4800 + 2400

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// A ramp, so that bytes out of order or missing show.
std::string pcm() {
  std::string out(kPcmBytes, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

using util::testing::eventually;

std::vector<std::string> describe_all(const std::vector<TtsEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

class SpeechEndToEnd : public ::testing::Test {
 protected:
  // The lease is active and its speech proof is "tts-1" when this returns.
  void start(fakes::FakeSpeechOptions speech_options) {
    if (!speech_options.script) {
      speech_options.synthesize = [this](const fakes::SpeechInput& in) {
        std::lock_guard lock(mu_);
        inputs_.push_back(in);
        return pcm();
      };
    }
    speech_options.accept_proof = [this](std::string_view proof) {
      const auto current = usage_.current_proofs().speech;
      return std::find(current.begin(), current.end(), proof) != current.end();
    };
    speech_ = std::make_unique<fakes::FakeSpeechService>(usage_.server(), speech_options);
    usage_.set_bearer("access-1");
    ASSERT_TRUE(usage_.start());

    net::HttpClientOptions http;
    http.total_timeout = kWait;
    http.trust = net::TlsTrust::system_store();
    http.proxy = net::ProxyConfig::none();
    auto api =
        usage::EdgeUsageApi::create_client(usage_.server().url("/functions/v1/device-auth"), http);
    ASSERT_TRUE(api) << api.error().message;
    leases_ = usage::UsageManager::make(*api, std::make_shared<usage::testing::FakeDeviceAccess>(),
                                        runtime_.executor(), heartbeat_clock_);
    lease_events_ = leases_->subscribe();
    auto prepared = runtime_.block_on(leases_->prepare());
    ASSERT_TRUE(prepared) << prepared.error().code << ": " << prepared.error().message;
    auto active = runtime_.block_on(leases_->activate());
    ASSERT_TRUE(active) << active.error().message;

    WebSocketTtsOptions options;
    options.clock = std::make_shared<rt::ManualClock>();  // the ten-second limit never passes
    options.trust = net::TlsTrust::system_store();
    auto backend = WebSocketTtsBackend::with_proof_provider(
        usage_.server().url(), app_shell::speech_proof_provider(leases_), options);
    ASSERT_TRUE(backend) << backend.error().message;
    manager_.emplace(TtsManager::make(*backend, player_, runtime_.executor()));
    events_ = manager_->subscribe();
    runtime_.block_on(manager_->enable());
    EXPECT_EQ(describe_all(next(1)), std::vector<std::string>{"on idle 0"});
  }

  bool offer(std::string text, std::string lang, std::string key) {
    const bool accepted = runtime_.block_on(
        manager_->enqueue(std::move(text), std::move(lang), TtsOutputRoute::kSpeaker, key));
    if (accepted) manager_->process();
    return accepted;
  }

  std::vector<TtsEvent> next(std::size_t n) {
    std::vector<TtsEvent> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = runtime_.block_on(rt::with_timeout(kWait, events_.recv()));
      if (!r || !*r) {
        ADD_FAILURE() << "no event after " << ::testing::PrintToString(describe_all(out));
        break;
      }
      out.push_back(std::move(**r));
    }
    return out;
  }

  fakes::FakeUsage usage_;
  std::unique_ptr<fakes::FakeSpeechService> speech_;
  rt::Runtime runtime_{rt::RuntimeOptions{2, 1}};
  std::shared_ptr<rt::ManualClock> heartbeat_clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<usage::UsageManager> leases_;
  rt::Broadcast<usage::UsageSnapshot>::Receiver lease_events_;
  std::shared_ptr<FakeAudioPlayerPort> player_ = std::make_shared<FakeAudioPlayerPort>();
  std::optional<TtsManager> manager_;
  rt::Broadcast<TtsEvent>::Receiver events_;
  std::mutex mu_;
  std::vector<fakes::SpeechInput> inputs_;
};

TEST_F(SpeechEndToEnd, ALineIsSynthesizedUnderTheLeaseAndPlayedAsWave) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(offer("Hello there", "Korean", "line-1"));
  EXPECT_EQ(describe_all(next(4)),
            (std::vector<std::string>{"on idle 1", "on playing 0", "on idle 0", "on idle 0"}));

  const auto audio = player_->audio();
  ASSERT_EQ(audio.size(), 1u);
  const SynthesizedAudio& a = audio[0];
  EXPECT_EQ(a.format, "wav");
  ASSERT_EQ(a.bytes.size(), 44 + kPcmBytes);
  EXPECT_EQ(text_at(a.bytes, 0, 4), "RIFF");
  EXPECT_EQ(u32_at(a.bytes, 4), 36 + kPcmBytes);
  EXPECT_EQ(text_at(a.bytes, 8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(a.bytes, 16), 16u);
  EXPECT_EQ(u16_at(a.bytes, 20), 1u);  // PCM
  EXPECT_EQ(u16_at(a.bytes, 22), 1u);  // mono
  EXPECT_EQ(u32_at(a.bytes, 24), 24000u);
  EXPECT_EQ(u32_at(a.bytes, 28), 48000u);
  EXPECT_EQ(u16_at(a.bytes, 32), 2u);
  EXPECT_EQ(u16_at(a.bytes, 34), 16u);
  EXPECT_EQ(text_at(a.bytes, 36, 4), "data");
  EXPECT_EQ(u32_at(a.bytes, 40), kPcmBytes);
  EXPECT_EQ(text_at(a.bytes, 44, kPcmBytes), pcm());
  EXPECT_EQ(player_->played(), std::vector<std::string>{a.request_id});

  ASSERT_TRUE(speech_->wait([](const fakes::SpeechRecord& r) { return r.ended; }, kWait));
  const fakes::SpeechRecord rec = speech_->first();
  EXPECT_EQ(rec.authorization, "Bearer tts-1");
  EXPECT_EQ(rec.request, TtsRequest::make(a.request_id, "Hello there", "Korean").to_json());
  EXPECT_EQ(rec.request_id, a.request_id);
  EXPECT_EQ(rec.close, "none");
  std::lock_guard lock(mu_);
  ASSERT_EQ(inputs_.size(), 1u);
  EXPECT_EQ(inputs_[0].text, "Hello there");
  EXPECT_EQ(inputs_[0].language_code, "ko-KR");
}

TEST_F(SpeechEndToEnd, ClearDropsAStalledSynthesisSilently) {
  ASSERT_NO_FATAL_FAILURE(start({.script = std::vector{fakes::SpeechStep::silence()}}));
  ASSERT_TRUE(offer("never answered", "en", "line-1"));
  EXPECT_EQ(describe_all(next(2)), (std::vector<std::string>{"on idle 1", "on playing 0"}));
  ASSERT_TRUE(
      speech_->wait([](const fakes::SpeechRecord& r) { return r.request.has_value(); }, kWait));

  runtime_.block_on(manager_->clear());
  // The clear's status and the worker's two, in whichever order; no error.
  EXPECT_EQ(describe_all(next(3)),
            (std::vector<std::string>{"on idle 0", "on idle 0", "on idle 0"}));
  ASSERT_TRUE(speech_->wait([](const fakes::SpeechRecord& r) { return r.ended; }, kWait));
  EXPECT_TRUE(speech_->first().dropped);
  EXPECT_EQ(speech_->first().close, std::nullopt);
  EXPECT_TRUE(player_->audio().empty());
  EXPECT_EQ(player_->stops(), 1u);
  EXPECT_TRUE(events_.try_recv().error().is_empty());
}

TEST_F(SpeechEndToEnd, WithoutAnActiveLeaseALineFailsForWantOfAProof) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // One playback failure first, so that the count the error carries shows.
  player_->script(
      FakeReply::fail(AppError{.code = "tts_playback_failed",
                               .source = "tts",
                               .message = "",
                               .recoverable = true,
                               .suggested_action = "Recreate the audio player and retry"}));
  ASSERT_TRUE(offer("one", "en", "line-1"));
  EXPECT_EQ(describe_all(next(5)), (std::vector<std::string>{"on idle 1", "on playing 0",
                                                             "error tts_playback_failed 1 player",
                                                             "on idle 0", "on idle 0"}));

  // The next heartbeat fails: the lease is recovering and has no proof.
  usage_.script(fakes::FakeUsage::Op::heartbeat,
                fakes::HttpReply::json(503, R"({"error":{"code":"unavailable","message":"x"}})"));
  ASSERT_TRUE(eventually([&] { return heartbeat_clock_->sleepers() == 1; }));
  heartbeat_clock_->advance(usage::UsageManager::kHeartbeatInterval);
  for (;;) {
    auto s = runtime_.block_on(rt::with_timeout(kWait, lease_events_.recv()));
    ASSERT_TRUE(s && *s);
    if ((*s)->phase == usage::UsagePhase::recovering) break;
  }

  ASSERT_TRUE(offer("two", "en", "line-2"));
  const auto events = next(5);
  EXPECT_EQ(describe_all(events), (std::vector<std::string>{"on idle 1", "on playing 0",
                                                            "error proof_unavailable 1 synthesis",
                                                            "on idle 0", "on idle 0"}));
  ASSERT_EQ(events.size(), 5u);
  const TtsEvent expected{
      TtsEvent::Error{AppError{.code = "proof_unavailable",
                               .source = "usage",
                               .message = "TTS requires an active usage lease",
                               .recoverable = false,
                               .suggested_action = "Sign in and start a new session"},
                      1, false}};
  EXPECT_EQ(events[2], expected);
  EXPECT_EQ(speech_->connections().size(), 1u) << "no connection without a proof";
  EXPECT_EQ(player_->audio().size(), 1u);
}

TEST(SpeechOverTheUnavailableBackend, EveryAcceptedLineEndsWithWhatToConfigure) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  auto player = std::make_shared<FakeAudioPlayerPort>();
  auto manager = TtsManager::make(std::make_shared<app_shell::UnavailableTtsBackend>(), player,
                                  runtime.executor());
  auto events = manager.subscribe();
  runtime.block_on(manager.enable());
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(runtime.block_on(manager.enqueue(text, "en", TtsOutputRoute::kSpeaker)));
  }
  for (int i = 0; i < 3; ++i) manager.process();
  std::vector<TtsEvent> seen;
  for (int i = 0; i < 14; ++i) {
    auto r = runtime.block_on(rt::with_timeout(kWait, events.recv()));
    ASSERT_TRUE(r && *r) << i;
    seen.push_back(**r);
  }
  const std::string failed = "error tts_endpoint_unavailable 0 synthesis";
  EXPECT_EQ(describe_all(seen),
            (std::vector<std::string>{"on idle 0", "on idle 1", "on idle 2", "on idle 3",
                                      "on playing 2", failed, "on idle 2",  //
                                      "on playing 1", failed, "on idle 1",  //
                                      "on playing 0", failed, "on idle 0",  //
                                      "on idle 0"}));
  EXPECT_EQ(seen[5],
            (TtsEvent{TtsEvent::Error{app_shell::UnavailableTtsBackend::error(), 0, false}}));
  EXPECT_TRUE(player->audio().empty());

  // Switching off cancels nothing there and still stops the player.
  runtime.block_on(manager.disable());
  EXPECT_EQ(player->stops(), 1u);
}

}  // namespace
}  // namespace sorvanel::tts
