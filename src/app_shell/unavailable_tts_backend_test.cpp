#include "app_shell/unavailable_tts_backend.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace sorvanel::app_shell {
namespace {

TEST(UnavailableTtsBackend, EverySynthesisFailsWithWhatToConfigure) {
  rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
  UnavailableTtsBackend backend;
  const tts::TtsQueueItem item{.id = "tts_x", .text = "hello", .lang = "en"};
  runtime.block_on(backend.cancel_all());
  for (int i = 0; i < 2; ++i) {
    auto r = runtime.block_on(backend.synthesize(item));
    ASSERT_FALSE(r);
    const AppError& e = r.error();
    EXPECT_EQ(e.code, "tts_endpoint_unavailable");
    EXPECT_EQ(e.source, "tts");
    EXPECT_EQ(e.message, "TTS is unavailable because RTT_SERVER_URL is not configured");
    EXPECT_TRUE(e.recoverable);
    EXPECT_EQ(e.suggested_action, "Configure RTT_SERVER_URL or disable translated speech");
  }
}

}  // namespace
}  // namespace sorvanel::app_shell
