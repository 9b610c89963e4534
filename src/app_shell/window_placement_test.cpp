#include "app_shell/window_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app_shell/fake_app.hpp"

namespace sorvanel::app_shell {
namespace {

using testing::FakeApp;

constexpr auto kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr auto kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ControlsGeometry, PixelRoundingTakesHalvesAwayFromZeroAndClamps) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0.0, 0},       {0.49, 0},
      {0.5, 1},       {1.5, 2},
      {2.5, 3},       {76.5, 77},
      {12.75, 13},    {-3.0, 0},
      {kNaN, 0},      {4294967294.6, kU32Max},
      {5e9, kU32Max}, {std::numeric_limits<double>::infinity(), kU32Max},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(px(v), expected) << v;
}

TEST(ControlsGeometry, CompactBarAndExpandedRectangle) {
  struct Case {
    const char* what;
    WorkArea work_area;
    double scale;
    WorkArea bar;
    WorkArea expanded;
  };
  const WorkArea laptop{0, 25, 1440, 875};
  const WorkArea laptop_bar{360, 816, 720, 72};
  const WorkArea laptop_expanded{0, 25, 1440, 863};
  const Case cases[] = {
      {"scale 1", laptop, 1.0, laptop_bar, laptop_expanded},
      {"scale 2", {0, 50, 2880, 1750}, 2.0, {720, 1632, 1440, 144}, {0, 50, 2880, 1726}},
      // margin 13, height 77 (76.5 rounds up), preferred width 765
      {"scale 1.0625", {0, 0, 1920, 1080}, 1.0625, {577, 990, 765, 77}, {0, 0, 1920, 1067}},
      {"scale 0", laptop, 0.0, laptop_bar, laptop_expanded},
      {"negative scale", laptop, -2.0, laptop_bar, laptop_expanded},
      {"scale NaN", laptop, kNaN, laptop_bar, laptop_expanded},
      {"infinite scale", laptop, std::numeric_limits<double>::infinity(), laptop_bar,
       laptop_expanded},
      // Two margins off 600 leave 576, less than the preferred 720.
      {"600 wide", {100, 0, 600, 400}, 1.0, {112, 316, 576, 72}, {100, 0, 600, 388}},
      {"narrower than two margins", {10, 0, 20, 400}, 1.0, {20, 316, 0, 72}, {10, 0, 20, 388}},
      {"lower than the margin", {0, 0, 800, 10}, 1.0, {40, -74, 720, 72}, {0, 0, 800, 0}},
      {"at the upper limits",
       {2147483000, 2147483000, kU32Max, kU32Max},
       1.0,
       {kIntMax, kIntMax, 720, 72},
       {2147483000, 2147483000, kU32Max, kU32Max - 12}},
      {"at the lower limits",
       {kIntMin, kIntMin, 0, 0},
       1.0,
       {kIntMin, kIntMin, 0, 72},
       {kIntMin, kIntMin, 0, 0}},
      // Margins and height clamp to the 32-bit range, and so does y.
      {"absurd scale", {0, 0, 1920, 1080}, 1e9, {960, kIntMin, 0, kU32Max}, {0, 0, 1920, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compact_bar(c.work_area, c.scale), c.bar);
    EXPECT_EQ(expanded_rect(c.work_area, c.scale), c.expanded);
  }
}

// ---------------------------------------------------------------------------
// Laying out the controls window through the desktop shell's double.

std::vector<std::string> requests_of(desktop::HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& r : app.window_requests()) {
    out.push_back(r.window_label + " " + r.action +
                  (r.value.is_null() ? "" : " " + r.value.dump()));
  }
  return out;
}

std::vector<std::string> events_of(desktop::HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events())
    out.push_back(e.window_label + " " + e.event + " " + e.payload.dump());
  return out;
}

// A 1440x900 screen whose panels leave x 0, y 25, 1440 x 875 free.
std::shared_ptr<FakeApp> laptop_app(std::vector<std::string> windows = {"overlay", "controls"}) {
  auto app = FakeApp::with_windows(std::move(windows));
  for (const auto& label : app->double_app().webview_labels()) {
    app->double_app().set_monitor(label, MonitorInfo{0, 0, 1440, 900, 1.0});
    app->double_app().set_frames(label, ScreenFrames{{0, 0, 1440, 900}, {0, 0, 1440, 875}});
  }
  return app;
}

TEST(SetControlsMode, EachStepInOrderAndTheFirstFailureEndsIt) {
  const std::vector<std::string> compact = {"controls position [360,816]", "controls size [720,72]",
                                            "controls show"};
  const std::vector<std::string> expanded = {"controls position [0,25]", "controls size [1440,863]",
                                             "controls show", "controls focus"};
  struct Case {
    const char* what;
    bool expanded;
    std::function<void(FakeApp&)> script;
    std::string code;  // empty: success
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"compact", false, [](FakeApp&) {}, "", compact},
      {"expanded", true, [](FakeApp&) {}, "", expanded},
      {"monitor query fails",
       false,
       [](FakeApp& a) {
         a.double_app().set_monitor("controls", std::unexpected(WindowSystemError{"no screen"}));
       },
       "work_area_monitor_failed",
       {}},
      {"no monitor",
       true,
       [](FakeApp& a) { a.double_app().set_monitor("controls", std::nullopt); },
       "work_area_monitor_missing",
       {}},
      {"scale unreadable",
       true,
       [](FakeApp& a) { a.double_app().set_scale_factor("controls", std::unexpected("gone")); },
       "window_scale_factor_failed",
       {}},
      // The size is left alone after a failed move.
      {"position fails",
       true,
       [](FakeApp& a) { a.fail("controls", "position", "cannot move"); },
       "window_position_failed",
       {}},
      // Every request of the window refused, as when the event loop has gone.
      {"window refuses every request",
       false,
       [](FakeApp& a) { a.double_app().fail_requests("controls", "loop gone"); },
       "window_position_failed",
       {}},
      {"size fails",
       true,
       [](FakeApp& a) { a.fail("controls", "size", "cannot size"); },
       "window_size_failed",
       {"controls position [0,25]"}},
      {"show fails, compact",
       false,
       [](FakeApp& a) { a.fail("controls", "show", "no show"); },
       "controls_show_failed",
       {"controls position [360,816]", "controls size [720,72]"}},
      {"show fails, expanded",
       true,
       [](FakeApp& a) { a.fail("controls", "show", "no show"); },
       "controls_show_failed",
       {"controls position [0,25]", "controls size [1440,863]"}},
      {"focus fails",
       true,
       [](FakeApp& a) { a.fail("controls", "focus", "no focus"); },
       "controls_focus_failed",
       {"controls position [0,25]", "controls size [1440,863]", "controls show"}},
      // Compact never asks for focus, so a refusal there does not matter.
      {"focus refused, compact", false, [](FakeApp& a) { a.fail("controls", "focus", "no focus"); },
       "", compact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = laptop_app();
    c.script(*app);
    const auto result = set_controls_mode_inner(*app, c.expanded);
    if (c.code.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().source, "window");
    }
    EXPECT_EQ(requests_of(app->double_app()), c.requests);
    EXPECT_TRUE(events_of(app->double_app()).empty());
  }
}

TEST(SetControlsMode, ErrorRecords) {
  {
    auto app = laptop_app({"overlay"});
    EXPECT_EQ(set_controls_mode_inner(*app, false).error(),
              (AppError{.code = "controls_window_missing",
                        .source = "window",
                        .message = "Controls window is unavailable",
                        .recoverable = true,
                        .suggested_action = "Restart the application"}));
  }
  struct Case {
    std::string action;
    AppError error;
  };
  const Case cases[] = {
      {"show", AppError{.code = "controls_show_failed",
                        .source = "window",
                        .message = "the loop is gone",
                        .recoverable = true,
                        .suggested_action = "Use the tray menu to retry"}},
      {"focus", AppError{.code = "controls_focus_failed",
                         .source = "window",
                         .message = "the loop is gone",
                         .recoverable = true,
                         .suggested_action = "Use the settings shortcut to retry"}},
  };
  for (const auto& c : cases) {
    auto app = laptop_app();
    app->fail("controls", c.action, "the loop is gone");
    EXPECT_EQ(set_controls_mode_inner(*app, true).error(), c.error);
  }
  auto app = laptop_app();
  app->double_app().set_scale_factor("controls", std::unexpected("scale lost"));
  EXPECT_EQ(set_controls_mode_inner(*app, false).error(),
            (AppError{.code = "window_scale_factor_failed",
                      .source = "window",
                      .message = "scale lost",
                      .recoverable = true,
                      .suggested_action = "Use the tray menu to restore the controls window"}));
}

TEST(SetControlsMode, ScaleOfTheControlsWindowSizesTheBar) {
  auto app = laptop_app();
  app->double_app().set_scale_factor("controls", 2.0);
  app->double_app().set_monitor("controls", MonitorInfo{0, 0, 2880, 1800, 2.0});
  ASSERT_TRUE(set_controls_mode_inner(*app, false));
  EXPECT_EQ(requests_of(app->double_app()),
            (std::vector<std::string>{"controls position [720,1632]", "controls size [1440,144]",
                                      "controls show"}));
}

TEST(NotifySettings, EmitsOnlyAfterTheLayoutSucceededAndIgnoresAFailedEmission) {
  {
    auto app = laptop_app();
    ASSERT_TRUE(set_controls_mode_and_notify_settings(*app, true));
    EXPECT_EQ(requests_of(app->double_app()).size(), 4u);
    EXPECT_EQ(events_of(app->double_app()),
              std::vector<std::string>{"controls controls://settings true"});
  }
  {
    auto app = laptop_app();
    app->fail("controls", "show", "no show");
    const auto result = set_controls_mode_and_notify_settings(*app, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "controls_show_failed");
    EXPECT_TRUE(events_of(app->double_app()).empty());
  }
  {
    auto app = laptop_app();
    app->fail_emits("window gone");
    EXPECT_TRUE(set_controls_mode_and_notify_settings(*app, false));
    EXPECT_EQ(requests_of(app->double_app()).size(), 3u);
  }
}

}  // namespace
}  // namespace sorvanel::app_shell
