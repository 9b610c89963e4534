#include "commands/diagnostic_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvanel::commands {
namespace {

std::string logged(std::string scope, std::string message) {
  ::testing::internal::CaptureStderr();
  diagnostic_log(std::move(scope), std::move(message));
  return ::testing::internal::GetCapturedStderr();
}

TEST(DiagnosticLog, WritesOneLineInTheNativeForm) {
  struct Case {
    std::string scope;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"controls", "mount started", "[sorvanel:controls] mount started\n"},
      {"", "x", "[sorvanel:] x\n"},
      {"frontend", "", "[sorvanel:frontend] \n"},
      // Nothing is trimmed or escaped.
      {" auth-render ", "  padded \"quoted\" \\ ",
       "[sorvanel: auth-render ]   padded \"quoted\" \\ \n"},
      // A page cannot start a second diagnostic line.
      {"controls", "first\nsecond\r\nthird\r", "[sorvanel:controls] first second  third \n"},
      {"con\ntrols", "m", "[sorvanel:con trols] m\n"},
      {"controls", "자막 패널 준비 완료 ✓", "[sorvanel:controls] 자막 패널 준비 완료 ✓\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(logged(c.scope, c.message), c.line);
  }
}

}  // namespace
}  // namespace sorvanel::commands
