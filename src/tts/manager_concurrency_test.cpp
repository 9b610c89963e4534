// The speech manager on the multi-threaded runtime, its operations racing the
// worker. The fake ports hold their calls until the test releases them, so
// each sequence of events is still exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "tts/fake_ports.hpp"
#include "tts/manager.hpp"

namespace sorvanel::tts {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::FakeAudioPlayerPort;
using testing::FakeReply;
using testing::FakeTtsBackend;

constexpr auto kWait = 20s;  // generous: waits end on events, never on time
constexpr TtsOutputRoute kSpeaker = TtsOutputRoute::kSpeaker;

AppError playback_failed() {
  return AppError{.code = "tts_playback_failed",
                  .source = "tts",
                  .message = "decoder error",
                  .recoverable = true,
                  .suggested_action = "Recreate the audio player and retry"};
}

struct Threaded {
  rt::Runtime runtime{rt::RuntimeOptions{4, 1}};
  std::shared_ptr<FakeTtsBackend> backend = std::make_shared<FakeTtsBackend>();
  std::shared_ptr<FakeAudioPlayerPort> player = std::make_shared<FakeAudioPlayerPort>();
  TtsManager manager = TtsManager::make(backend, player, runtime.executor());
  rt::Broadcast<TtsEvent>::Receiver events = manager.subscribe();

  bool offer(std::string text, std::optional<std::string> key = std::nullopt) {
    const bool accepted =
        runtime.block_on(manager.enqueue(std::move(text), "en", kSpeaker, std::move(key)));
    if (accepted) manager.process();
    return accepted;
  }
  // The next `n` events, waiting for each.
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = runtime.block_on(rt::with_timeout(kWait, events.recv()));
      if (!r) {
        ADD_FAILURE() << "no event after " << out.size();
        break;
      }
      if (!*r) {
        ADD_FAILURE() << "the channel failed";
        break;
      }
      out.push_back(describe(**r));
    }
    return out;
  }
  bool nothing_waiting() { return events.try_recv().error().is_empty(); }
};

TEST(TtsManagerConcurrency, AbandonedWorkIsNeitherReportedNorCountedNorPlayed) {
  using Port = testing::detail::FakeCalls& (*)(Threaded&);
  const Port synthesis = [](Threaded& t) -> testing::detail::FakeCalls& { return *t.backend; };
  const Port playback = [](Threaded& t) -> testing::detail::FakeCalls& { return *t.player; };
  struct Case {
    const char* name;
    Port port;  // where the worker is held
    FakeReply reply;
    // After the clear's own status, once the held call is released.
    std::vector<std::string> after_release;
  };
  const Case cases[] = {
      {"clear during a synthesis",
       synthesis,
       FakeReply::cancelled().held(),
       {"on idle 0", "on idle 0"}},
      {"clear during a playback",
       playback,
       FakeReply::cancelled().held(),
       {"on idle 0", "on idle 0"}},
      // The audio arrives just after the clear: no status for it, and the
      // worker moves on at once.
      {"a synthesis that succeeds just after clear",
       synthesis,
       FakeReply::ok().held(),
       {"on idle 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Threaded t;
    c.port(t).script(c.reply);
    t.runtime.block_on(t.manager.enable());
    ASSERT_TRUE(t.offer("one", "k1"));
    EXPECT_EQ(t.next(3), (std::vector<std::string>{"on idle 0", "on idle 1", "on playing 0"}));
    ASSERT_TRUE(c.port(t).wait_calls(1));

    t.runtime.block_on(t.manager.clear());
    EXPECT_EQ(t.next(1), std::vector<std::string>{"on idle 0"});
    EXPECT_EQ(t.backend->cancellations(), 1u);
    EXPECT_EQ(t.player->stops(), 1u);
    c.port(t).release();
    EXPECT_EQ(t.next(c.after_release.size()), c.after_release);
    EXPECT_TRUE(t.player->played().empty());
    EXPECT_FALSE(t.runtime.block_on(t.manager.status()).is_playing);

    // Nothing was counted: the next playback failure is the first, and the
    // key is free again.
    t.player->script(FakeReply::fail(playback_failed()));
    ASSERT_TRUE(t.offer("one", "k1"));
    EXPECT_EQ(t.next(5), (std::vector<std::string>{"on idle 1", "on playing 0",
                                                   "error tts_playback_failed 1 player",
                                                   "on idle 0", "on idle 0"}));
    EXPECT_TRUE(t.nothing_waiting());
  }
}

// Lines offered faster than they are spoken: the one worker takes them all,
// the queue drops the oldest beyond its bound as ever, and the drain ends
// with a single idle status, not one for every line offered meanwhile.
TEST(TtsManagerConcurrency, ABacklogKeepsOneWorker) {
  Threaded t;
  t.runtime.block_on(t.manager.enable());
  t.backend->script(FakeReply::ok().held());
  ASSERT_TRUE(t.offer("0"));
  EXPECT_EQ(t.next(3), (std::vector<std::string>{"on idle 0", "on idle 1", "on playing 0"}));
  ASSERT_TRUE(t.backend->wait_calls(1));

  constexpr std::size_t kOffered = 30;
  constexpr std::size_t kBound = TtsQueue::kMaxPending;
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= kOffered; ++i) {
    ASSERT_TRUE(t.offer(std::to_string(i)));
    expected.push_back("on playing " + std::to_string(std::min(i, kBound)));
  }
  t.backend->release();
  expected.push_back("on idle " + std::to_string(kBound));
  for (std::size_t waiting = kBound; waiting-- > 0;) {
    expected.push_back("on playing " + std::to_string(waiting));
    expected.push_back("on idle " + std::to_string(waiting));
  }
  expected.push_back("on idle 0");  // the worker found the queue empty
  EXPECT_EQ(t.next(expected.size()), expected);

  // A drain of its own queues behind any worker still waiting for the worker
  // lock: once it has published its status, no other is on its way.
  t.runtime.block_on(t.manager.drain());
  EXPECT_EQ(t.next(1), std::vector<std::string>{"on idle 0"});
  EXPECT_TRUE(t.nothing_waiting());

  std::vector<std::string> spoken;
  for (const auto& item : t.backend->items()) spoken.push_back(item.text);
  std::vector<std::string> kept{"0"};
  for (std::size_t i = kOffered - kBound + 1; i <= kOffered; ++i) kept.push_back(std::to_string(i));
  EXPECT_EQ(spoken, kept);
  EXPECT_EQ(t.player->played().size(), kept.size());
}

// A line offered while `disable` is between its clear and switching speech
// off is accepted, and its worker takes it before the switch; it must still
// never be played.
TEST(TtsManagerConcurrency, ALineAcceptedWhileSpeechIsSwitchedOffIsNeverPlayed) {
  Threaded t;
  t.runtime.block_on(t.manager.enable());
  EXPECT_EQ(t.next(1), std::vector<std::string>{"on idle 0"});
  t.player->hold_next_stop();
  t.backend->script(FakeReply::ok().held());

  auto disabling = rt::spawn(t.runtime.executor(), t.manager.disable());
  ASSERT_TRUE(t.player->wait_cancellations(1));  // inside the clear's stop
  ASSERT_TRUE(t.offer("late", "k1"));
  EXPECT_EQ(t.next(2), (std::vector<std::string>{"on idle 1", "on playing 0"}));
  ASSERT_TRUE(t.backend->wait_calls(1));  // taken from the queue, being synthesized

  t.player->release_stop();
  ASSERT_TRUE(t.runtime.block_on(disabling.join()));
  EXPECT_EQ(t.next(2), (std::vector<std::string>{"on playing 0", "off idle 0"}));
  t.backend->release();
  EXPECT_EQ(t.next(1), std::vector<std::string>{"off idle 0"});
  EXPECT_TRUE(t.player->audio().empty());
  EXPECT_TRUE(t.nothing_waiting());
}

// Lines offered from several threads while others clear and read the status:
// clean under the thread sanitizer, one line at a time, each thread's lines
// in the order offered.
TEST(TtsManagerConcurrency, OffersAndClearsRaceTheWorker) {
  Threaded t;
  t.runtime.block_on(t.manager.enable());
  constexpr int kOfferers = 3;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int o = 0; o < kOfferers; ++o) {
    threads.emplace_back([&t, o] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = std::to_string(o) + ":" + std::to_string(i);
        t.offer(text, text);
      }
    });
  }
  threads.emplace_back([&t] {
    for (int i = 0; i < 15; ++i) {
      t.runtime.block_on(t.manager.clear());
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&t] {
    for (int i = 0; i < 40; ++i) {
      const TtsStatus s = t.runtime.block_on(t.manager.status());
      EXPECT_LE(s.queue_length, TtsQueue::kMaxPending);
      EXPECT_TRUE(s.enabled);
    }
  });
  for (auto& th : threads) th.join();

  // Once the racing is over, a last line is spoken.
  ASSERT_TRUE(t.offer("last", "last"));
  ASSERT_TRUE(t.player->wait_played_bytes("last"));

  const auto items = t.backend->items();
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(position.emplace(items[i].id, i).second) << "synthesized twice: " << items[i].text;
  }
  // Every playback follows its own synthesis, in the same order.
  std::size_t previous = 0;
  for (const auto& audio : t.player->audio()) {
    auto at = position.find(audio.request_id);
    ASSERT_NE(at, position.end());
    EXPECT_GE(at->second, previous);
    previous = at->second;
  }
  std::map<int, int> last_of;
  for (const auto& item : items) {
    if (item.text == "last") continue;
    const int offerer = std::stoi(item.text.substr(0, item.text.find(':')));
    const int line = std::stoi(item.text.substr(item.text.find(':') + 1));
    auto [it, first] = last_of.emplace(offerer, line);
    if (!first) {
      EXPECT_GT(line, it->second) << item.text;
      it->second = line;
    }
  }
  EXPECT_EQ(items.back().text, "last");
}

}  // namespace
}  // namespace sorvanel::tts
