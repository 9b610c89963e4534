#include "app_shell/audio_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.hpp"

namespace sorvanel::app_shell {
namespace {

using audio_engine::AudioError;

TEST(MapAudioError, CarriesTheCodeAndTheCaptureErrorsTextAsARecoverableAudioError) {
  struct Case {
    std::string code;
    AudioError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"microphone_start_failed", AudioError::already_running(), "Capture already running"},
      {"microphone_start_failed", AudioError::device_not_found("no default input device"),
       "Device not found: no default input device"},
      {"microphone_stop_failed", AudioError::stream_error("device unplugged"),
       "Stream error: device unplugged"},
      {"synthetic_start_failed", AudioError::config_error("unsupported sample format"),
       "Configuration error: unsupported sample format"},
      {"synthetic_not_running", AudioError::not_running(), "Capture not running"},
  };
  for (const auto& c : cases) {
    const AppError mapped = map_audio_error(c.code, c.error);
    EXPECT_EQ(mapped,
              (AppError{.code = c.code,
                        .source = "audio",
                        .message = c.message,
                        .recoverable = true,
                        .suggested_action = "Check microphone permission and audio devices"}))
        << c.code << " / " << c.message;
  }
}

TEST(MapAudioError, RejectsACommandWithTheSortedJsonForm) {
  const AppError mapped = map_audio_error("synthetic_stop_failed", AudioError::not_running());
  EXPECT_EQ(util::to_json_text(mapped.to_json_value()),
            R"({"code":"synthetic_stop_failed","message":"Capture not running",)"
            R"("recoverable":true,"source":"audio",)"
            R"("suggestedAction":"Check microphone permission and audio devices"})");
}

}  // namespace
}  // namespace sorvanel::app_shell
