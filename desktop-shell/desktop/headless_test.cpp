// test-labels: concurrency
#include "desktop/headless.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace sorvanel::desktop {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<HeadlessApp> make_app() {
  Grants grants;
  grants.commands = {{"echo", {"controls"}}, {"later", {"controls"}}, {"register", {"audio"}}};
  grants.listeners = {"controls"};
  return HeadlessApp::create({{.label = "overlay", .width = 960, .height = 540},
                              {.label = "controls", .width = 720, .height = 72},
                              {.label = "audio", .visible = false}},
                             std::move(grants));
}

TEST(HeadlessApp, PageCallsFromManyThreadsAreAnsweredOnceEach) {
  auto app = make_app();
  std::atomic<bool> handler_on_main{true};
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  app->set_command_handler([&](Invocation& inv) {
    if (!app->on_main_thread()) handler_on_main = false;
    if (inv.command == "echo") {
      inv.resolver.resolve(inv.payload);
    } else if (inv.command == "later") {
      std::lock_guard lock(workers_mutex);
      workers.emplace_back([r = std::move(inv.resolver), p = inv.payload]() mutable {
        r.resolve(json{{"later", p}});
      });
    } else {
      return false;
    }
    return true;
  });
  std::vector<std::thread> pages;
  std::vector<std::vector<std::future<CommandOutcome>>> answers(4);
  for (int t = 0; t < 4; ++t) {
    pages.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        answers[t].push_back(app->invoke("controls", i % 2 ? "later" : "echo", {{"i", i}}));
      }
    });
  }
  for (auto& p : pages) p.join();
  for (auto& per_thread : answers) {
    for (int i = 0; i < 50; ++i) {
      auto outcome = per_thread[i].get();
      EXPECT_TRUE(outcome.resolved);
      json expected = {{"i", i}};
      if (i % 2) expected = {{"later", expected}};
      EXPECT_EQ(json::parse(outcome.json_text), expected);
    }
  }
  EXPECT_TRUE(handler_on_main);
  auto refused = app->invoke("overlay", "echo").get();
  EXPECT_EQ(json::parse(refused.json_text), json("Command echo not allowed by ACL"));
  auto declined = app->invoke("audio", "register").get();
  EXPECT_EQ(json::parse(declined.json_text), json("Command register not found"));
  app->drain();
  std::lock_guard lock(workers_mutex);
  for (auto& w : workers) w.join();
}

TEST(HeadlessApp, CallRunsOnTheMainThreadAndFailsFastWhenDropped) {
  auto app = make_app();
  auto id = app->call([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  // Nested: a call made on the main thread runs inline instead of waiting on itself.
  auto nested = app->call([app] { return app->call([] { return 5; }); });
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ(**nested, 5);
  // A slow main thread: the caller gives up at its limit.
  std::latch release(1);
  ASSERT_TRUE(app->post([&release] { release.wait(); }));
  auto slow = app->call([] { return 1; }, 30ms);
  EXPECT_EQ(slow, std::unexpected(std::string("the main thread did not answer in time")));
  release.count_down();
  app->drain();

  // After the exit, nothing is handed over and callers learn it at once.
  ASSERT_TRUE(app->request_exit(4));
  EXPECT_EQ(app->wait_for_exit(2s), 4);
  EXPECT_FALSE(app->post([] {}));
  EXPECT_FALSE(app->call([] { return 1; }, 10s));
  EXPECT_FALSE(app->emit("controls", "x", nullptr));
  EXPECT_FALSE(app->window("controls")->show());
  auto late = app->invoke("controls", "echo").get();
  EXPECT_EQ(json::parse(late.json_text), json(std::string(Resolver::kDroppedText)));
}

TEST(HeadlessApp, LastOwnerMayBeAJobOnTheMainThread) {
  // A job that holds a window handle (and so the app) outlives every other
  // owner: the app then ends on its own loop thread without waiting for it.
  std::latch owners_gone(1);
  auto job_done = std::make_shared<std::promise<void>>();
  auto finished = job_done->get_future();
  {
    auto app = make_app();
    ASSERT_TRUE(app->post([handle = app->window("overlay"), &owners_gone, job_done] {
      owners_gone.wait();
      job_done->set_value();
    }));
  }
  owners_gone.count_down();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

TEST(HeadlessApp, ExitHookCancelsTheFirstRequestFromAnyThread) {
  auto app = make_app();
  std::atomic<int> hook_calls{0};
  std::atomic<bool> cancelled_one{false};
  app->set_exit_hook([&](const std::shared_ptr<AppHandle>& handle, ExitRequest& request) {
    EXPECT_TRUE(handle->on_main_thread());
    ++hook_calls;
    if (!cancelled_one.exchange(true)) request.cancel();
  });
  std::thread a([&] { (void)app->request_exit(1); });
  a.join();
  app->drain();
  EXPECT_FALSE(app->wait_for_exit(0ms));
  std::thread b([&] { (void)app->request_exit(0, ExitSource::kSystem); });
  b.join();
  EXPECT_EQ(app->wait_for_exit(2s), 0);
  EXPECT_EQ(hook_calls.load(), 2);
  EXPECT_EQ(app->exit_requests(), (std::vector<int>{1, 0}));
}

TEST(HeadlessApp, RecordsEventsWindowRequestsAndChannels) {
  auto app = make_app();
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        (void)app->emit("overlay", "overlay://state", json{{"t", t}, {"i", i}});
    });
  }
  for (auto& e : emitters) e.join();
  auto events = app->events();
  ASSERT_EQ(events.size(), 60u);
  std::array<int, 3> next{};
  for (const auto& e : events) {
    EXPECT_EQ(e.window_label, "overlay");
    EXPECT_EQ(e.payload["i"], next[e.payload["t"].get<int>()]++);
  }

  auto controls = app->window("controls");
  ASSERT_TRUE(controls);
  EXPECT_EQ(app->window("missing"), nullptr);
  EXPECT_TRUE(apply_rect(*controls, {360, 816, 720, 72}));
  EXPECT_TRUE(controls->hide());
  EXPECT_EQ(controls->outer_position(), (PhysicalPosition{360, 816}));
  EXPECT_EQ(controls->is_visible(), false);
  app->set_scale_factor("controls", std::unexpected("no monitor"));
  EXPECT_EQ(controls->scale_factor(), std::unexpected(std::string("no monitor")));
  app->fail_requests("controls", "cannot hand over");
  EXPECT_EQ(controls->show(), std::unexpected(std::string("cannot hand over")));
  EXPECT_EQ(app->window_requests(),
            (std::vector<WindowRequest>{{"controls", "position", {360, 816}},
                                        {"controls", "size", {720, 72}},
                                        {"controls", "hide", nullptr}}));

  // A channel passed by the audio page; a reload unloads it.
  app->set_command_handler([](Invocation& inv) {
    auto channel = inv.channel("channel");
    if (!channel) return false;
    EXPECT_TRUE(channel->send(R"({"action":"stop"})"));
    inv.resolver.resolve(nullptr);
    return true;
  });
  EXPECT_EQ(json::parse(app->invoke("audio", "register", {{"other", 1}}).get().json_text),
            json("Command register not found"));
  auto again = app->invoke("audio", "register", {{"channel", {{"__sorvanelChannel", 78}}}}).get();
  EXPECT_TRUE(again.resolved);
  auto channel = app->channel(78);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->messages(), (std::vector<std::string>{R"({"action":"stop"})"}));
  EXPECT_TRUE(app->window("audio")->reload());
  EXPECT_FALSE(channel->send("{}"));
}

TEST(HeadlessApp, ChannelsAndEventsRefuseTextAPageCannotTake) {
  auto app = make_app();
  app->set_command_handler([](Invocation& inv) {
    inv.resolver.resolve(nullptr);
    return true;
  });
  ASSERT_TRUE(
      app->invoke("audio", "register", {{"channel", {{"__sorvanelChannel", 5}}}}).get().resolved);
  auto channel = app->channel(5);
  ASSERT_TRUE(channel);
  struct Case {
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"\"\xff\"", "is not valid UTF-8"},
      {"\"\xc0\xaf\"", "is not valid UTF-8"},          // an overlong slash
      {"\"\xf4\x90\x80\x80\"", "is not valid UTF-8"},  // beyond U+10FFFF
      {std::string("\"a\0b\"", 5), "contains a NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel->send(c.text), std::unexpected("the channel message " + c.refusal));
    EXPECT_EQ(app->emit("controls", "session://" + c.text, nullptr),
              std::unexpected("the event name " + c.refusal));
  }
  EXPECT_TRUE(channel->send("\"caf\u00e9\""));
  EXPECT_TRUE(app->emit("controls", "session://state", "caf\u00e9"));
  EXPECT_EQ(channel->messages(), (std::vector<std::string>{"\"caf\u00e9\""}));
  EXPECT_EQ(app->events(),
            (std::vector<RecordedEvent>{{"controls", "session://state", "caf\u00e9"}}));
}

TEST(HeadlessApp, WorkAreaReadsTheFramesOnTheMainThread) {
  auto app = make_app();
  auto overlay = app->window("overlay");
  // No frames: the estimate of the default monitor.
  EXPECT_EQ(primary_work_area(overlay), (WorkArea{0, 0, 1920, 1080 - kEstimatedPanelHeight}));
  // A 30-point panel on top of a 2x monitor at (1920, 0).
  app->set_monitor("overlay", MonitorInfo{1920, 0, 2880, 1800, 2.0});
  app->set_frames("overlay", ScreenFrames{{0, -900, 1440, 900}, {0, -900, 1440, 870}});
  EXPECT_EQ(primary_work_area(overlay), (WorkArea{1920, 60, 2880, 1740}));
  app->set_monitor("overlay", std::optional<MonitorInfo>{});
  EXPECT_EQ(primary_work_area(overlay).error().code, "work_area_monitor_missing");
  EXPECT_EQ(app->off_main_thread_reads(), 0);
}

TEST(HeadlessApp, TrayAndShortcutsAreRecordedAndTriggeredOnTheMainThread) {
  auto app = make_app();
  std::vector<std::string> chosen;
  std::atomic<int> presses{0};
  ASSERT_TRUE(app->create_tray({"main", "Sorvanel Business", {{"quit", "Quit", false}}},
                               [&](std::string_view id) {
                                 EXPECT_TRUE(app->on_main_thread());
                                 chosen.emplace_back(id);
                               }));
  EXPECT_FALSE(app->create_tray({"main", "again", {}}, [](std::string_view) {}));
  app->refuse_shortcut("CommandOrControl+Shift+A");
  ASSERT_TRUE(app->register_shortcut("CommandOrControl+Shift+T", [&](ShortcutState s) {
    if (s == ShortcutState::kPressed) ++presses;
  }));
  EXPECT_FALSE(app->register_shortcut("CommandOrControl+Shift+A", [](ShortcutState) {}));
  EXPECT_FALSE(app->register_shortcut("Hyper+X", [](ShortcutState) {}));
  EXPECT_TRUE(app->choose_tray_entry("quit"));
  EXPECT_FALSE(app->choose_tray_entry("missing"));
  EXPECT_TRUE(app->press_shortcut("CommandOrControl+Shift+T"));
  EXPECT_TRUE(app->press_shortcut("CommandOrControl+Shift+T", ShortcutState::kReleased));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(app->shortcuts(), (std::vector<std::string>{"CommandOrControl+Shift+T"}));
  EXPECT_EQ(app->tray()->title, "Sorvanel Business");
}

}  // namespace
}  // namespace sorvanel::desktop
