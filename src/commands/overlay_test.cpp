// test-labels: concurrency
#include "commands/overlay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_shell/fake_app.hpp"

namespace sorvanel::commands {
namespace {

using app_shell::testing::kCompactBar;
using app_shell::testing::kExpanded;
using app_shell::testing::kLaunchOverlay;
using app_shell::testing::overlay_events;
using Result = std::expected<OverlayState, AppError>;

struct Fixture : app_shell::testing::OverlayFixture {
  using OverlayFixture::OverlayFixture;
  Result toggle() { return loop.run(toggle_status_ui(app(), overlay)); }
};

TEST(OverlayState, StartsWithClickThroughAndTheStatusBarVisible) {
  Fixture f;
  EXPECT_EQ(f.loop.run(get_overlay_state(f.overlay)), kLaunchOverlay);
}

TEST(ToggleStatusUi, FromVisible) {
  {
    Fixture f;
    const Result r = f.toggle();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (OverlayState{true, false}));
    EXPECT_EQ(f.seen.new_requests(), std::vector<std::string>{"controls hide"});
    EXPECT_EQ(f.seen.new_events(), overlay_events(true, false));
  }
  {
    // The flag stays flipped; nothing is sent.
    Fixture f;
    f.app().fail("controls", "hide", "hide refused");
    const Result r = f.toggle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{.code = "controls_hide_failed",
                                   .source = "window",
                                   .message = "hide refused",
                                   .recoverable = true,
                                   .suggested_action = "Use the tray menu to retry"}));
    EXPECT_EQ(f.stored(), (OverlayState{true, false}));
    EXPECT_TRUE(f.seen.new_requests().empty());
    EXPECT_TRUE(f.seen.new_events().empty());
  }
  {
    // No controls window is no failure.
    Fixture f({"overlay", "audio"});
    const Result r = f.toggle();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (OverlayState{true, false}));
    EXPECT_TRUE(f.seen.new_requests().empty());
    EXPECT_EQ(f.seen.new_events(), overlay_events(true, false));
  }
}

TEST(ToggleStatusUi, FromHidden) {
  {
    Fixture f;
    ASSERT_TRUE(f.toggle());
    f.seen.new_requests();
    f.seen.new_events();

    const Result r = f.toggle();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kLaunchOverlay);
    EXPECT_EQ(f.seen.new_requests(), kCompactBar);
    std::vector<std::string> events = {"controls controls://settings false"};
    for (auto& e : overlay_events(true, true)) events.push_back(e);
    EXPECT_EQ(f.seen.new_events(), events);
  }
  {
    Fixture f;
    ASSERT_TRUE(f.toggle());
    f.seen.new_requests();
    f.seen.new_events();
    f.app().fail("controls", "show", "show refused");

    const Result r = f.toggle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{.code = "controls_show_failed",
                                   .source = "window",
                                   .message = "show refused",
                                   .recoverable = true,
                                   .suggested_action = "Use the tray menu to retry"}));
    // Flipped to visible all the same, without any event.
    EXPECT_EQ(f.stored(), kLaunchOverlay);
    EXPECT_EQ(f.seen.new_requests(),
              (std::vector<std::string>{"controls position [600,908]", "controls size [720,72]"}));
    EXPECT_TRUE(f.seen.new_events().empty());

    // So the next call takes the hiding path.
    const Result again = f.toggle();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (OverlayState{true, false}));
    EXPECT_EQ(f.seen.new_requests(), std::vector<std::string>{"controls hide"});
    EXPECT_EQ(f.seen.new_events(), overlay_events(true, false));
  }
}

TEST(SubtitlePreferences, OnlyTheAcceptedValuesPass) {
  struct Case {
    std::string layout;
    std::uint32_t font_size;
    std::uint32_t visible_lines;
    bool accepted;
  };
  const Case cases[] = {
      {"translation", 24, 2, true},           {"original-translation", 20, 1, true},
      {"translation", 28, 3, true},           {"original-translation", 32, 4, true},
      {"Translation", 24, 2, false},          {"ORIGINAL-TRANSLATION", 24, 2, false},
      {" translation", 24, 2, false},         {"translation ", 24, 2, false},
      {"original_translation", 24, 2, false}, {"", 24, 2, false},
      {"translation", 0, 2, false},           {"translation", 16, 2, false},
      {"translation", 22, 2, false},          {"translation", 30, 2, false},
      {"translation", 36, 2, false},          {"translation", 24, 0, false},
      {"translation", 24, 5, false},
  };
  const AppError invalid{.code = "invalid_subtitle_preferences",
                         .source = "settings",
                         .message = "Subtitle layout, font size, or visible lines are invalid",
                         .recoverable = true,
                         .suggested_action = "Reset the subtitle panel and retry"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + " " + std::to_string(c.font_size) + " " +
                 std::to_string(c.visible_lines));
    for (bool reset : {false, true}) {
      const SubtitlePreferences p{c.layout, c.font_size, c.visible_lines, reset};
      Fixture f;
      const auto applied = apply_subtitle_preferences(f.app(), p);
      if (c.accepted) {
        EXPECT_TRUE(applied);
        // Exactly as received, reset included.
        EXPECT_EQ(f.seen.new_events(),
                  std::vector<std::string>{"overlay preferences://subtitle " + json_text(p)});
      } else {
        EXPECT_EQ(applied.error(), invalid);
        EXPECT_TRUE(f.seen.new_events().empty());
      }
    }
  }
}

TEST(SubtitlePreferences, NoOverlayWindowIsNoFailureButAFailedEmissionIs) {
  const SubtitlePreferences p{"original-translation", 32, 4, true};
  {
    Fixture f({"controls"});
    EXPECT_TRUE(apply_subtitle_preferences(f.app(), p));
  }
  {
    Fixture f;
    f.app().fail_emits("the window event loop is not running");
    EXPECT_EQ(apply_subtitle_preferences(f.app(), p).error(),
              (AppError{.code = "subtitle_preferences_emit_failed",
                        .source = "overlay",
                        .message = "the window event loop is not running",
                        .recoverable = true,
                        .suggested_action = "Open Settings and retry"}));
  }
}

TEST(SetControlsModeCommand, LaysOutWithoutTellingThePage) {
  Fixture f;
  ASSERT_TRUE(set_controls_mode(f.app(), true));
  EXPECT_EQ(f.seen.new_requests(), kExpanded);
  ASSERT_TRUE(set_controls_mode(f.app(), false));
  EXPECT_EQ(f.seen.new_requests(), kCompactBar);
  EXPECT_TRUE(f.seen.new_events().empty());
}

}  // namespace
}  // namespace sorvanel::commands
