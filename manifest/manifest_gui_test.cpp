// The application's own pages in the shell's web view (under Xvfb): each
// window loads its embedded page under the policy, and page calls meet the
// manifest's grants. A driver thread acts as the test script while the
// test's main thread runs the window event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/gtk_shell.hpp"
#include "desktop/router.hpp"
#include "manifest/manifest.hpp"

namespace sorvanel::manifest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records every call that passed the grants and answers it.
struct RecordingHandler {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<json> acknowledgements;
  std::vector<StreamChannelPtr> channels;

  CommandHandler handler() {
    return [this](Invocation& call) -> bool {
      std::lock_guard lock(mutex);
      calls.push_back(call.window_label + ":" + call.command);
      for (const auto& [key, channel] : call.channels) channels.push_back(channel);
      if (call.command == "audio_playback_completed") acknowledgements.push_back(call.payload);
      if (call.command == "get_overlay_state") {
        call.resolver.resolve(json{{"clickThrough", true}, {"statusUiVisible", true}});
      } else {
        call.resolver.resolve(nullptr);
      }
      return true;
    };
  }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }

  template <class T>
  T read(T RecordingHandler::*member) {
    std::lock_guard lock(mutex);
    return this->*member;
  }
};

// Waits until `done` holds; false when it never did.
template <class F>
bool eventually(F done) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return false;
}

// A 0.2-second 440 Hz tone as a WAV file of 16-bit mono PCM at 24,000 Hz,
// as the speech backend wraps raw PCM.
std::vector<std::uint8_t> tone_wav() {
  constexpr std::uint32_t kRate = 24000, kSamples = kRate / 5;
  std::vector<std::uint8_t> out;
  auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  u32(36 + kSamples * 2);
  text("WAVEfmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  text("data");
  u32(kSamples * 2);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / kRate))));
  }
  return out;
}

class Driver {
 public:
  explicit Driver(std::shared_ptr<desktop::GtkShell> shell) : shell_(std::move(shell)) {}

  // Runs an async function body in the page of `label`; its JSON value.
  json eval(const std::string& label, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = promise->get_future();
    auto posted = shell_->post([shell = shell_, label, body, promise] {
      shell->run_script(label, body, [promise](auto result) { promise->set_value(result); });
    });
    if (!posted) return json{{"driver_error", posted.error()}};
    if (future.wait_for(10s) != std::future_status::ready) return json{{"driver_error", "timeout"}};
    auto result = future.get();
    if (!result) return json{{"driver_error", result.error()}};
    return json::parse(*result, nullptr, false);
  }

  bool wait_for(const std::string& label, const std::string& body) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (eval(label, body) == json(true)) return true;
    }
    return false;
  }

  std::expected<void, std::string> screenshot(const std::filesystem::path& file) {
    auto saved = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto written = saved->get_future();
    auto posted = shell_->post([shell = shell_, file, saved] {
      shell->save_screenshot(file, [saved](auto result) { saved->set_value(result); });
    });
    if (!posted) return std::unexpected(posted.error());
    if (written.wait_for(10s) != std::future_status::ready) return std::unexpected("timeout");
    return written.get();
  }

 private:
  std::shared_ptr<desktop::GtkShell> shell_;
};

// The test script; the driver asks for the exit whatever happens here.
void check_pages(Driver& d, RecordingHandler& recording) {
  struct Page {
    std::string label, url, title;
  };
  const std::vector<Page> pages = {
      {"overlay", "sorvanel://localhost/index.html", "Sorvanel Business Overlay"},
      {"controls", "sorvanel://localhost/controls.html", "Sorvanel Business Controls"},
      {"audio", "sorvanel://localhost/audio.html", "Sorvanel Audio Player"},
  };
  for (const auto& page : pages) {
    ASSERT_TRUE(d.wait_for(page.label, "return location.href === '" + page.url +
                                           "' && document.readyState === 'complete';"))
        << page.label;
    // The sheet applies: the document rules replace the browser's margin,
    // colour and scrolling.
    EXPECT_EQ(d.eval(page.label,
                     "const s = getComputedStyle(document.body);"
                     "return [location.href, document.title, document.styleSheets.length,"
                     "        s.marginTop, s.overflow, s.color, s.boxSizing];"),
              (json{page.url, page.title, 1, "0px", "hidden", "rgb(255, 255, 255)", "border-box"}))
        << page.label;
    // The script ran its bootstrap: the document carries the window's kind.
    EXPECT_TRUE(d.wait_for(
        page.label, "return document.documentElement.dataset.windowKind === '" + page.label + "';"))
        << page.label;
  }

  // The audio page registered its channel and plays what arrives on it.
  ASSERT_TRUE(eventually([&] { return !recording.read(&RecordingHandler::channels).empty(); }));
  auto channel = recording.read(&RecordingHandler::channels).front();
  ASSERT_TRUE(channel->send(
      json{{"action", "play"}, {"id", "tts_gui"}, {"format", "wav"}, {"bytes", tone_wav()}}
          .dump()));
  EXPECT_TRUE(
      eventually([&] { return !recording.read(&RecordingHandler::acknowledgements).empty(); }));
  EXPECT_EQ(recording.read(&RecordingHandler::acknowledgements),
            (std::vector<json>{{{"id", "tts_gui"}, {"error", nullptr}}}));
  EXPECT_EQ(d.eval("overlay",
                   "return await pageBridge.invokeCommand('get_overlay_state')"
                   "  .then(v => ({ok: v}), e => ({error: e}));"),
            (json{{"ok", {{"clickThrough", true}, {"statusUiVisible", true}}}}));
  EXPECT_EQ(d.eval("controls",
                   "return await pageBridge.invokeCommand('get_overlay_state')"
                   "  .then(v => ({ok: v}), e => ({error: e}));"),
            (json{{"error", "Command get_overlay_state not allowed by ACL"}}));
  EXPECT_EQ(d.eval("audio",
                   "return await pageBridge.listenEvent('session://state', () => {})"
                   "  .then(() => 'listening', e => e);"),
            json("Listening to events not allowed by ACL for window audio"));
  // The audio window stays hidden; the others show their (transparent)
  // pages. Kept beside the test.
  auto saved =
      d.screenshot(std::filesystem::path(SORVANEL_TEST_OUTPUT_DIR) / "manifest_windows.png");
  EXPECT_TRUE(saved) << saved.error();
}

TEST(ManifestInShell, PagesLoadUnderThePolicyAndCallsMeetTheGrants) {
  auto context = build_app_context();
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("sorvanel-manifest-test-" + std::to_string(getpid()));
  context.shell.data_dir = scratch / "data";
  context.shell.runtime_dir = scratch / "run";
  auto created = desktop::GtkShell::create(context.shell);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  RecordingHandler recording;
  shell->set_command_handler(recording.handler());

  std::thread driver;
  shell->set_setup([&](const std::shared_ptr<AppHandle>&) -> std::expected<void, std::string> {
    driver = std::thread([&] {
      Driver d(shell);
      check_pages(d, recording);
      (void)shell->request_exit(0);
    });
    return {};
  });
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  EXPECT_THAT(recording.snapshot(), ::testing::Contains("overlay:get_overlay_state"));
  EXPECT_THAT(recording.snapshot(), ::testing::Contains("audio:register_audio_player"));
  // The overlay's and the audio page's diagnostics were refused by the grants.
  EXPECT_THAT(recording.snapshot(), ::testing::Contains("controls:diagnostic_log"));
  EXPECT_THAT(recording.snapshot(), ::testing::Not(::testing::Contains("overlay:diagnostic_log")));
  EXPECT_THAT(recording.snapshot(), ::testing::Not(::testing::Contains("audio:diagnostic_log")));
  EXPECT_THAT(recording.snapshot(),
              ::testing::Not(::testing::Contains("controls:get_overlay_state")));
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

}  // namespace
}  // namespace sorvanel::manifest
