// test-labels: concurrency
#include "app_shell/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/app_state_testing.hpp"
#include "app_shell/fake_app.hpp"
#include "app_shell/tray.hpp"
#include "commands/tts.hpp"

namespace sorvanel::app_shell {
namespace {

using testing::FakeApp;

// The setup over the headless double with a state from AppState::create: by
// default blank addresses (no device authorization, no usage), a memory
// keychain and scripted capture, so nothing leaves the process.
struct Fixture {
  testing::TestParts parts;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeApp> app;

  explicit Fixture(std::vector<std::string> windows = {"overlay", "controls", "audio"},
                   std::string functions_url = "")
      : state(AppState::create(
            runtime.executor(),
            parts.options({{"SUPABASE_FUNCTIONS_URL", functions_url}, {"RTT_SERVER_URL", ""}}))),
        app(FakeApp::with_windows(std::move(windows))) {}

  // Waits (bounded by a guard only a hang reaches) until `event` went to
  // `window`; its payload.
  std::optional<nlohmann::ordered_json> wait_event(std::string_view window,
                                                   std::string_view event) {
    for (int i = 0; i < 20000; ++i) {
      for (const auto& e : shell().events()) {
        if (e.window_label == window && e.event == event) return e.payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  ~Fixture() { runtime.shutdown(); }

  std::expected<void, std::string> run_setup() {
    // On the main thread, as the shell calls it.
    std::expected<void, std::string> result;
    auto ran = app->call([&] { result = setup(app, state, runtime.executor()); });
    EXPECT_TRUE(ran);
    return result;
  }

  desktop::HeadlessApp& shell() { return app->double_app(); }

  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : shell().window_requests()) {
      out.push_back(r.window_label + " " + r.action +
                    (r.value.is_null() ? "" : " " + r.value.dump()));
    }
    return out;
  }
};

// The double's 1920x1080 monitor without native frames: work area 1920 x 992
// at the origin; the bar of 720 x 72 centred one margin above its bottom.
const std::vector<std::string> kPlaced = {"overlay position [0,0]", "overlay size [1920,992]",
                                          "controls position [600,908]", "controls size [720,72]",
                                          "overlay ignore_cursor true"};

TEST(AppShellSetup, PlacesTheWindowsThenRegistersShortcutsAndTray) {
  Fixture f;
  ASSERT_TRUE(f.run_setup());
  // The controls window is neither shown nor focused: the manifest shows it.
  EXPECT_EQ(f.requests(), kPlaced);
  EXPECT_EQ(f.shell().shortcuts(), (std::vector<std::string>{std::string(kClickThroughShortcut),
                                                             std::string(kSettingsShortcut)}));
  ASSERT_TRUE(f.shell().tray());
  EXPECT_EQ(f.shell().tray()->id, "main");
}

TEST(AppShellSetup, StartsTheBridges) {
  // The hosted functions' address makes a device-authorization manager; the
  // address is never reached: nothing is stored, so the bridge's restore asks
  // nothing and its first snapshot is "signed_out".
  Fixture f({"overlay", "controls", "audio"}, "http://127.0.0.1:9");
  ASSERT_TRUE(f.state->device_auth);
  ASSERT_TRUE(f.run_setup());
  EXPECT_EQ(f.wait_event("controls", "auth://state"),
            nlohmann::ordered_json({{"status", "signed_out"}}));
  // The speech bridge publishes the speech status, which a stop changes.
  f.runtime.block_on(commands::tts_stop(f.state->services.tts));
  EXPECT_TRUE(f.wait_event("controls", "tts://state"));
}

TEST(AppShellSetup, FirstFailureEndsItAndNothingAfterItRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    std::function<void(Fixture&)> arrange;
    std::string error;
    std::vector<std::string> requests;  // what was done before the failure
    std::size_t shortcuts;
    bool tray;
  };
  const std::vector<std::string> all = {"overlay", "controls", "audio"};
  const auto first = [](std::size_t n) {
    return std::vector<std::string>(kPlaced.begin(), kPlaced.begin() + static_cast<long>(n));
  };
  const Case cases[] = {
      {"no overlay",
       {"controls", "audio"},
       [](Fixture&) {},
       "overlay window is unavailable",
       {},
       0,
       false},
      {"no controls",
       {"overlay", "audio"},
       [](Fixture&) {},
       "controls window is unavailable",
       {},
       0,
       false},
      {"overlay cannot be placed",
       all,
       [](Fixture& f) { f.app->fail("overlay", "position", "window gone"); },
       "window gone",
       {},
       0,
       false},
      {"scale factor unreadable", all,
       [](Fixture& f) { f.shell().set_scale_factor("controls", std::unexpected("no scale")); },
       "no scale", first(2), 0, false},
      {"controls cannot be sized", all,
       [](Fixture& f) { f.app->fail("controls", "size", "size refused"); }, "size refused",
       first(3), 0, false},
      {"overlay keeps the mouse", all,
       [](Fixture& f) { f.app->fail("overlay", "ignore_cursor", "no input shape"); },
       "no input shape", first(4), 0, false},
      {"click-through shortcut taken", all,
       [](Fixture& f) { f.shell().refuse_shortcut(kClickThroughShortcut); },
       "the shortcut CommandOrControl+Shift+T is taken by another application", kPlaced, 0, false},
      {"settings shortcut taken", all,
       [](Fixture& f) { f.shell().refuse_shortcut(kSettingsShortcut); },
       "the shortcut CommandOrControl+Shift+A is taken by another application", kPlaced, 1, false},
      {"tray refused", all, [](Fixture& f) { f.shell().refuse_tray("no tray host"); },
       "no tray host", kPlaced, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.windows);
    c.arrange(f);
    auto result = f.run_setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(f.requests(), c.requests);
    EXPECT_EQ(f.shell().shortcuts().size(), c.shortcuts);
    EXPECT_EQ(f.shell().tray().has_value(), c.tray);
  }
}

}  // namespace
}  // namespace sorvanel::app_shell
