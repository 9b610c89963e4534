// test-labels: concurrency
#include "window_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "fake_window_system.hpp"

namespace sorvanel {
namespace {

using sorvanel::testing::FakeWindowSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A limit that a correct implementation never reaches in these tests: a call
// that waits it out instead of returning at once fails `elapsed < kLongLimit`
// or finds the wrong calls made.
constexpr auto kLongLimit = 20s;

// A 1440 x 900 point screen with a 25-point panel at the top and a 70-point
// one at the bottom.
constexpr ScreenFrames kLaptopFrames{
    .frame = {0, 0, 1440, 900},
    .visible = {0, 70, 1440, 805},
};
constexpr MonitorInfo kLaptopMonitor{0, 0, 2880, 1800, 2.0};
constexpr WorkArea kLaptopWorkArea{0, 50, 2880, 1610};
constexpr WorkArea kLaptopEstimate{0, 0, 2880, 1712};

struct FramesCase {
  const char* name;
  MonitorInfo monitor;
  ScreenFrames frames;
  WorkArea expected;
};

TEST(WorkAreaFromFrames, ScalesTheVisibleFrameIntoTheMonitor) {
  const FramesCase cases[] = {
      {"laptop at scale 2", kLaptopMonitor, kLaptopFrames, kLaptopWorkArea},
      {"secondary monitor with a negative origin",
       {2880, -200, 2880, 1800, 2.0},
       kLaptopFrames,
       {2880, -150, 2880, 1610}},
      {"frames away from the origin, panel on the left",
       {-1920, 300, 1920, 1080, 1.0},
       {.frame = {-1920, -400, 1920, 1080}, .visible = {-1856, -400, 1856, 1055}},
       {-1856, 325, 1856, 1055}},
      {"zero-width visible frame",
       kLaptopMonitor,
       {.frame = {0, 0, 1440, 900}, .visible = {0, 70, 0, 805}},
       {0, 50, 1, 1610}},
      {"negative visible size",
       kLaptopMonitor,
       {.frame = {0, 0, 1440, 900}, .visible = {0, 70, -5, -0.2}},
       {0, 1660, 1, 1}},
      // 1.5 and 4.5 tell halves-away-from-zero from banker's rounding and from
      // truncation; -1.5 tells it from rounding halves upwards.
      {"halves round away from zero",
       {100, 100, 10, 10, 1.5},
       {.frame = {10, 0, 20, 20}, .visible = {11, 0, 3, 21}},
       {102, 98, 5, 32}},
      {"halves round away from zero, negative offset",
       {100, 100, 10, 10, 1.5},
       {.frame = {10, 0, 20, 20}, .visible = {9, 0, 3, 19}},
       {98, 102, 5, 29}},
      {"not-a-number scale", {7, -7, 10, 10, kNaN}, kLaptopFrames, {7, -7, 1, 1}},
      {"infinite scale saturates sizes, zero offsets stay 0",
       {5, 6, 10, 10, kInf},
       {.frame = {0, 0, 100, 100}, .visible = {0, 0, 100, 100}},
       {5, 6, kU32Max, kU32Max}},
      {"huge visible frame saturates",
       {0, 0, 10, 10, 1.0},
       {.frame = {0, 0, 1e12, 1e12}, .visible = {0, 0, 1e12, 1e12}},
       {0, 0, kU32Max, kU32Max}},
      {"huge positive offsets stop at the top",
       {kI32Max - 10, kI32Max - 10, 10, 10, 1.0},
       {.frame = {0, 0, 1e12, 1e12}, .visible = {1e11, -1e11, 1, 1}},
       {kI32Max, kI32Max, 1, 1}},
      {"offset added to a position near the top stops there",
       {kI32Max - 10, 0, 10, 10, 1.0},
       {.frame = {0, 0, 100, 100}, .visible = {20, 0, 1, 100}},
       {kI32Max, 0, 1, 100}},
      {"huge negative offsets stop at the bottom",
       {kI32Min + 5, kI32Min + 5, 10, 10, 1.0},
       {.frame = {0, 0, 10, 10}, .visible = {-1e11, 1e11, 1, 1}},
       {kI32Min, kI32Min, 1, 1}},
      {"not-a-number frame gives zero offsets",
       {40, 50, 10, 10, 1.0},
       {.frame = {kNaN, kNaN, 10, 10}, .visible = {0, 0, 8, 8}},
       {40, 50, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(work_area_from_frames(c.monitor, c.frames), c.expected);
  }
}

TEST(EstimatedWorkArea, TakesThePanelOffTheHeightAndStopsAtZero) {
  const struct {
    MonitorInfo monitor;
    WorkArea expected;
  } cases[] = {
      {{0, 0, 1920, 1080, 1.0}, {0, 0, 1920, 992}},
      {{2880, -200, 1920, 1080, 2.0}, {2880, -200, 1920, 992}},  // scale plays no part
      {{0, 0, 800, 60, 1.0}, {0, 0, 800, 0}},
      {{0, 0, 800, 88, 1.0}, {0, 0, 800, 0}},
      {{0, 0, 800, 89, 1.0}, {0, 0, 800, 1}},
      {{0, 0, 0, 0, 1.0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimated_work_area(c.monitor), c.expected) << c.monitor.height;
  }
}

class OnMainThread : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWindowSystem> window = std::make_shared<FakeWindowSystem>();
};

TEST_F(OnMainThread, ReadsTheNativeFramesDirectly) {
  window->set_monitor(kLaptopMonitor);
  window->set_frames(kLaptopFrames);
  // A hand-off to our own loop could never be answered: it would show as a
  // "post" and the estimate.
  auto area = primary_work_area(window, kLongLimit);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, kLaptopWorkArea);
  EXPECT_THAT(window->calls(), ElementsAre("frames"));
}

TEST_F(OnMainThread, NoNativeAnswerGivesTheEstimate) {
  window->set_monitor(kLaptopMonitor);
  window->set_frames(std::nullopt);
  auto area = primary_work_area(window, kLongLimit);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, kLaptopEstimate);
  EXPECT_THAT(window->calls(), ElementsAre("frames"));
}

void expect_window_error(const AppError& error, const char* code, const char* message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.source, "window");
  EXPECT_EQ(error.message, message);
  EXPECT_TRUE(error.recoverable);
}

TEST_F(OnMainThread, MonitorQueryErrors) {
  window->set_frames(kLaptopFrames);

  window->set_monitor(std::unexpected(WindowSystemError{"display server went away"}));
  auto failed = primary_work_area(window);
  ASSERT_FALSE(failed.has_value());
  expect_window_error(failed.error(), "work_area_monitor_failed", "display server went away");
  EXPECT_EQ(failed.error().suggested_action, "Use the tray menu to restore the controls window");

  window->set_monitor(std::optional<MonitorInfo>{});
  auto missing = primary_work_area(window);
  ASSERT_FALSE(missing.has_value());
  expect_window_error(missing.error(), "work_area_monitor_missing",
                      "The primary monitor is unavailable");
  EXPECT_EQ(missing.error().suggested_action, "Reconnect the display or restart the application");

  // Without a monitor there is nothing to measure the frames against.
  EXPECT_THAT(window->calls(), IsEmpty());
}

TEST(LayoutError, CarriesTheWindowSystemText) {
  const AppError error = layout_error("window_scale_factor_failed", {"no scale for you"});
  expect_window_error(error, "window_scale_factor_failed", "no scale for you");
  EXPECT_EQ(error.suggested_action, "Use the tray menu to restore the controls window");
}

TEST(ApplyRect, MovesBeforeSizingAndStopsAtTheFirstFailure) {
  const WorkArea rect{-10, 25, 1440, 875};
  const struct {
    const char* name;
    bool position_fails;
    bool size_fails;
    const char* code;  // nullptr: success
    std::vector<std::string> calls;
  } cases[] = {
      {"both succeed", false, false, nullptr, {"position -10 25", "size 1440 875"}},
      {"position fails", true, false, "window_position_failed", {"position -10 25"}},
      {"position fails, size would too", true, true, "window_position_failed", {"position -10 25"}},
      {"size fails", false, true, "window_size_failed", {"position -10 25", "size 1440 875"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowSystem window;
    if (c.position_fails) window.fail_position("cannot move");
    if (c.size_fails) window.fail_size("cannot resize");
    auto applied = apply_rect(window, rect);
    EXPECT_EQ(window.calls(), c.calls);
    if (c.code == nullptr) {
      EXPECT_TRUE(applied.has_value());
      continue;
    }
    ASSERT_FALSE(applied.has_value());
    expect_window_error(applied.error(), c.code,
                        c.position_fails ? "cannot move" : "cannot resize");
  }
}

// The test's own thread plays the main thread; `primary_work_area` runs on a
// worker, as it would from the blocking pool.
class OffMainThread : public ::testing::Test {
 protected:
  void SetUp() override {
    window->set_monitor(kLaptopMonitor);
    window->set_frames(kLaptopFrames);
  }

  void start(std::chrono::milliseconds limit) {
    worker = std::thread([this, limit] {
      const auto begin = std::chrono::steady_clock::now();
      result = primary_work_area(window, limit);
      elapsed = std::chrono::steady_clock::now() - begin;
    });
  }

  void finish() {
    worker.join();
    ASSERT_TRUE(result.has_value());
  }

  void wait_for_job() { ASSERT_TRUE(window->wait_for_posted(1, 10s)); }

  std::shared_ptr<FakeWindowSystem> window = std::make_shared<FakeWindowSystem>();
  std::thread worker;
  std::expected<WorkArea, AppError> result;
  std::chrono::steady_clock::duration elapsed{};
};

TEST_F(OffMainThread, MainThreadAnswerIsUsed) {
  start(kLongLimit);
  wait_for_job();
  EXPECT_EQ(window->run_posted(), 1u);
  finish();
  EXPECT_EQ(*result, kLaptopWorkArea);
  EXPECT_THAT(window->calls(), ElementsAre("post", "frames"));
  EXPECT_EQ(window->frames_reads_off_main(), 0);
}

TEST_F(OffMainThread, EmptyAnswerGivesTheEstimateWithoutWaiting) {
  window->set_frames(std::nullopt);
  start(kLongLimit);
  wait_for_job();
  window->run_posted();
  finish();
  EXPECT_EQ(*result, kLaptopEstimate);
  EXPECT_LT(elapsed, kLongLimit);
}

TEST_F(OffMainThread, RefusedHandOffGivesTheEstimateWithoutWaiting) {
  window->refuse_posts(true);
  start(kLongLimit);
  finish();
  EXPECT_EQ(*result, kLaptopEstimate);
  EXPECT_LT(elapsed, kLongLimit);
  EXPECT_THAT(window->calls(), ElementsAre("post"));
}

TEST_F(OffMainThread, JobDestroyedUnrunGivesTheEstimateWithoutWaiting) {
  start(kLongLimit);
  wait_for_job();
  EXPECT_EQ(window->drop_posted(), 1u);
  finish();
  EXPECT_EQ(*result, kLaptopEstimate);
  EXPECT_LT(elapsed, kLongLimit);
  EXPECT_THAT(window->calls(), ElementsAre("post"));
}

TEST_F(OffMainThread, JobRunOffTheMainThreadDoesNotReadAndAnswersEmpty) {
  start(kLongLimit);
  wait_for_job();
  std::thread([&] { window->run_posted(); }).join();
  finish();
  EXPECT_EQ(*result, kLaptopEstimate);
  EXPECT_LT(elapsed, kLongLimit);
  EXPECT_EQ(window->frames_reads_off_main(), 0);
  EXPECT_THAT(window->calls(), ElementsAre("post"));
}

TEST_F(OffMainThread, SilentMainThreadGivesTheEstimateAfterTheLimitAndALateAnswerIsDropped) {
  start(20ms);
  wait_for_job();
  finish();
  EXPECT_EQ(*result, kLaptopEstimate);
  EXPECT_GE(elapsed, 20ms);

  // The main thread gets to the job after the caller gave up and its frames
  // were dropped: the job still answers into state it owns.
  EXPECT_EQ(window->run_posted(), 1u);
  EXPECT_THAT(window->calls(), ElementsAre("post", "frames"));
  EXPECT_EQ(window->frames_reads_off_main(), 0);
}

TEST_F(OffMainThread, AnswerRacingTheLimitGivesOneOfTheTwoResults) {
  for (int i = 0; i < 50; ++i) {
    start(1ms);
    wait_for_job();
    window->run_posted();
    finish();
    EXPECT_TRUE(*result == kLaptopWorkArea || *result == kLaptopEstimate);
  }
}

TEST_F(OffMainThread, ErrorsComeFromTheMonitorQueryBeforeAnyHandOff) {
  window->set_monitor(std::optional<MonitorInfo>{});
  start(kLongLimit);
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "work_area_monitor_missing");
  EXPECT_THAT(window->calls(), IsEmpty());
}

}  // namespace
}  // namespace sorvanel
