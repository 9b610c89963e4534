/*
 * Checks the exact text of diagnostic lines and that log records reach a sink only while one is
 * set.
 */
#include "util/diag.hpp"

#include <gtest/gtest.h>

#include "util/log.hpp"

#include <vector>

namespace sorvanel::util {
namespace {

TEST(Diagnostics, LineForm) {
  EXPECT_EQ(diag_line("startup", "ready"), "[sorvanel:startup] ready");
  EXPECT_EQ(diag_line("auth-command", ""), "[sorvanel:auth-command] ");
}

TEST(Diagnostics, WrittenAsOneLineEvenWhenTheMessageHasBreaks) {
  testing::internal::CaptureStderr();
  diag("device-auth-http", "id=a\nforged line\r");
  const std::string out = testing::internal::GetCapturedStderr();
  // The newline and the carriage return each became a space, hence the one before the final
  // newline.
  EXPECT_EQ(out, "[sorvanel:device-auth-http] id=a forged line \n");
}

TEST(Logging, DiscardedWithoutSinkAndCapturedWithOne) {
  log::warn("test", "nobody hears this");
  std::vector<log::Record> seen;
  log::set_sink([&](const log::Record& r) { seen.push_back(r); });
  log::error("audio::controller", "boom");
  // The sink refers to the local `seen`, so it must be removed before the test returns.
  log::set_sink({});
  log::info("test", "gone again");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::error);
  EXPECT_EQ(seen[0].target, "audio::controller");
  EXPECT_EQ(seen[0].message, "boom");
}

}  // namespace
}  // namespace sorvanel::util
