// The controls window as people see it in the desktop shell's own WebKitGTK
// (under Xvfb, over the real embedded assets and a scripted command
// handler): every state worth a look (the strip's states, each sign-in
// card, the settings dialog, the logout confirmation) pictured over a dark
// and a light desktop at 1 and 2 device pixels per CSS pixel, beside
// Chromium's pictures on the page tests' contact sheet. Before each picture
// the page is held to the layout facts the Chromium pictures are held to
// (web/tests/support/screen-facts.js). GDK reads its scale once per process,
// so each scale is pictured by a child process of this test.
#include <gdk/gdk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <tuple>
#include <vector>

#include "manifest/gui_testing.hpp"
#include "util/child_process.hpp"
#include "window_layout.hpp"

namespace sorvanel::manifest {
namespace {

using json = nlohmann::json;
using gui_test::Driver;
using gui_test::ScriptedHandler;

const std::filesystem::path kPictures = SORVANEL_SCREENSHOT_DIR;
const std::filesystem::path kSupport = SORVANEL_WEB_TEST_SUPPORT_DIR;
constexpr const char* kScaleVariable = "SORVANEL_SCREENS_SCALE";

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json session(const std::string& phase, bool tts = false) {
  json s = {{"phase", phase},
            {"langA", "en"},
            {"langB", "ko"},
            {"maxEndpointDelayMs", 1500},
            {"ttsEnabled", tts},
            {"activeInputs", phase == "running" ? json::array({"microphone"}) : json::array()},
            {"sttConnection", phase == "running" ? "connected" : "disconnected"}};
  if (phase != "idle") s["source"] = {{"type", "account"}, {"id", "authenticated-account"}};
  return s;
}

json usage(const std::string& phase, int remaining) {
  return {{"phase", phase}, {"billableSeconds", 0}, {"remainingSeconds", remaining}};
}

const json kSignedIn = {
    {"status", "signed_in"}, {"deviceId", "device-7"}, {"accountDisplay", "kim@example.com"}};
const json kSignedOut = {{"status", "signed_out"}};
const json kEntitlements = json::array({{{"source", {{"type", "account"}, {"id", "acct-1"}}},
                                         {"displayName", "Team plan"},
                                         {"remainingSeconds", 3725},
                                         {"periodEnd", nullptr}}});
const json kNotSignedIn = {{"code", "authentication_required"},
                           {"source", "auth"},
                           {"message", "Desktop device authentication is required"},
                           {"recoverable", false},
                           {"suggestedAction", "Sign in on this desktop"}};

// A challenge that expires five minutes from now (the page runs on the real
// clock).
json pending(const std::string& challenge, const std::string& uri, const std::string& code) {
  const std::time_t expires = std::time(nullptr) + 300;
  std::tm utc{};
  gmtime_r(&expires, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return {{"status", "pending"},
          {"challengeId", challenge},
          {"manualCode", code},
          {"qrUri", uri},
          {"expiresAt", text}};
}

json app_error(const std::string& code, const std::string& source, const std::string& message) {
  return {{"code", code},
          {"source", source},
          {"message", message},
          {"recoverable", true},
          {"suggestedAction", nullptr}};
}

// Finds the web view of the controls window among the toplevels.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* controls_view(const std::string& title) {
  WebKitWebView* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t && !view; t = t->next) {
    const char* name = gtk_window_get_title(GTK_WINDOW(t->data));
    if (name && title == name) view = find_view(GTK_WIDGET(t->data));
  }
  g_list_free(toplevels);
  return view;
}

class Pictures {
 public:
  Pictures(desktop::GtkShell& shell, Driver& d, int scale)
      : shell_(shell),
        d_(d),
        scale_(scale),
        facts_(read_text(kSupport / "screen-facts.js")),
        backdrop_(read_text(kSupport / "paint-backdrop.js")) {}

  // Sizes the window in CSS pixels, as the shell would for a mode.
  void resize(int width, int height) {
    ASSERT_TRUE(
        apply_rect(*shell_.window("controls"), {0, 0, static_cast<std::uint32_t>(width * scale_),
                                                static_cast<std::uint32_t>(height * scale_)}));
    ASSERT_TRUE(d_.wait_for("controls", "return innerWidth === " + std::to_string(width) +
                                            " && innerHeight === " + std::to_string(height) +
                                            " && devicePixelRatio === " + std::to_string(scale_) +
                                            ";"))
        << d_.eval("controls", "return [innerWidth, innerHeight, devicePixelRatio];");
  }

  // Holds the page to the facts, then pictures it over both desktops.
  void shoot(const std::string& name) {
    // Still pictures: what runs for ever rests at its start, the rest ends.
    d_.eval("controls",
            "for (const a of document.getAnimations()) {"
            "  if (a.effect.getComputedTiming().iterations === Infinity) {"
            "    a.pause(); a.currentTime = 0; } else a.finish(); }"
            "return true;");
    EXPECT_EQ(d_.eval("controls", "return (" + facts_ + ")();"), json::array())
        << "the screen \"" << name << "\" at " << scale_ << "x";
    for (const std::string backdrop : {"dark", "light"}) {
      ASSERT_EQ(d_.eval("controls", "(" + backdrop_ + ")('" + backdrop +
                                        "'); return await new Promise(r => "
                                        "requestAnimationFrame(() => requestAnimationFrame(() => "
                                        "r(true))));"),
                json(true));
      snapshot(kPictures /
               ("screen-" + name + "-" + backdrop + "@" + std::to_string(scale_) + "x.png"));
    }
  }

  void click(const std::string& id) {
    ASSERT_EQ(d_.eval("controls", "document.getElementById('" + id + "').click(); return true;"),
              json(true));
  }

  bool wait_for(const std::string& condition) {
    return d_.wait_for("controls", "return " + condition + ";");
  }

 private:
  void snapshot(const std::filesystem::path& file) {
    struct Saved {
      std::promise<std::string> result;
      std::filesystem::path file;
    };
    auto saved = std::make_shared<Saved>();
    saved->file = file;
    auto outcome = saved->result.get_future();
    ASSERT_TRUE(d_.on_main([saved] {
      WebKitWebView* view = controls_view("Sorvanel Controls");
      if (!view) return saved->result.set_value("no controls web view");
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Saved>> held(
                static_cast<std::shared_ptr<Saved>*>(data));
            GError* error = nullptr;
            cairo_surface_t* page =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!page) {
              (*held)->result.set_value(error ? error->message : "no snapshot");
              g_clear_error(&error);
              return;
            }
            const auto status = cairo_surface_write_to_png(page, (*held)->file.c_str());
            cairo_surface_destroy(page);
            (*held)->result.set_value(
                status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
          },
          new std::shared_ptr<Saved>(saved));
    }));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "") << file;
  }

  desktop::GtkShell& shell_;
  Driver& d_;
  int scale_;
  std::string facts_, backdrop_;
};

std::map<std::string, json> start_up_answers() {
  return {
      {"get_session_state", session("idle")},
      {"get_auth_state", kSignedOut},
      {"get_usage_state", usage("stopped", 3725)},
      {"get_entitlements", kEntitlements},
      {"get_platform_capabilities",
       {{"platform", "macos"},
        {"systemAudioSupported", true},
        {"systemAudioLabel", "ScreenCaptureKit"},
        {"applicationFilterSupported", true}}},
      {"check_system_audio_permission", {{"status", "unknown"}, {"granted", false}}},
      {"request_system_audio_permission", {{"status", "granted"}, {"granted", true}}},
      {"list_system_audio_sources",
       json::array(
           {{{"id", "firefox"}, {"name", "Firefox"}, {"bundleId", "org.mozilla.firefox"}},
            {{"id", "spotify"}, {"name", "Spotify"}, {"bundleId", "com.spotify.Client"}},
            {{"id", "zoom"}, {"name", "Zoom Workplace"}, {"bundleId", "us.zoom.xos"}},
            {{"id", "slack"}, {"name", "Slack"}, {"bundleId", "com.tinyspeck.slackmacgap"}},
            {{"id", "teams"}, {"name", "Microsoft Teams"}, {"bundleId", "com.microsoft.teams2"}}})},
  };
}

void emit(desktop::GtkShell& shell, const std::string& event, const json& payload) {
  ASSERT_TRUE(shell.emit("controls", event, nlohmann::ordered_json::parse(payload.dump())));
}

// The compact bar: signed out, signed in, running, speech, an error, every
// gauge phase, then the strip at its narrow widths.
void compact_states(desktop::GtkShell& shell, ScriptedHandler& h, Pictures& p) {
  p.resize(720, 72);
  ASSERT_TRUE(
      p.wait_for("document.getElementById('usage-status').dataset.usagePhase === 'loading'"));
  p.shoot("compact-gauge-loading");

  ASSERT_TRUE(h.settle("get_usage_state", usage("stopped", 3725)));
  ASSERT_TRUE(h.settle_refused("get_entitlements", kNotSignedIn));
  ASSERT_TRUE(
      p.wait_for("document.getElementById('usage-status').dataset.usagePhase === 'unavailable'"));
  p.shoot("compact-signed-out");

  // As at the first launch, before the window has grown for the pairing
  // card: the bar has no room for it, so only the strip shows.
  ASSERT_TRUE(h.settle("begin_auth_login", pending("5d2f7c61-8c1e-4c1b-9d0b-0f6e1a52a9e3",
                                                   "sorvanel://pair?code=K7QM2XPD", "K7QM2XPD")));
  ASSERT_TRUE(p.wait_for("document.getElementById('auth-code').textContent === 'K7QM 2XPD'"));
  p.shoot("compact-pending");

  h.answer("get_usage_state", usage("stopped", 3725));
  h.answer("get_entitlements", kEntitlements);
  h.answer("get_auth_state", kSignedIn);
  emit(shell, "auth://state", kSignedIn);
  ASSERT_TRUE(
      p.wait_for("!document.getElementById('stt-toggle').disabled"
                 " && !document.getElementById('btn-auth-logout').disabled"
                 " && document.getElementById('usage-status').dataset.usagePhase === 'stopped'"));
  p.shoot("compact-signed-in");

  emit(shell, "session://state", session("running"));
  emit(shell, "usage://state", usage("active", 3600));
  ASSERT_TRUE(p.wait_for("document.getElementById('stt-toggle').textContent === 'Stop'"));
  p.shoot("compact-running");

  emit(shell, "tts://state",
       {{"enabled", true},
        {"isPlaying", true},
        {"queueLength", 2},
        {"routeSettings", json::object()}});
  ASSERT_TRUE(
      p.wait_for("document.getElementById('tts-status-text').textContent === 'TTS: Playing (2)'"));
  p.shoot("compact-tts-playing");

  emit(shell, "app://error",
       app_error("stt_read_failed", "stt", "The recognition service closed the connection"));
  ASSERT_TRUE(
      p.wait_for("document.getElementById('stt-status-text').textContent.startsWith('Error')"));
  p.shoot("compact-error");

  for (const int width : {520, 420, 360}) {
    p.resize(width, 72);
    p.shoot("strip-" + std::to_string(width));
  }
  p.resize(720, 72);

  emit(shell, "session://state", session("idle"));
  emit(shell, "tts://state",
       {{"enabled", false},
        {"isPlaying", false},
        {"queueLength", 0},
        {"routeSettings", json::object()}});
  for (const std::string phase : {"prepared", "recovering", "exhausted"}) {
    emit(shell, "usage://state", usage(phase, phase == "exhausted" ? 0 : 125));
    ASSERT_TRUE(p.wait_for("document.getElementById('usage-status').dataset.usagePhase === '" +
                           phase + "'"));
    p.shoot("compact-gauge-" + phase);
  }
  emit(shell, "usage://state", usage("stopped", 3725));
}

// The settings dialog in the expanded window, then at the sizes where its
// header and actions must stay in view.
void dialog_states(desktop::GtkShell& shell, ScriptedHandler& h, Pictures& p) {
  p.resize(1440, 863);
  emit(shell, "controls://settings", true);
  ASSERT_TRUE(p.wait_for(
      "getComputedStyle(document.getElementById('settings-permission-banner')).display !== 'none'"
      " && document.getElementById('settings-overlay').classList.contains('visible')"));
  p.shoot("dialog-permission-banner");

  p.click("settings-btn-request-perm");
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('.settings-app-option').length > 1"));
  p.shoot("dialog-applications");

  h.hold("start_system_audio");
  p.click("settings-btn-system");
  ASSERT_TRUE(p.wait_for(
      "document.getElementById('settings-overlay').getAttribute('aria-busy') === 'true'"));
  p.shoot("dialog-busy");
  ASSERT_TRUE(h.settle_refused(
      "start_system_audio",
      app_error("system_audio_start_failed", "system_audio",
                "System audio capture could not start: the sound server refused the recording.")));
  ASSERT_TRUE(p.wait_for("document.getElementById('settings-error').textContent !== ''"));
  p.shoot("dialog-error");

  for (const auto& [name, width, height] :
       std::vector<std::tuple<std::string, int, int>>{{"dialog-560-wide", 560, 863},
                                                      {"dialog-640-high", 1440, 640},
                                                      {"dialog-560x640", 560, 640},
                                                      {"dialog-1000x600", 1000, 600}}) {
    p.resize(width, height);
    p.shoot(name);
  }
  emit(shell, "controls://settings", false);
  ASSERT_TRUE(
      p.wait_for("!document.getElementById('settings-overlay').classList.contains('visible')"));
}

// The sign-in cards in the expanded window: pending (and the settings dialog
// over it), QR unavailable, busy, failed, the logout confirmation and the
// signed-out card.
void sign_in_states(desktop::GtkShell& shell, ScriptedHandler& h, Pictures& p) {
  p.resize(1440, 863);
  h.refuse("get_entitlements", kNotSignedIn);
  h.answer("begin_auth_login", pending("0f6e1a52-8c1e-4c1b-9d0b-5d2f7c61a9e3",
                                       "sorvanel://pair?challenge=0f6e1a52-8c1e-4c1b-9d0b-"
                                       "5d2f7c61a9e3&code=K7QM2XPD",
                                       "K7QM2XPD"));
  emit(shell, "auth://state", kSignedOut);
  ASSERT_TRUE(
      p.wait_for("document.getElementById('auth-qr').width > 0"
                 " && document.getElementById('auth-code').textContent === 'K7QM 2XPD'"));
  p.shoot("expanded-pending");

  // The settings dialog over the pairing card: a sheet that nothing of the
  // card shows through.
  emit(shell, "controls://settings", true);
  ASSERT_TRUE(
      p.wait_for("document.getElementById('settings-overlay').classList.contains('visible')"));
  p.shoot("expanded-pending-dialog");
  emit(shell, "controls://settings", false);
  ASSERT_TRUE(
      p.wait_for("!document.getElementById('settings-overlay').classList.contains('visible')"));

  emit(shell, "auth://state",
       pending("6b1f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c", "sorvanel://pair?" + std::string(3000, 'x'),
               "R4TN8WQX"));
  ASSERT_TRUE(p.wait_for(
      "document.getElementById('auth-error').textContent.startsWith('QR code unavailable')"
      " && document.getElementById('auth-code').textContent === 'R4TN 8WQX'"));
  p.shoot("expanded-qr-unavailable");

  h.hold("cancel_auth_login");
  p.click("btn-auth-regenerate");
  ASSERT_TRUE(
      p.wait_for("document.getElementById('auth-panel').getAttribute('aria-busy') === 'true'"));
  p.shoot("expanded-busy");

  h.refuse(
      "begin_auth_login",
      app_error("network_error", "auth",
                "The sign-in service could not be reached. Check the connection and try again."));
  ASSERT_TRUE(h.settle("cancel_auth_login", kSignedOut));
  ASSERT_TRUE(p.wait_for(
      "document.getElementById('btn-auth-regenerate').textContent === 'Try again'"
      " && document.getElementById('auth-panel').getAttribute('aria-busy') === 'false'"));
  p.shoot("expanded-failed");

  h.answer("get_entitlements", kEntitlements);
  emit(shell, "auth://state", kSignedIn);
  ASSERT_TRUE(
      p.wait_for("document.getElementById('auth-panel').dataset.authState === 'signed_in'"
                 " && !document.getElementById('btn-auth-logout').disabled"));
  p.click("btn-auth-logout");
  ASSERT_TRUE(p.wait_for("!document.getElementById('logout-confirm').hidden"));
  p.shoot("expanded-logout-confirm");

  h.answer("logout_device", kSignedOut);
  h.refuse("get_entitlements", kNotSignedIn);
  p.click("btn-logout-confirm");
  ASSERT_TRUE(p.wait_for(
      "document.getElementById('auth-status').textContent === 'Signed out'"
      " && !document.getElementById('btn-auth-connect').hidden"
      " && document.getElementById('auth-panel').getAttribute('aria-busy') === 'false'"));
  p.shoot("expanded-signed-out");
}

// One scale, in a process of its own (GDK_SCALE is read once).
TEST(ControlsWebKitScreens, EveryStateAtOneScale) {
  const char* scale_text = std::getenv(kScaleVariable);
  if (!scale_text) GTEST_SKIP() << "run by EveryStateAtOneAndTwoDevicePixels";
  const int scale = std::atoi(scale_text);
  const gui_test::ScratchDir scratch("sorvanel-controls-screens-" + std::to_string(scale));
  ScriptedHandler handler(start_up_answers());
  handler.hold("begin_auth_login");
  handler.hold("get_usage_state");
  handler.hold("get_entitlements");
  const int code =
      gui_test::run_shell(scratch.dir, handler, [&](desktop::GtkShell& shell, Driver& d) {
        ASSERT_TRUE(shell.window("overlay")->hide());
        ASSERT_TRUE(d.wait_for(
            "controls",
            "return document.documentElement.dataset.windowKind === 'controls'"
            " && document.getElementById('auth-panel').dataset.authState === 'signed_out';"));
        Pictures p(shell, d, scale);
        compact_states(shell, handler, p);
        if (::testing::Test::HasFatalFailure()) return;
        dialog_states(shell, handler, p);
        if (::testing::Test::HasFatalFailure()) return;
        sign_in_states(shell, handler, p);
      });
  EXPECT_EQ(code, 0);
}

int run_child(int scale) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = util::ChildProcess::start(
      {self, "--gtest_filter=ControlsWebKitScreens.EveryStateAtOneScale"},
      {.environment =
           util::environment_with({std::string(kScaleVariable) + "=" + std::to_string(scale),
                                   "GDK_SCALE=" + std::to_string(scale), "GDK_DPI_SCALE=1"})});
  if (!child) return -1;
  const auto status = child->wait();
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

TEST(ControlsWebKitScreens, EveryStateAtOneAndTwoDevicePixels) {
  if (std::getenv(kScaleVariable)) GTEST_SKIP() << "a child of this test";
  std::filesystem::remove_all(kPictures);
  std::filesystem::create_directories(kPictures);
  for (const int scale : {1, 2}) EXPECT_EQ(run_child(scale), 0) << "at " << scale << "x";
  // The contact sheet of the page tests, now with these pictures.
  const std::string sheet = std::string(SORVANEL_NODE) + " " + SORVANEL_CONTACT_SHEET + " " +
                            kPictures.parent_path().string();
  EXPECT_EQ(std::system(sheet.c_str()), 0) << sheet;
}

}  // namespace
}  // namespace sorvanel::manifest
