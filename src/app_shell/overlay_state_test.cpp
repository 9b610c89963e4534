// test-labels: concurrency
#include "app_shell/overlay_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_shell/fake_app.hpp"

namespace sorvanel::app_shell {
namespace {

using testing::kLaunchOverlay;
using testing::overlay_events;
using Result = std::expected<OverlayState, AppError>;

struct Fixture : testing::OverlayFixture {
  using OverlayFixture::OverlayFixture;
  Result click_through(bool enabled) {
    return loop.run(set_click_through(app(), overlay, enabled));
  }
};

TEST(SetClickThrough, RequestsStoresAndSendsEveryTime) {
  Fixture f;
  for (bool enabled : {false, false, true, true}) {
    SCOPED_TRACE(enabled);
    const Result r = f.click_through(enabled);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (OverlayState{enabled, true}));
    EXPECT_EQ(f.seen.new_requests(),
              std::vector<std::string>{std::string("overlay ignore_cursor ") +
                                       (enabled ? "true" : "false")});
    EXPECT_EQ(f.seen.new_events(), overlay_events(enabled, true));
    EXPECT_EQ(f.stored(), (OverlayState{enabled, true}));
  }
}

TEST(SetClickThrough, ChangesNothingWithoutTheOverlayOrWhenThePassThroughFails) {
  {
    Fixture f({"controls", "audio"});
    EXPECT_EQ(f.click_through(false).error(),
              (AppError{.code = "overlay_window_missing",
                        .source = "overlay",
                        .message = "Overlay window is unavailable",
                        .recoverable = true,
                        .suggested_action = "Restart the application"}));
    EXPECT_EQ(f.stored(), kLaunchOverlay);
    EXPECT_TRUE(f.seen.new_events().empty());
  }
  {
    Fixture f;
    f.app().fail("overlay", "ignore_cursor", "cannot hand over");
    EXPECT_EQ(f.click_through(false).error(),
              (AppError{.code = "click_through_failed",
                        .source = "overlay",
                        .message = "cannot hand over",
                        .recoverable = true,
                        .suggested_action = "Use the tray menu to retry"}));
    EXPECT_EQ(f.stored(), kLaunchOverlay);
    EXPECT_TRUE(f.seen.new_events().empty());
  }
}

}  // namespace
}  // namespace sorvanel::app_shell
