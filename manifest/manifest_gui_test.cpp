// The application's own pages in the shell's web view (under Xvfb, with a
// private PulseAudio server whose only output is a null sink): each window
// loads its embedded page over the shell's scheme under the policy, mounts
// over a scripted command handler that stands in for the application's
// dispatcher, and meets the manifest's grants; the audio page plays what its
// channel brings; the overlay's stored layout outlives the shell; a pending
// sign-in counts down for every form of expiry the native side passes on.
// A driver thread acts as the test script while the test's main thread runs
// the window event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/gtk_shell.hpp"
#include "manifest/gui_testing.hpp"
#include "util/child_process.hpp"
#include "window_layout.hpp"

namespace sorvanel::manifest {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using gui_test::Driver;
using gui_test::eventually;
using gui_test::run_shell;
using gui_test::ScriptedHandler;

constexpr std::string_view kLayoutKey = "sorvanel.subtitlePanel.v1";

// What the native side would answer at start-up: signed in, no session,
// usage ready, no system audio.
std::map<std::string, json> start_up_answers() {
  return {
      {"get_overlay_state", {{"clickThrough", true}, {"statusUiVisible", true}}},
      {"get_session_state",
       {{"phase", "idle"},
        {"langA", "en"},
        {"langB", "ko"},
        {"maxEndpointDelayMs", 1500},
        {"ttsEnabled", false},
        {"activeInputs", json::array()},
        {"sttConnection", "disconnected"}}},
      {"get_auth_state",
       {{"status", "signed_in"}, {"deviceId", "device-7"}, {"accountDisplay", nullptr}}},
      {"get_usage_state",
       {{"phase", "stopped"},
        {"leaseId", nullptr},
        {"leaseVersion", nullptr},
        {"billableSeconds", 0},
        {"lastHeartbeatAt", nullptr},
        {"remainingSeconds", 3725}}},
      {"get_entitlements", json::array({{{"source", {{"type", "account"}, {"id", "acct-1"}}},
                                         {"displayName", "Team plan"},
                                         {"remainingSeconds", 3725},
                                         {"periodEnd", nullptr}}})},
      {"get_platform_capabilities",
       {{"platform", "linux"},
        {"systemAudioSupported", false},
        {"systemAudioLabel", "Unavailable"},
        {"applicationFilterSupported", false}}},
  };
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

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The play message of the audio player's channel, keys in the declared order.
std::string play_event(const std::string& id, const std::string& format,
                       const std::vector<std::uint8_t>& bytes) {
  ordered_json event;
  event["action"] = "play";
  event["id"] = id;
  event["format"] = format;
  event["bytes"] = bytes;
  return event.dump();
}

// `at` written in one of the forms of RFC 3339 the native side accepts and
// passes on unchanged: "T" or "t", `fraction` digits, and "Z", "z" or an
// offset of `offset_minutes`.
std::string rfc3339(std::chrono::system_clock::time_point at, char t, int fraction,
                    std::string_view zone, int offset_minutes = 0) {
  using namespace std::chrono;
  const auto local = at + minutes(offset_minutes);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss time(floor<nanoseconds>(local - day));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), t, static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = text;
  if (fraction > 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld",
                  static_cast<long long>(time.subseconds().count()));
    std::string f = digits;
    while (static_cast<int>(f.size()) < fraction) f += '7';
    out += "." + f.substr(0, static_cast<std::size_t>(fraction));
  }
  if (!zone.empty()) return out + std::string(zone);
  const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(text, sizeof text, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  return out + text;
}

// Watches the test's PulseAudio server for new playback streams. The audio
// page suspends its context once nothing is left to play, which closes its
// stream, so a stream is caught as it appears rather than looked up after.
class NewPlaybackStreams {
 public:
  NewPlaybackStreams() {
    auto process = util::ChildProcess::start({"/bin/sh", "-c", "exec pactl subscribe 2>&1"},
                                             {.out = util::ChildStream::pipe()});
    if (!process) return;
    process_ = std::move(*process);
    util::Fd out = process_.take_out();
    pipe_ = fdopen(out.get(), "r");
    if (!pipe_) return;
    out.release();  // the stream's now
    reader_ = std::thread([this] {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe_)) {
        ++events_;
        if (std::string_view(buffer).find("'new' on sink-input") != std::string_view::npos) {
          seen_ = true;
        }
      }
    });
    // The subscription is live once a change of our own is reported; only then
    // can a stream not slip past it.
    live_ = eventually([this] {
      std::system("pactl set-sink-mute @DEFAULT_SINK@ toggle >/dev/null 2>&1");
      return events_ > 0;
    });
    std::system("pactl set-sink-mute @DEFAULT_SINK@ 0 >/dev/null 2>&1");
  }
  NewPlaybackStreams(const NewPlaybackStreams&) = delete;
  NewPlaybackStreams& operator=(const NewPlaybackStreams&) = delete;
  ~NewPlaybackStreams() {
    process_.signal(SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (pipe_) std::fclose(pipe_);
    process_.wait();
  }
  bool live() const { return live_; }
  bool seen() const { return seen_; }

 private:
  util::ChildProcess process_;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::atomic<int> events_{0};
  std::atomic<bool> seen_{false};
  bool live_ = false;
};

struct Page {
  std::string label, url, title;
};
const std::vector<Page> kPages = {
    {"overlay", "sorvanel://localhost/index.html", "Sorvanel Business Overlay"},
    {"controls", "sorvanel://localhost/controls.html", "Sorvanel Business Controls"},
    {"audio", "sorvanel://localhost/audio.html", "Sorvanel Audio Player"},
};

// Each page loads its module and sheet from the asset table over the
// shell's scheme, marks its document and mounts.
void check_pages_mount(Driver& d, ScriptedHandler& handler) {
  for (const auto& page : kPages) {
    ASSERT_TRUE(d.wait_for(page.label, "return location.href === '" + page.url +
                                           "' && document.readyState === 'complete';"))
        << page.label;
    EXPECT_EQ(
        d.eval(page.label,
               "const s = getComputedStyle(document.body);"
               "const module = document.querySelector('script[type=module]');"
               "const sheet = document.styleSheets[0];"
               "return [document.title, document.styleSheets.length,"
               "        "
               "/^sorvanel:\\/\\/localhost\\/assets\\/main-[A-Za-z0-9]+\\.js$/.test(module.src),"
               "        "
               "/^sorvanel:\\/\\/localhost\\/assets\\/main-[A-Za-z0-9]+\\.css$/.test(sheet.href),"
               "        s.marginTop, s.overflow, s.color, s.boxSizing];"),
        (json{page.title, 1, true, true, "0px", "hidden", "rgb(255, 255, 255)", "border-box"}))
        << page.label;
    EXPECT_TRUE(d.wait_for(
        page.label, "return document.documentElement.dataset.windowKind === '" + page.label + "';"))
        << page.label;
  }
  // The overlay placed its panel from the (clamped) stored layout and took
  // the state it was answered.
  EXPECT_TRUE(d.wait_for("overlay",
                         "const p = document.getElementById('subtitle-history');"
                         "return p.style.left !== '' && p.classList.contains('click-through');"));
  // The controls page rendered the answers: the session, the usage gauge,
  // and the sign-in panel put away for a signed-in desktop.
  EXPECT_TRUE(d.wait_for(
      "controls",
      "return document.getElementById('stt-status-text').textContent === 'STT: disconnected'"
      "  && document.getElementById('usage-status').dataset.usagePhase === 'stopped'"
      "  && document.getElementById('auth-panel').dataset.authState === 'signed_in'"
      "  && !document.getElementById('stt-toggle').disabled;"));
  EXPECT_TRUE(eventually([&] { return handler.channel() != nullptr; }));
}

// The audio page, never shown, plays a WAV and an MP3 item from its channel
// and acknowledges each as played. Each has its own deadline: the page sets
// no limit on starting its audio context, so an output that never runs
// would otherwise leave the test waiting.
void check_audio(ScriptedHandler& handler, const std::vector<std::uint8_t>& mp3) {
  auto channel = handler.channel();
  ASSERT_TRUE(channel);
  const std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>>> items = {
      {"tts_wav", "wav", tone_wav()}, {"tts_mp3", "mp3", mp3}};
  const bool on_test_server = std::getenv("PULSE_SERVER") != nullptr;
  std::optional<NewPlaybackStreams> streams;
  if (on_test_server) {
    streams.emplace();
    ASSERT_TRUE(streams->live()) << "pactl subscribe reported nothing";
  }
  for (const auto& [id, format, bytes] : items) {
    ASSERT_TRUE(channel->send(play_event(id, format, bytes)));
    if (!eventually([&, id = id] { return handler.acknowledgement(id).has_value(); }, 15s)) {
      ADD_FAILURE() << "audio context never ran: " << id << " was not acknowledged";
      return;
    }
    EXPECT_EQ(handler.acknowledgement(id), (json{{"id", id}, {"error", nullptr}}));
  }
  // The sound went to the PulseAudio server the test runs with.
  if (on_test_server) {
    EXPECT_TRUE(eventually([&] { return streams->seen(); }, 5s));
  }
}

// A pending challenge counts down for every form of its expiry the native
// side passes on; none reads "Code expired".
void check_countdown_forms(desktop::GtkShell& shell, Driver& d) {
  const auto at = std::chrono::system_clock::now() + 120s;
  const std::vector<std::string> forms = {
      rfc3339(at, 'T', 0, "Z"),     rfc3339(at, 't', 0, "z"),      rfc3339(at, 'T', 3, "Z"),
      rfc3339(at, 'T', 6, "Z"),     rfc3339(at, 'T', 9, "Z"),      rfc3339(at, 'T', 12, "z"),
      rfc3339(at, 'T', 1, "", 120), rfc3339(at, 'T', 0, "", -330), rfc3339(at, 't', 9, "", 0),
  };
  std::vector<std::string> refused_by_date;
  int n = 0;
  for (const auto& expires_at : forms) {
    const std::string challenge = "challenge-" + std::to_string(++n);
    ASSERT_TRUE(shell.emit("controls", "auth://state",
                           ordered_json{{"status", "pending"},
                                        {"challengeId", challenge},
                                        {"manualCode", "K7QM2XPD"},
                                        {"qrUri", "sorvanel://pair?code=K7QM2XPD"},
                                        {"expiresAt", expires_at}}));
    ASSERT_TRUE(d.wait_for("controls",
                           "return document.getElementById('auth-code').textContent === "
                           "'K7QM 2XPD' && document.getElementById('auth-countdown').textContent "
                           "!== '';"));
    const auto countdown =
        d.eval("controls", "return document.getElementById('auth-countdown').textContent;")
            .get<std::string>();
    // "Expires in N sec" (std::regex draws false warnings from g++ 12 here).
    constexpr std::string_view kBefore = "Expires in ", kAfter = " sec";
    ASSERT_TRUE(countdown.starts_with(kBefore) && countdown.ends_with(kAfter))
        << expires_at << ": " << countdown;
    const int seconds = std::stoi(countdown.substr(kBefore.size()));
    EXPECT_THAT(seconds, ::testing::AllOf(::testing::Ge(100), ::testing::Le(121))) << expires_at;
    if (d.eval("controls", "return Number.isNaN(Date.parse('" + expires_at + "'));") ==
        json(true)) {
      refused_by_date.push_back(expires_at);
    }
  }
  // What the web view's own Date makes of them, for the record.
  std::string refused;
  for (const auto& form : refused_by_date) refused += (refused.empty() ? "" : " ") + form;
  ::testing::Test::RecordProperty("webkit_date_refuses", refused);
  ASSERT_TRUE(shell.emit(
      "controls", "auth://state",
      ordered_json{
          {"status", "signed_in"}, {"deviceId", "device-7"}, {"accountDisplay", nullptr}}));
}

ordered_json subtitle(const std::string& id, const std::string& original,
                      const std::string& translated, bool final) {
  return ordered_json{{"id", id},
                      {"originalText", original},
                      {"translatedText", translated},
                      {"sourceLang", "es"},
                      {"targetLang", "en"},
                      {"timestamp", 0},
                      {"isFinal", final},
                      {"tts", nullptr}};
}

TEST(ManifestInShell, PagesMountPlayAndKeepTheirLayoutInTheShellsWebView) {
  const gui_test::ScratchDir scratch_dir("sorvanel-manifest-test");
  const auto& scratch = scratch_dir.dir;
  const auto mp3 = read_bytes(std::filesystem::path(SORVANEL_TEST_DATA_DIR) / "tone-440hz.mp3");
  ASSERT_EQ(mp3.size(), 2160u);

  ScriptedHandler first(start_up_answers());
  std::string stored;
  const int code = run_shell(scratch, first, [&](desktop::GtkShell& shell, Driver& d) {
    check_pages_mount(d, first);
    if (::testing::Test::HasFatalFailure()) return;
    // The audio window plays without ever being shown.
    EXPECT_EQ(shell.window("audio")->is_visible(), false);
    EXPECT_EQ(d.eval("audio", "return document.visibilityState;"), json("hidden"));
    check_audio(first, mp3);
    EXPECT_EQ(shell.window("audio")->is_visible(), false);

    // The grants hold in the real bridge.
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

    check_countdown_forms(shell, d);

    // The windows where the application's setup puts them on this screen:
    // the overlay over all of it, the controls bar at its bottom.
    EXPECT_TRUE(apply_rect(*shell.window("overlay"), {0, 0, 1280, 800}));
    EXPECT_TRUE(apply_rect(*shell.window("controls"), {280, 716, 720, 72}));
    EXPECT_TRUE(d.wait_for("overlay", "return innerWidth === 1280 && innerHeight === 800;"));
    EXPECT_TRUE(d.wait_for("controls", "return innerWidth === 720 && innerHeight === 72;"));
    // The strip is laid out in this engine as in Chromium: one row of 48 px
    // inside the bar-sized window, without a backdrop filter, which would
    // blur only the transparent page and cost a repaint of it each time.
    EXPECT_EQ(d.eval("controls",
                     "const bar = document.getElementById('status-bar');"
                     "const box = bar.getBoundingClientRect();"
                     "const middles = new Set([...bar.children]"
                     "  .filter(e => e.getClientRects().length > 0)"
                     "  .map(e => { const b = e.getBoundingClientRect();"
                     "              return Math.round(b.top + b.height / 2); }));"
                     "const style = getComputedStyle(bar);"
                     "return [box.height, middles.size, box.left >= 0 && box.right <= innerWidth,"
                     "        style.backdropFilter || style.webkitBackdropFilter];"),
              (json{48, 1, true, "none"}));

    // New preferences are stored with the layout.
    ASSERT_TRUE(shell.emit("overlay", "preferences://subtitle",
                           ordered_json{{"layout", "original-translation"},
                                        {"fontSize", 28},
                                        {"visibleLines", 2},
                                        {"reset", false}}));
    ASSERT_TRUE(shell.emit("overlay", "subtitle://update",
                           subtitle("s1", "Buenos días a todos y gracias por venir.",
                                    "Good morning, everyone, and thank you for joining.", true)));
    ASSERT_TRUE(shell.emit("overlay", "subtitle://update",
                           subtitle("s2", "Empecemos con las cifras del último trimestre.",
                                    "Let us start with the numbers from last quarter.", false)));
    EXPECT_TRUE(d.wait_for("overlay",
                           "return document.querySelectorAll('#subtitle-content > *').length === 2"
                           "  && document.getElementById('subtitle-history')"
                           "       .classList.contains('layout-original-translation');"));
    auto value =
        d.eval("overlay", "return localStorage.getItem('" + std::string(kLayoutKey) + "');");
    ASSERT_TRUE(value.is_string()) << value;
    stored = value.get<std::string>();
    EXPECT_TRUE(d.wait_for("overlay", "return new Promise(r => setTimeout(() => r(true), 300));"));
    auto saved = d.screenshot(std::filesystem::path(SORVANEL_TEST_OUTPUT_DIR) /
                              "manifest_overlay_and_controls.png");
    EXPECT_TRUE(saved) << saved.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(first.calls(),
              ::testing::IsSupersetOf({"overlay:get_overlay_state", "controls:get_session_state",
                                       "controls:get_auth_state", "audio:register_audio_player"}));
  // The overlay's and the audio page's diagnostics were refused by the grants.
  EXPECT_THAT(first.calls(), ::testing::Contains("controls:diagnostic_log"));
  EXPECT_THAT(first.calls(), ::testing::Not(::testing::Contains("overlay:diagnostic_log")));
  EXPECT_THAT(first.calls(), ::testing::Not(::testing::Contains("audio:diagnostic_log")));
  EXPECT_THAT(first.calls(), ::testing::Not(::testing::Contains("controls:get_overlay_state")));
  ASSERT_FALSE(stored.empty());
  const auto layout = json::parse(stored);
  EXPECT_EQ(std::make_tuple(layout["layout"], layout["fontSize"], layout["visibleLines"]),
            std::make_tuple(json("original-translation"), json(28), json(2)));

  // A second shell over the same data folder: the overlay starts from the
  // layout the first one stored.
  ScriptedHandler second(start_up_answers());
  const int again = run_shell(scratch, second, [&](desktop::GtkShell&, Driver& d) {
    EXPECT_TRUE(d.wait_for("overlay",
                           "const p = document.getElementById('subtitle-history');"
                           "return p.style.left !== ''"
                           "  && p.classList.contains('layout-original-translation')"
                           "  && p.style.getPropertyValue('--subtitle-font-size') === '28px';"))
        << d.eval("overlay", "return localStorage.getItem('" + std::string(kLayoutKey) + "');");
  });
  EXPECT_EQ(again, 0);
}

}  // namespace
}  // namespace sorvanel::manifest
