#include "commands/tts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"
#include "tts/fake_ports.hpp"
#include "util/json.hpp"

namespace sorvanel::commands {
namespace {

using tts::testing::FakeAudioPlayerPort;
using tts::testing::FakeTtsBackend;

struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  tts::TtsManager manager =
      tts::TtsManager::make(std::make_shared<FakeTtsBackend>(),
                            std::make_shared<FakeAudioPlayerPort>(), runtime.executor());
  app_shell::TtsRoutes routes;

  std::string status_text() { return json_text(runtime.block_on(get_tts_status(manager, routes))); }
  std::string set(std::string lang, TtsOutputRoute route) {
    return json_text(runtime.block_on(set_tts_route(manager, routes, std::move(lang), route)));
  }
};

TEST(TtsCommands, StatusStartsOffEmptyAndWithoutRoutes) {
  Fixture f;
  EXPECT_EQ(f.status_text(),
            R"({"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})");
}

TEST(TtsCommands, RoutesAreStoredUnderTheNormalisedLanguage) {
  struct Case {
    const char* lang;
    const char* key;
  };
  const Case cases[] = {
      {"English", "en"}, {"pt-BR", "pt"}, {"  KO  ", "ko"}, {"", ""}, {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Fixture f;
    EXPECT_EQ(f.set(c.lang, TtsOutputRoute::kMute),
              std::string(R"({"enabled":false,"isPlaying":false,"queueLength":0,)") +
                  R"("routeSettings":{")" + c.key + R"(":"mute"}})");
  }
}

TEST(TtsCommands, RouteSettingsListLanguagesInByteOrderAndKeepTheLastRoute) {
  Fixture f;
  f.set("ko", TtsOutputRoute::kMute);
  f.set("german", TtsOutputRoute::kEarphone);
  f.set("en", TtsOutputRoute::kMute);
  f.set("Korean", TtsOutputRoute::kSpeaker);  // the same key as "ko"
  f.set("Zu", TtsOutputRoute::kMute);
  f.set("_x", TtsOutputRoute::kMute);  // '_' sorts before the letters
  const std::string routes =
      R"({"_x":"mute","de":"earphone","en":"mute","ko":"speaker","zu":"mute"})";
  EXPECT_EQ(f.status_text(), R"({"enabled":false,"isPlaying":false,"queueLength":0,)"
                             R"("routeSettings":)" +
                                 routes + "}");
}

// The queue half of the status is the manager's: speech switched on and a
// line waiting show in it, and "tts_stop" empties the queue but leaves speech
// on and the routes as they were.
TEST(TtsCommands, TheQueueHalfFollowsTheManagerAndTtsStopKeepsRoutes) {
  Fixture f;
  f.set("ko", TtsOutputRoute::kMute);
  f.runtime.block_on(f.manager.enable());
  ASSERT_TRUE(f.runtime.block_on(f.manager.enqueue("hello", "en", TtsOutputRoute::kSpeaker)));
  EXPECT_EQ(f.status_text(),
            R"({"enabled":true,"isPlaying":false,"queueLength":1,"routeSettings":{"ko":"mute"}})");
  f.runtime.block_on(tts_stop(f.manager));
  EXPECT_EQ(f.status_text(),
            R"({"enabled":true,"isPlaying":false,"queueLength":0,"routeSettings":{"ko":"mute"}})");
}

}  // namespace
}  // namespace sorvanel::commands
