// The speech manager on a loop the test steps by hand, over fake ports that
// answer at once: every event sequence below is exact, the idle status of
// the worker included.
#include "tts/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loop_testing.hpp"
#include "tts/fake_ports.hpp"

namespace sorvanel::tts {
namespace {

using testing::describe;
using testing::FakeAudioPlayerPort;
using testing::FakeReply;
using testing::FakeTtsBackend;

constexpr TtsOutputRoute kSpeaker = TtsOutputRoute::kSpeaker;

AppError playback_failed() {
  return AppError{.code = "tts_playback_failed",
                  .source = "tts",
                  .message = "decoder error",
                  .recoverable = true,
                  .suggested_action = "Recreate the audio player and retry"};
}

AppError synthesis_failed() {
  return tts_errors::synthesis_failed(tts_errors::kSynthesisFailed, "TTS synthesis failed");
}

struct Fixture {
  rt::testing::Loop loop;
  std::shared_ptr<FakeTtsBackend> backend = std::make_shared<FakeTtsBackend>();
  std::shared_ptr<FakeAudioPlayerPort> player = std::make_shared<FakeAudioPlayerPort>();
  TtsManager manager = TtsManager::make(backend, player, loop.executor());
  rt::Broadcast<TtsEvent>::Receiver events = manager.subscribe();

  template <class T>
  T run(rt::Task<T> task) {
    auto out = rt::testing::launch(loop, std::move(task));
    if (!out->has_value()) throw std::runtime_error("the operation did not finish");
    return std::move(**out);
  }
  void run(rt::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(loop.executor(), std::move(task), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *done = true;
    });
    loop.settle();
    if (!*done) throw std::runtime_error("the operation did not finish");
  }

  // Queues a line without starting a worker.
  bool queue(std::string text, std::optional<std::string> key = std::nullopt,
             TtsOutputRoute route = kSpeaker) {
    return run(manager.enqueue(std::move(text), "en", route, std::move(key)));
  }
  // As the transcription bridge offers a line: a worker for every accepted one.
  bool offer(std::string text, std::optional<std::string> key = std::nullopt,
             TtsOutputRoute route = kSpeaker) {
    const bool accepted = queue(std::move(text), std::move(key), route);
    if (accepted) work(1);
    return accepted;
  }
  void work(int workers) {
    for (int i = 0; i < workers; ++i) manager.process();
    loop.settle();
  }

  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (auto r = events.try_recv(); r; r = events.try_recv()) out.push_back(describe(*r));
    return out;
  }
  // The texts whose playback succeeded, in order.
  std::vector<std::string> played() const {
    std::map<std::string, std::string> text_of;
    for (const auto& item : backend->items()) text_of[item.id] = item.text;
    std::vector<std::string> out;
    for (const auto& id : player->played()) out.push_back(text_of[id]);
    return out;
  }
};

TEST(TtsManager, EventSequences) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> steps;
    std::vector<std::string> events;
    std::vector<std::string> played;
    std::size_t cancels = 0;  // cancel_all on the backend, stop on the player
    std::size_t stops = 0;
  };
  const Case cases[] = {
      {"a key already accepted is skipped without a status",
       [](Fixture& f) {
         f.run(f.manager.enable());
         EXPECT_TRUE(f.offer("one", "k1"));
         EXPECT_FALSE(f.offer("one again", "k1"));
         EXPECT_FALSE(f.offer("still", "k1"));
       },
       {"on idle 0", "on idle 1", "on playing 0", "on idle 0", "on idle 0"},
       {"one"}},
      {"refused lines publish a status and leave their keys free",
       [](Fixture& f) {
         EXPECT_FALSE(f.offer("while off", "k1"));
         f.run(f.manager.enable());
         EXPECT_FALSE(f.offer("muted", "k2", TtsOutputRoute::kMute));
         EXPECT_FALSE(f.offer(" \t\n ", "k3"));
         EXPECT_TRUE(f.offer("one", "k1"));
         EXPECT_TRUE(f.offer("two", "k2", TtsOutputRoute::kEarphone));
         EXPECT_TRUE(f.offer("three", "k3"));
       },
       {"off idle 0", "on idle 0", "on idle 0", "on idle 0",     //
        "on idle 1", "on playing 0", "on idle 0", "on idle 0",   // one
        "on idle 1", "on playing 0", "on idle 0", "on idle 0",   // two
        "on idle 1", "on playing 0", "on idle 0", "on idle 0"},  // three
       {"one", "two", "three"}},
      {"three lines are spoken in order, only the waiting ones counted",
       [](Fixture& f) {
         f.run(f.manager.enable());
         for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(f.queue(text));
         f.work(3);
       },
       {"on idle 0", "on idle 1", "on idle 2", "on idle 3",  //
        "on playing 2", "on idle 2",                         // one
        "on playing 1", "on idle 1",                         // two
        "on playing 0", "on idle 0",                         // three
        "on idle 0"},  // the one worker's end: the others found it at work
       {"one", "two", "three"}},
      {"a success between two playback failures resets the count",
       [](Fixture& f) {
         f.player->script(FakeReply::fail(playback_failed()));
         f.player->script(FakeReply::ok());
         f.player->script(FakeReply::fail(playback_failed()));
         f.run(f.manager.enable());
         for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(f.queue(text));
         f.work(3);
       },
       {"on idle 0", "on idle 1", "on idle 2", "on idle 3",                 //
        "on playing 2", "error tts_playback_failed 1 player", "on idle 2",  //
        "on playing 1", "on idle 1",                                        //
        "on playing 0", "error tts_playback_failed 1 player", "on idle 0",  //
        "on idle 0"},
       {"two"}},
      {"two playback failures in a row switch speech off; a synthesis failure between them "
       "counts nothing, and enabling again keeps the count",
       [](Fixture& f) {
         f.backend->script(FakeReply::ok());
         f.backend->script(FakeReply::fail(synthesis_failed()));
         f.player->script(FakeReply::fail(playback_failed()));
         f.player->script(FakeReply::fail(playback_failed()));
         f.player->script(FakeReply::fail(playback_failed()));
         f.run(f.manager.enable());
         for (const char* text : {"one", "two", "three", "four"}) EXPECT_TRUE(f.queue(text));
         f.work(4);
         EXPECT_FALSE(f.offer("while off"));
         f.run(f.manager.enable());
         EXPECT_TRUE(f.offer("again"));
       },
       {"on idle 0",
        "on idle 1",
        "on idle 2",
        "on idle 3",
        "on idle 4",  //
        "on playing 3",
        "error tts_playback_failed 1 player",
        "on idle 3",  // one
        "on playing 2",
        "error tts_synthesis_failed 1 synthesis",
        "on idle 2",  // two
        "on playing 1",
        "error tts_playback_failed 2 player",
        "off idle 0",  // three
        "off idle 0",
        "off idle 0",  // its worker
        "off idle 0",  // refused
        "on idle 0",   // enabled
        "on idle 1",
        "on playing 0",
        "error tts_playback_failed 3 player",
        "off idle 0",
        "off idle 0",
        "off idle 0"},
       {},
       2,
       2},
      {"disable publishes two statuses, also when speech is already off; enabling starts no "
       "worker",
       [](Fixture& f) {
         f.run(f.manager.disable());
         f.run(f.manager.enable());
         f.run(f.manager.disable());
         f.run(f.manager.enable());
         f.loop.settle();
       },
       {"off idle 0", "off idle 0", "on idle 0", "on idle 0", "off idle 0", "on idle 0"},
       {},
       2,
       2},
      {"clear drops the waiting lines and forgets the keys",
       [](Fixture& f) {
         f.run(f.manager.enable());
         EXPECT_TRUE(f.queue("one", "k1"));
         EXPECT_TRUE(f.queue("two", "k2"));
         f.run(f.manager.clear());
         f.work(2);
         EXPECT_TRUE(f.offer("one", "k1"));
       },
       {"on idle 0", "on idle 1", "on idle 2", "on idle 0",  // cleared: no worker starts
        "on idle 1", "on playing 0", "on idle 0", "on idle 0"},
       {"one"},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.steps(f);
    EXPECT_EQ(f.log(), c.events);
    EXPECT_EQ(f.played(), c.played);
    EXPECT_EQ(f.backend->cancellations(), c.cancels);
    EXPECT_EQ(f.player->stops(), c.stops);
  }
}

TEST(TtsManager, EventsCarryTheErrorAsReceivedAndStatusesNoRoutes) {
  Fixture f;
  f.player->script(FakeReply::fail(playback_failed()));
  f.backend->script(FakeReply::ok());
  f.backend->script(FakeReply::fail(synthesis_failed()));
  f.run(f.manager.enable());
  ASSERT_TRUE(f.queue("one"));
  ASSERT_TRUE(f.queue("two"));
  f.work(1);
  std::vector<TtsEvent> errors;
  for (auto r = f.events.try_recv(); r; r = f.events.try_recv()) {
    if (std::holds_alternative<TtsEvent::Error>(r->value)) errors.push_back(*r);
  }
  EXPECT_EQ(errors, (std::vector<TtsEvent>{
                        TtsEvent{TtsEvent::Error{playback_failed(), 1, true}},
                        TtsEvent{TtsEvent::Error{synthesis_failed(), 1, false}},
                    }));
  // The line handed to the backend and its audio handed to the player.
  const auto items = f.backend->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "one");
  EXPECT_EQ(items[0].lang, "en");
  EXPECT_EQ(items[0].id.size(), 40u);
  ASSERT_EQ(f.player->audio().size(), 1u);
  EXPECT_EQ(f.player->audio()[0].request_id, items[0].id);
}

TEST(TtsManager, StatusReadsTheQueueWithoutPublishing) {
  Fixture f;
  EXPECT_EQ(f.run(f.manager.status()), TtsStatus{});
  f.run(f.manager.enable());
  ASSERT_TRUE(f.queue("one"));
  ASSERT_TRUE(f.queue("two"));
  f.log();
  EXPECT_EQ(
      f.run(f.manager.status()),
      (TtsStatus{.enabled = true, .is_playing = false, .queue_length = 2, .route_settings = {}}));
  EXPECT_TRUE(f.log().empty());
}

TEST(TtsManager, TheQueueKeepsTenWaitingLines) {
  Fixture f;
  f.run(f.manager.enable());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.queue("line " + std::to_string(i)));
  EXPECT_EQ(f.run(f.manager.status()).queue_length, 10u);
  f.work(1);
  EXPECT_EQ(f.played().front(), "line 2");
  EXPECT_EQ(f.played().size(), 10u);
}

TEST(TtsManager, AWorkerOutlivesEveryHandle) {
  rt::testing::Loop loop;
  auto backend = std::make_shared<FakeTtsBackend>();
  auto player = std::make_shared<FakeAudioPlayerPort>();
  std::optional<TtsManager> manager = TtsManager::make(backend, player, loop.executor());
  boost::asio::co_spawn(loop.executor(), manager->enable(), boost::asio::detached);
  loop.settle();
  boost::asio::co_spawn(loop.executor(), manager->enqueue("one", "en", kSpeaker),
                        boost::asio::detached);
  loop.settle();
  manager->process();
  manager.reset();
  loop.settle();
  EXPECT_EQ(player->audio().size(), 1u);
}

}  // namespace
}  // namespace sorvanel::tts
