// The registry on the multi-threaded runtime, against a fake page channel,
// with time on a manual clock: each playback's wait ends on an event the test
// causes, never on the time the machine takes.
#include "speech_player/audio_player_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "speech_player/fake_channel.hpp"
#include "speech_player/playback_event.hpp"

namespace sorvanel::speech_player {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeChannel;
using Outcome = std::expected<void, AppError>;

const AppError kUnavailable{.code = "tts_player_unavailable",
                            .source = "tts",
                            .message = "The audio playback WebView is not registered",
                            .recoverable = true,
                            .suggested_action = "Recreate the hidden audio window"};
const AppError kClosed{.code = "tts_player_closed",
                       .source = "tts",
                       .message = "The audio playback acknowledgement channel closed",
                       .recoverable = true,
                       .suggested_action = "Recreate the hidden audio window"};
const AppError kTimeout{.code = "tts_playback_timeout",
                        .source = "tts",
                        .message = "Audio playback did not complete before its timeout",
                        .recoverable = true,
                        .suggested_action = "Recreate the hidden audio window"};
const AppError kCancelled{.code = "tts_playback_cancelled",
                          .source = "tts",
                          .message = "Audio playback was cancelled",
                          .recoverable = true};

AppError send_failed(std::string text) {
  return AppError{.code = "tts_player_send_failed",
                  .source = "tts",
                  .message = std::move(text),
                  .recoverable = true,
                  .suggested_action = "Recreate the hidden audio window"};
}
AppError playback_failed(std::string text) {
  return AppError{.code = "tts_playback_failed",
                  .source = "tts",
                  .message = std::move(text),
                  .recoverable = true,
                  .suggested_action = "Recreate the audio player and retry"};
}

// Four bytes of WAV header and nothing else: the shortest budget, 5.25 s.
tts::SynthesizedAudio item(std::string id) {
  return {.request_id = std::move(id), .format = "wav", .bytes = {82, 73, 70, 70}};
}
std::string play_text(const std::string& id) { return encode(PlaybackEvent::play(item(id))); }
const std::string kStopText = R"({"action":"stop"})";
constexpr auto kBudget = 5250ms;

struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{4, 1}};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<AudioPlayerRegistry> registry = std::make_shared<AudioPlayerRegistry>(clock);
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>(1);

  void register_channel(std::shared_ptr<FakeChannel> c) {
    runtime.block_on(register_audio_player(*registry, std::move(c)));
  }
  void acknowledge(std::string id, std::optional<std::string> error = std::nullopt) {
    runtime.block_on(audio_playback_completed(*registry, std::move(id), std::move(error)));
  }
  rt::JoinHandle<Outcome> start(std::string id) {
    return rt::spawn(runtime.executor(), registry->play(item(std::move(id))));
  }
  Outcome finish(rt::JoinHandle<Outcome>& play) {
    auto joined = runtime.block_on(play.join());
    if (!joined) {
      ADD_FAILURE() << "the play ended abnormally: " << joined.error().describe();
      return std::unexpected(AppError());
    }
    return std::move(*joined);
  }
  Outcome play(std::string id) {
    auto handle = start(std::move(id));
    return finish(handle);
  }
  std::size_t pending() { return runtime.block_on(registry->pending_count()); }
  // The play has sent its event and waits for the acknowledgement or its
  // budget (`n` plays in all).
  bool waiting(std::size_t n = 1) {
    return eventually([&] { return clock->sleepers() == n; });
  }
};

TEST(AudioPlayerRegistry, EachWayAPlaybackEnds) {
  struct Case {
    const char* name;
    std::function<Outcome(Fixture&)> run;
    Outcome outcome;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"no page has registered",
       [](Fixture& f) { return f.play("tts_a"); },
       std::unexpected(kUnavailable),
       {}},
      {"the channel refuses the event",
       [](Fixture& f) {
         f.register_channel(f.channel);
         f.channel->fail_sends("the page is gone");
         return f.play("tts_a");
       },
       std::unexpected(send_failed("the page is gone")),
       {}},
      {"the page played it",
       [](Fixture& f) {
         f.register_channel(f.channel);
         f.channel->acknowledge(*f.registry, f.runtime.executor());
         return f.play("tts_a");
       },
       Outcome(),
       {play_text("tts_a")}},
      {"the page failed with an empty text",
       [](Fixture& f) {
         f.register_channel(f.channel);
         f.channel->acknowledge(*f.registry, f.runtime.executor(), "");
         return f.play("tts_a");
       },
       std::unexpected(playback_failed("")),
       {play_text("tts_a")}},
      {"the page failed with a text, kept as received",
       [](Fixture& f) {
         f.register_channel(f.channel);
         f.channel->acknowledge(*f.registry, f.runtime.executor(), "  Unable to decode\r\n ");
         return f.play("tts_a");
       },
       std::unexpected(playback_failed("  Unable to decode\r\n ")),
       {play_text("tts_a")}},
      {"a second play with the same id takes the place",
       [](Fixture& f) {
         f.register_channel(f.channel);
         auto first = f.start("tts_a");
         EXPECT_TRUE(f.waiting());
         auto second = f.start("tts_a");
         const Outcome ended = f.finish(first);
         EXPECT_TRUE(f.channel->wait_messages(2));
         EXPECT_TRUE(f.waiting());  // the second only
         f.acknowledge("tts_a");
         EXPECT_EQ(f.finish(second), Outcome());
         return ended;
       },
       std::unexpected(kClosed),
       {play_text("tts_a"), play_text("tts_a")}},
      {"no acknowledgement within the budget",
       [](Fixture& f) {
         f.register_channel(f.channel);
         auto play = f.start("tts_a");
         EXPECT_TRUE(f.waiting());
         // A moment short of the budget the play still waits.
         f.clock->advance(kBudget - 1ns);
         EXPECT_TRUE(f.waiting());
         f.clock->advance(1ns);
         return f.finish(play);
       },
       std::unexpected(kTimeout),
       {play_text("tts_a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(c.run(f), c.outcome);
    EXPECT_EQ(f.channel->messages(), c.messages);
    EXPECT_EQ(f.pending(), 0u);

    // A late acknowledgement, or one for an id never sent, changes nothing:
    // a later play still waits for its own.
    f.acknowledge("tts_a");
    f.acknowledge("tts_never", "late");
    f.register_channel(std::make_shared<FakeChannel>(2));
    auto next = f.start("tts_next");
    ASSERT_TRUE(f.waiting());
    f.acknowledge("tts_a", "late");
    EXPECT_EQ(f.pending(), 1u);
    f.acknowledge("tts_next");
    EXPECT_EQ(f.finish(next), Outcome());
  }
}

TEST(AudioPlayerRegistry, StopReachesThePageBeforeTheWaitersLearnOfIt) {
  Fixture f;
  // Nothing registered, nothing waiting: nothing happens.
  f.runtime.block_on(f.registry->stop());

  f.register_channel(f.channel);
  auto first = f.start("tts_a");
  auto second = f.start("tts_b");
  ASSERT_TRUE(f.waiting(2));

  // What the page had been sent when each play learnt of the cancellation.
  const auto seen_at_end = [&f](rt::JoinHandle<Outcome>& play) {
    return f.runtime.block_on([](rt::JoinHandle<Outcome>& p, std::shared_ptr<FakeChannel> c)
                                  -> rt::Task<std::pair<Outcome, std::vector<std::string>>> {
      auto joined = co_await p.join();
      std::vector<std::string> seen = c->messages();
      co_return std::make_pair(std::move(*joined), std::move(seen));
    }(play, f.channel));
  };
  f.channel->hold_next_send();
  auto stopping = rt::spawn(f.runtime.executor(), f.registry->stop());
  ASSERT_TRUE(f.channel->wait_sends_begun(3));
  // The stop is on its way to the page and no waiter has been told yet.
  EXPECT_EQ(f.pending(), 2u);
  f.channel->release_send();
  for (auto* play : {&first, &second}) {
    auto [outcome, seen] = seen_at_end(*play);
    EXPECT_EQ(outcome, std::unexpected(kCancelled));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), kStopText);
  }
  ASSERT_TRUE(f.runtime.block_on(stopping.join()));
  EXPECT_EQ(f.pending(), 0u);
  // The acknowledgements that the stopped page will never send would change
  // nothing either.
  f.acknowledge("tts_a");
  EXPECT_EQ(f.pending(), 0u);
}

TEST(AudioPlayerRegistry, AReloadedPageLeavesTheOldPlaybackToItsBudget) {
  Fixture f;
  f.register_channel(f.channel);
  auto play = f.start("tts_a");
  ASSERT_TRUE(f.waiting());

  auto reloaded = std::make_shared<FakeChannel>(2);
  f.register_channel(reloaded);
  EXPECT_EQ(f.pending(), 1u);
  f.clock->advance(kBudget);
  EXPECT_EQ(f.finish(play), std::unexpected(kTimeout));

  // The next item goes to the new page only, and so does a stop.
  reloaded->acknowledge(*f.registry, f.runtime.executor());
  EXPECT_EQ(f.play("tts_b"), Outcome());
  f.runtime.block_on(f.registry->stop());
  EXPECT_EQ(f.channel->messages(), std::vector<std::string>{play_text("tts_a")});
  EXPECT_EQ(reloaded->messages(), (std::vector<std::string>{play_text("tts_b"), kStopText}));
}

// A play whose send fails after a later play with the same id took its place
// must not take the later play's entry with it.
TEST(AudioPlayerRegistry, AFailedSendRemovesOnlyItsOwnEntry) {
  Fixture f;
  f.register_channel(f.channel);
  f.channel->hold_next_send();
  auto first = f.start("tts_a");
  ASSERT_TRUE(f.channel->wait_sends_begun(1));
  auto second = f.start("tts_a");
  ASSERT_TRUE(f.channel->wait_sends_begun(2));
  ASSERT_TRUE(f.channel->wait_messages(1));  // the second's event left
  f.channel->fail_sends("the page is gone");
  f.channel->release_send();
  EXPECT_EQ(f.finish(first), std::unexpected(send_failed("the page is gone")));

  EXPECT_EQ(f.pending(), 1u);
  f.acknowledge("tts_a");
  EXPECT_EQ(f.finish(second), Outcome());
}

}  // namespace
}  // namespace sorvanel::speech_player
