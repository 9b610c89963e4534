// Speech from the manager through the registry to a page: the real speech
// manager over a fake synthesis backend, the registry as its player, and a
// page channel that acknowledges as the audio page does (a fake one, or the
// desktop shell's headless double driven by page calls).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commands/tts.hpp"
#include "desktop/headless.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "speech_player/audio_player_registry.hpp"
#include "speech_player/fake_channel.hpp"
#include "speech_player/playback_event.hpp"
#include "tts/fake_ports.hpp"
#include "tts/manager.hpp"

namespace sorvanel::speech_player {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeChannel;
using tts::testing::describe;
using tts::testing::FakeTtsBackend;

struct Speech {
  rt::Runtime runtime{rt::RuntimeOptions{4, 1}};
  // Time stands still: no playback here ends by its budget.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<AudioPlayerRegistry> registry = std::make_shared<AudioPlayerRegistry>(clock);
  std::shared_ptr<FakeTtsBackend> backend = std::make_shared<FakeTtsBackend>();
  tts::TtsManager manager = tts::TtsManager::make(backend, registry, runtime.executor());
  rt::Broadcast<tts::TtsEvent>::Receiver events = manager.subscribe();

  void offer(std::string text) {
    ASSERT_TRUE(runtime.block_on(
        manager.enqueue(std::move(text), "en", TtsOutputRoute::kSpeaker, std::nullopt)));
    manager.process();
  }
  std::optional<tts::TtsEvent> next_event() {
    auto r = runtime.block_on(rt::with_timeout(FakeChannel::kWait, events.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto event = next_event();
      if (!event) {
        ADD_FAILURE() << "no event after " << out.size();
        break;
      }
      out.push_back(describe(*event));
    }
    return out;
  }
  bool nothing_waiting() { return events.try_recv().error().is_empty(); }
  std::size_t pending() { return runtime.block_on(registry->pending_count()); }
  // The play event of the n-th line synthesized.
  std::string play_text(std::size_t n) {
    const auto items = backend->items();
    const auto& item = items.at(n);
    return encode(PlaybackEvent::play(
        {.request_id = item.id, .format = "wav", .bytes = {item.text.begin(), item.text.end()}}));
  }
};

TEST(SpeechPlayback, ALineIsSynthesizedPlayedAndAcknowledged) {
  Speech s;
  auto channel = std::make_shared<FakeChannel>();
  channel->acknowledge(*s.registry, s.runtime.executor());
  s.runtime.block_on(register_audio_player(*s.registry, channel));
  s.runtime.block_on(s.manager.enable());
  EXPECT_EQ(s.next(1), std::vector<std::string>{"on idle 0"});

  s.offer("hello");
  EXPECT_EQ(s.next(4),
            (std::vector<std::string>{"on idle 1", "on playing 0", "on idle 0", "on idle 0"}));
  EXPECT_TRUE(s.nothing_waiting());
  EXPECT_EQ(channel->messages(), std::vector<std::string>{s.play_text(0)});
  EXPECT_EQ(s.pending(), 0u);
}

// The cancelled playback is the manager's own doing: the page is told to
// stop, and the cancellation is neither reported nor counted.
TEST(SpeechPlayback, StoppingDuringAPlaybackStopsThePageWithoutAnError) {
  struct Case {
    const char* name;
    rt::Task<void> (*stop)(const tts::TtsManager&);
    bool enabled_after;
    std::size_t statuses;  // the stop's own and the worker's two
  };
  const Case cases[] = {
      {"speech switched off", [](const tts::TtsManager& m) { return m.disable(); }, false, 4},
      {"tts_stop", [](const tts::TtsManager& m) { return commands::tts_stop(m); }, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Speech s;
    auto channel = std::make_shared<FakeChannel>();  // never acknowledges
    s.runtime.block_on(register_audio_player(*s.registry, channel));
    s.runtime.block_on(s.manager.enable());
    s.offer("hello");
    EXPECT_EQ(s.next(3), (std::vector<std::string>{"on idle 0", "on idle 1", "on playing 0"}));
    ASSERT_TRUE(channel->wait_messages(1));

    s.runtime.block_on(c.stop(s.manager));
    EXPECT_EQ(channel->messages(),
              (std::vector<std::string>{s.play_text(0), R"({"action":"stop"})"}));
    for (const auto& event : s.next(c.statuses)) {
      EXPECT_TRUE(event == "on idle 0" || event == "off idle 0") << event;
    }
    EXPECT_TRUE(s.nothing_waiting());
    EXPECT_EQ(s.runtime.block_on(s.manager.status()).enabled, c.enabled_after);
    EXPECT_EQ(s.pending(), 0u);
  }
}

// The page's two commands as the audio page calls them through the desktop
// shell: its channel arrives as a command argument, and a reload leaves the
// registry with a channel that no longer reaches a page.
rt::Task<void> answer_register(std::shared_ptr<AudioPlayerRegistry> registry,
                               StreamChannelPtr channel, Resolver resolver) {
  co_await register_audio_player(*registry, std::move(channel));
  resolver.resolve(nullptr);
}

rt::Task<void> answer_completed(std::shared_ptr<AudioPlayerRegistry> registry, std::string id,
                                std::optional<std::string> error, Resolver resolver) {
  co_await audio_playback_completed(*registry, std::move(id), std::move(error));
  resolver.resolve(nullptr);
}

TEST(SpeechPlayback, ThePageRegistersAcknowledgesAndIsReloaded) {
  Speech s;
  desktop::Grants grants;
  grants.commands = {{"register_audio_player", {"audio"}}, {"audio_playback_completed", {"audio"}}};
  auto app = desktop::HeadlessApp::create({{.label = "audio"}}, grants);
  app->set_command_handler([&s](Invocation& call) {
    if (call.command == "register_audio_player") {
      rt::spawn(s.runtime.executor(),
                answer_register(s.registry, call.channel("channel"), std::move(call.resolver)));
      return true;
    }
    if (call.command == "audio_playback_completed") {
      std::optional<std::string> error;
      if (auto it = call.payload.find("error"); it != call.payload.end() && it->is_string()) {
        error = it->get<std::string>();
      }
      rt::spawn(s.runtime.executor(),
                answer_completed(s.registry, call.payload.at("id").get<std::string>(),
                                 std::move(error), std::move(call.resolver)));
      return true;
    }
    return false;
  });

  const auto registered =
      app->invoke("audio", "register_audio_player", {{"channel", {{"__sorvanelChannel", 7}}}})
          .get();
  EXPECT_TRUE(registered.resolved);
  EXPECT_EQ(registered.json_text, "null");
  auto channel = app->channel(7);
  ASSERT_TRUE(channel);

  s.runtime.block_on(s.manager.enable());
  s.offer("hello");
  EXPECT_EQ(s.next(3), (std::vector<std::string>{"on idle 0", "on idle 1", "on playing 0"}));
  ASSERT_TRUE(eventually([&] { return !channel->messages().empty(); }));
  EXPECT_EQ(channel->messages(), std::vector<std::string>{s.play_text(0)});
  const auto id = s.backend->items().at(0).id;
  const auto acknowledged =
      app->invoke("audio", "audio_playback_completed", {{"id", id}, {"error", nullptr}}).get();
  EXPECT_TRUE(acknowledged.resolved);
  EXPECT_EQ(acknowledged.json_text, "null");
  EXPECT_EQ(s.next(2), (std::vector<std::string>{"on idle 0", "on idle 0"}));

  // The page reloads; until it registers again, sends fail and count as a
  // player failure.
  channel->unload();
  s.offer("again");
  EXPECT_EQ(s.next(2), (std::vector<std::string>{"on idle 1", "on playing 0"}));
  const auto failure = s.next_event();
  ASSERT_TRUE(failure);
  const auto* error = std::get_if<tts::TtsEvent::Error>(&failure->value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error, (AppError{.code = "tts_player_send_failed",
                                    .source = "tts",
                                    .message = "the page of this channel was unloaded",
                                    .recoverable = true,
                                    .suggested_action = "Recreate the hidden audio window"}));
  EXPECT_EQ(error->player_failures, 1u);
  EXPECT_TRUE(error->is_player_failure);
  EXPECT_EQ(s.next(2), (std::vector<std::string>{"on idle 0", "on idle 0"}));
  EXPECT_EQ(channel->messages(), std::vector<std::string>{s.play_text(0)});
  EXPECT_EQ(s.pending(), 0u);
}

}  // namespace
}  // namespace sorvanel::speech_player
