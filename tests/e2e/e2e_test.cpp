// The whole application against the stand-ins, on the private screen, bus,
// keyring and sound server that scripts/e2e-env gives this test (see
// tests/e2e/README.md). Each scenario starts the stand-ins (with a scenario
// file when it needs misbehaviour) and the test executable, then reads what
// both write on standard error: the scenario page's lines ("[sorvanel:e2e]"),
// the hook's answers ("[sorvanel:e2e-hook]") and the stand-ins' request log.
// Every wait is bounded (a guard against a hang, never a time under test);
// sequences are checked in order, allowing other lines between.
//
// The logs and screenshots of each scenario stay in
// $SORVANEL_E2E_OUTPUT/<scenario>/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sorvanel::util::ChildProcess;
using sorvanel::util::ChildStream;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The lines a process writes to one pipe, kept in order and copied to a file.
class Lines {
 public:
  Lines(sorvanel::util::Fd fd, fs::path copy) : fd_(std::move(fd)), copy_(std::move(copy)) {
    reader_ = std::thread([this] { read_all(); });
  }
  ~Lines() {
    if (reader_.joinable()) reader_.join();
  }

  // The index of the first line at or after `from` that contains one of
  // `texts`, waiting at most `guard` for it.
  std::optional<std::size_t> find_any(const std::vector<std::string>& texts, std::size_t from = 0,
                                      std::chrono::milliseconds guard = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, guard, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        for (const auto& text : texts) {
          if (lines_[i].find(text) != std::string::npos) {
            found = i;
            return true;
          }
        }
      }
      return ended_;
    });
    return found;
  }

  std::optional<std::size_t> find(const std::string& text, std::size_t from = 0,
                                  std::chrono::milliseconds guard = 30s) {
    return find_any({text}, from, guard);
  }

  std::string at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < lines_.size() ? lines_[i] : std::string();
  }

  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void read_all() {
    std::ofstream copy(copy_);
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        copy << line << '\n' << std::flush;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  sorvanel::util::Fd fd_;
  fs::path copy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

struct Child {
  ChildProcess process;        // its standard input is a pipe
  std::unique_ptr<Lines> out;  // its standard output, when read
  std::unique_ptr<Lines> err;  // its standard error
};

// Starts `args` with pipes for standard input and error (and output when
// `read_out`), `extra` added to this process's environment. Entries of
// `extra` replace those of the same name (a program reads only the first of
// two), the later of two in `extra` winning.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra,
            const fs::path& logs, const std::string& name, bool read_out) {
  auto process = ChildProcess::start(
      args,
      {.environment = sorvanel::util::environment_with(extra),
       .in = ChildStream::pipe(),
       .out = read_out ? ChildStream::pipe() : ChildStream::file(logs / (name + ".out"), 0644),
       .err = ChildStream::pipe()});
  EXPECT_TRUE(process) << args[0] << ": " << process.error().message();
  Child child;
  // One that did not start has lines that have ended.
  if (process) child.process = std::move(*process);
  child.err = std::make_unique<Lines>(child.process.take_err(), logs / (name + ".log"));
  if (read_out) {
    child.out = std::make_unique<Lines>(child.process.take_out(), logs / (name + ".out"));
  }
  return child;
}

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("SORVANEL_STAND_INS").empty());
    ASSERT_FALSE(env("SORVANEL_E2E_APP").empty());
    ASSERT_FALSE(env("DISPLAY").empty()) << "run through scripts/e2e-env";
    ASSERT_FALSE(env("PULSE_SERVER").empty()) << "run through scripts/e2e-env";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root = env("SORVANEL_E2E_OUTPUT").empty() ? fs::temp_directory_path()
                                                             : fs::path(env("SORVANEL_E2E_OUTPUT"));
    logs_ = root / info->name();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    std::string t = (fs::temp_directory_path() / "sorvanel-e2e.XXXXXX").string();
    scratch_ = ::mkdtemp(t.data());
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    for (Child* c : {&app_, &stand_ins_, &other_application_}) {
      // Killed and reaped if still running; its input closed.
      c->process = ChildProcess();
      c->out.reset();
      c->err.reset();
    }
    fs::remove_all(scratch_);
  }

  // The stand-ins, following `scenario` (a JSON object; empty for none).
  void start_stand_ins(const json& scenario = json::object()) {
    // Approval at the first poll: the scenarios sign in as fast as they can.
    std::vector<std::string> args{env("SORVANEL_STAND_INS"),
                                  "--ca-file",
                                  (scratch_ / "ca.pem").string(),
                                  "--recognition-port",
                                  "0",
                                  "--approval-delay",
                                  "0"};
    if (!scenario.empty()) {
      std::ofstream(scratch_ / "scenario.json") << scenario.dump();
      args.insert(args.end(), {"--scenario", (scratch_ / "scenario.json").string()});
    }
    stand_ins_ = spawn(args, {}, logs_, "stand-ins", true);
    ASSERT_TRUE(stand_ins_.out->find("{", 0, 30s)) << "the stand-ins did not start";
    ready_ = json::parse(stand_ins_.out->at(0));
  }

  // The test executable against the stand-ins; `extra` overrides the
  // environment the stand-ins give it.
  void start_app(std::vector<std::string> extra = {}, const std::string& name = "application",
                 bool scenario_page = true) {
    std::vector<std::string> environment{
        "RTT_SERVER_URL=" + ready_["backend_url"].get<std::string>(),
        "SUPABASE_FUNCTIONS_URL=" + ready_["functions_url"].get<std::string>(),
        "SORVANEL_E2E_RECOGNITION_URL=wss://" + ready_["recognition_address"].get<std::string>() +
            "/transcribe-websocket",
        "SORVANEL_E2E_CA_FILE=" + ready_["ca_file"].get<std::string>(),
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    app_ = spawn({env("SORVANEL_E2E_APP")}, environment, logs_, name, false);
    if (scenario_page) {
      ASSERT_TRUE(page("ready", 0, 60s)) << "the scenario page did not start";
    } else {
      ASSERT_TRUE(app_.err->find("[sorvanel:startup] webview windows created=", 0, 60s));
    }
  }

  // The first line of the scenario page at or after `from` that contains
  // `text`.
  std::optional<std::size_t> page(std::string_view text, std::size_t from = 0,
                                  std::chrono::milliseconds guard = 30s) {
    return app_.err->find("[sorvanel:e2e] " + std::string(text), from, guard);
  }

  void hook(const std::string& request) {
    const std::string line = request + "\n";
    ASSERT_EQ(::write(app_.process.in(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // Calls `command` from the scenario page; the line of its answer.
  std::string invoke(const std::string& command, const json& args = json::object()) {
    const std::string tag = "t" + std::to_string(++calls_);
    hook("script controls e2e.invoke(" + json(tag).dump() + ", " + json(command).dump() + ", " +
         args.dump() + "); return true;");
    const auto at = app_.err->find_any(
        {"[sorvanel:e2e] result " + tag + " ", "[sorvanel:e2e] error " + tag + " "}, 0, 30s);
    return at ? app_.err->at(*at) : std::string();
  }

  // The JSON at the end of a page line "[sorvanel:e2e] <kind> <word> <JSON>".
  static json payload(const std::string& line) {
    const auto kind = line.find("] ") + 2;
    const auto word = line.find(' ', kind) + 1;
    const auto value = line.find(' ', word) + 1;
    return json::parse(line.substr(value), nullptr, false);
  }

  void screenshot(const std::string& name) {
    const auto file = logs_ / (name + ".png");
    hook("screenshot " + file.string());
    ASSERT_TRUE(app_.err->find("[sorvanel:e2e-hook] screenshot " + file.string(), 0, 20s))
        << "no screenshot " << name;
    // The whole screen: a PNG's size is in its header.
    std::ifstream png(file, std::ios::binary);
    unsigned char head[24] = {};
    png.read(reinterpret_cast<char*>(head), sizeof head);
    const auto word = [&](int at) {
      return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    EXPECT_EQ(word(16), 1440) << name;
    EXPECT_EQ(word(20), 900) << name;
  }

  // Lines of the stand-ins' log in this order, others allowed between.
  void expect_stand_ins_in_order(const std::vector<std::string>& texts,
                                 std::chrono::milliseconds guard = 30s) {
    std::size_t from = 0;
    for (const auto& t : texts) {
      const auto at = stand_ins_.err->find(t, from, guard);
      ASSERT_TRUE(at) << "the stand-ins never logged \"" << t << "\" after line " << from;
      from = *at + 1;
    }
  }

  // Signs in by pairing, which the stand-in approves.
  void sign_in() {
    const auto begun = invoke("begin_auth_login");
    ASSERT_NE(begun.find("result"), std::string::npos) << begun;
    ASSERT_TRUE(page("event auth://state {\"status\":\"signed_in\"", 0, 30s)) << "not signed in";
  }

  std::string start_session(bool speech = false) {
    return invoke(
        "start_session",
        {{"settings",
          {{"langA", "en"}, {"langB", "ko"}, {"maxEndpointDelayMs", 1500}, {"ttsEnabled", speech}}},
         {"source", {{"type", "account"}, {"id", "account-1"}}}});
  }

  // Ends the application with `signal` and returns its exit status.
  std::optional<int> end_app(int signal, std::chrono::milliseconds guard = 20s) {
    if (!app_.process.signal(signal)) return std::nullopt;
    return app_.process.wait_for(guard);
  }

  static bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
  }

  // Signed in and a session running, with its first recognition result.
  void run_session(bool speech = false) {
    sign_in();
    const auto started = start_session(speech);
    ASSERT_NE(started.find("\"phase\":\"running\""), std::string::npos) << started;
    ASSERT_TRUE(page("event stt://result ", 0, 30s)) << "no recognition result";
  }

  // The moments (microseconds since the epoch) at which the recognition
  // stand-in sent its messages.
  std::vector<double> messages_sent() {
    std::vector<double> sent;
    for (std::size_t i = 0; i < stand_ins_.err->size(); ++i) {
      const auto line = stand_ins_.err->at(i);
      const auto at = line.find(" sent_us=");
      if (line.find("recognition: message ") != std::string::npos && at != std::string::npos) {
        sent.push_back(std::stod(line.substr(at + 9)));
      }
    }
    return sent;
  }

  // For each moment (milliseconds since the epoch) the time since the last
  // message the stand-in sent before it, in milliseconds. The page's clock
  // reads whole milliseconds, rounded down: a moment within its last
  // millisecond of a message belongs to that message.
  static std::vector<double> since_sent(const std::vector<double>& sent,
                                        const std::vector<double>& seen_ms) {
    std::vector<double> latency;
    for (double ms : seen_ms) {
      const double us = ms * 1000.0;
      auto after = std::upper_bound(sent.begin(), sent.end(), us + 1000.0);
      if (after == sent.begin()) continue;
      latency.push_back(std::max(0.0, us - *std::prev(after)) / 1000.0);
    }
    return latency;
  }

  static std::string median_and_p99(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    const auto pick = [&](double q) {
      return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << "median " << pick(0.5) << " ms, 99th percentile " << pick(0.99)
        << " ms over " << v.size() << " samples";
    return out.str();
  }

  // Runs `body` in the page of `label`; its value as JSON, empty when it
  // failed or no answer came.
  std::string script(const std::string& label, const std::string& body) {
    const std::string prefix = "[sorvanel:e2e-hook] script " + label + " ";
    const auto before = app_.err->size();
    hook("script " + label + " " + body);
    const auto at = app_.err->find_any({prefix, "[sorvanel:e2e-hook] script failed"}, before, 10s);
    if (!at || !app_.err->at(*at).starts_with(prefix)) return {};
    return app_.err->at(*at).substr(prefix.size());
  }

  // Runs `body` in the page of `label` until it answers `expected` (JSON),
  // at most ~10 s.
  bool script_until(const std::string& label, const std::string& body,
                    const std::string& expected) {
    for (int i = 0; i < 100; ++i) {
      if (script(label, body) == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Types `keys` (xdotool's form, "ctrl+shift+a") on the private screen's
  // keyboard; xdotool's status.
  static int type_keys(const std::string& keys) {
    return std::system(("xdotool key " + keys).c_str());
  }

  // The share of bright pixels in a screenshot (ImageMagick).
  double bright_share(const std::string& name) {
    const auto file = logs_ / (name + ".png");
    const auto out = scratch_ / "bright";
    const std::string command = "convert '" + file.string() +
                                "' -colorspace Gray -threshold 60% -format '%[fx:mean]' info: >'" +
                                out.string() + "'";
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in(out);
    double share = -1;
    in >> share;
    return share;
  }

  // Another application playing a voice-like sound on the default output
  // (2 s of 880 Hz, 1 s of silence, in turn), as a call or a video would.
  void play_other_application() {
    const std::string generator =
        "perl -e 'my $r = 48000; my $pi = 4 * atan2(1, 1); my $b = \"\"; "
        "for my $n (0 .. 3 * $r - 1) { my $v = $n < 2 * $r ? 0.5 * sin(2 * $pi * 880 * $n / $r) "
        ": 0; $b .= pack(\"s<\", int($v * 32767)); } $| = 1; while (1) { print $b or exit 0; }'";
    other_application_ =
        spawn({"/bin/bash", "-c",
               "exec pacat --playback --raw --format=s16le --rate=48000 --channels=1 "
               "--property=application.name=Other --property=application.id=org.example.Other "
               "< <(" +
                   generator + ")"},
              {}, logs_, "other-application", false);
    for (int i = 0; i < 100; ++i) {
      if (sound_server_says("application.id = \"org.example.Other\"")) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the other application's stream never appeared";
  }

  // Whether the sound server's description of its playing streams holds
  // `text`.
  bool sound_server_says(const std::string& text) {
    const auto out = scratch_ / "sink-inputs";
    if (std::system(("pactl list sink-inputs >'" + out.string() + "'").c_str()) != 0) return false;
    std::ifstream in(out);
    std::stringstream listing;
    listing << in.rdbuf();
    return listing.str().find(text) != std::string::npos;
  }

  // The application with its own controls page, signed in by the stand-in's
  // approval of the pairing the page begins.
  void start_app_with_controls_page() {
    start_app({"SORVANEL_E2E_CONTROLS_PAGE=controls.html"}, "application", false);
    ASSERT_TRUE(app_.err->find("[sorvanel:frontend] window=controls controls mounted", 0, 30s));
    expect_stand_ins_in_order({"/device-auth/exchange 200"}, 60s);
    // The settings part listens to its input buttons once it has listed
    // the applications.
    ASSERT_TRUE(script_until("controls",
                             "return document.querySelectorAll('.settings-app-option').length > 0;",
                             "true"));
  }

  // Clicks the control `id` of the controls page once it is enabled.
  void click(const std::string& id) {
    const std::string element = "document.getElementById(" + json(id).dump() + ")";
    ASSERT_TRUE(script_until("controls", "return !" + element + ".disabled;", "true"))
        << id << " stayed disabled";
    ASSERT_EQ(script("controls", element + ".click(); return true;"), "true") << id;
  }

  // The strip's name of the input, once it says `name`.
  bool strip_names(const std::string& name) {
    return script_until("controls",
                        "return document.getElementById('audio-source-text').textContent;",
                        json(name).dump());
  }

  // The recognition configurations the stand-in received, in order.
  std::vector<std::string> configured_rates() {
    std::vector<std::string> rates;
    const std::string prefix = "recognition: configuration sample_rate=";
    for (std::size_t i = 0; i < stand_ins_.err->size(); ++i) {
      const auto line = stand_ins_.err->at(i);
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      const auto rate = line.substr(at + prefix.size());
      rates.push_back(rate.substr(0, rate.find(' ')));
    }
    return rates;
  }

  // Waits until the stand-in configured `count` connections, the last of
  // which then received audio and answered it.
  void expect_heard_on_connection(std::size_t count) {
    std::size_t from = 0;
    for (std::size_t n = 0; n < count; ++n) {
      const auto at = stand_ins_.err->find("recognition: configuration sample_rate=", from, 40s);
      ASSERT_TRUE(at) << "only " << n << " connections";
      from = *at + 1;
    }
    ASSERT_TRUE(stand_ins_.err->find("recognition: audio", from, 30s)) << "no audio";
    ASSERT_TRUE(stand_ins_.err->find("recognition: message ", from, 30s)) << "no answer";
  }

  fs::path logs_;
  fs::path scratch_;
  json ready_;
  Child stand_ins_;
  Child app_;
  Child other_application_;
  int calls_ = 0;
};

TEST_F(Scenario, HappyPath) {
  start_stand_ins();
  start_app();
  screenshot("start-up");
  // The overlay cannot log: its DOM changes are stamped in the page and read
  // at the end, for the latency figures. The stamps go with the page, so
  // they are set up once it has loaded.
  ASSERT_TRUE(script_until("overlay", "return document.readyState;", "\"complete\""));
  ASSERT_TRUE(script_until("overlay",
                           "window.e2eStamps = []; new MutationObserver(() => "
                           "window.e2eStamps.push(performance.timeOrigin + performance.now()))"
                           ".observe(document.body, {subtree: true, childList: true, "
                           "characterData: true}); return true;",
                           "true"));
  sign_in();
  const auto started = start_session();
  ASSERT_NE(started.find("\"phase\":\"running\""), std::string::npos) << started;
  // The key request, the configuration at the microphone's rate, then audio.
  expect_stand_ins_in_order({"POST /api/v1/soniox/temp-key 200",
                             "recognition: configuration sample_rate=", "recognition: audio"});
  const auto configured = stand_ins_.err->find("recognition: configuration sample_rate=");
  ASSERT_TRUE(configured);
  EXPECT_EQ(stand_ins_.err->at(*configured).find("sample_rate=0 "), std::string::npos);
  const auto connected = page("event stt://connection \"connected\"");
  ASSERT_TRUE(connected) << "never connected";
  ASSERT_TRUE(page("event stt://result ", *connected, 30s)) << "no result";
  // A final translated line has reached the overlay: its text is in the
  // overlay page, and drawn on the screen.
  ASSERT_TRUE(page("event stt://result {\"dataType\":\"translate\"", 0, 30s));
  const auto shown = script("overlay", "return document.body.innerText;");
  // The overlay's first layout shows the translation alone.
  EXPECT_NE(shown.find("안녕하세요"), std::string::npos) << shown;
  screenshot("subtitles");
  EXPECT_GT(bright_share("subtitles"), bright_share("start-up") + 0.0005)
      << "no subtitle drawn on the screen";
  // Activation, then one heartbeat (every 15 s).
  expect_stand_ins_in_order(
      {"/usage/leases/lease-1/activate 200", "/usage/leases/lease-1/heartbeat 200"}, 30s);
  // Subtitle latency as a person sees it, over at least 100 results: from
  // the stand-in's message to the overlay's DOM, beside the same to the
  // native event reaching a page. A figure, not a check.
  std::size_t results = 0;
  for (std::size_t from = 0; results < 100; ++results) {
    const auto at = page("stamp stt://result ", from, 20s);
    ASSERT_TRUE(at) << "only " << results << " results";
    from = *at + 1;
  }
  std::vector<double> event_ms;
  for (std::size_t i = 0; i < app_.err->size(); ++i) {
    const auto line = app_.err->at(i);
    const std::string stamp = "[sorvanel:e2e] stamp stt://result ";
    if (line.starts_with(stamp)) event_ms.push_back(std::stod(line.substr(stamp.size())));
  }
  const auto dom = json::parse(script("overlay", "return window.e2eStamps;"), nullptr, false);
  ASSERT_TRUE(dom.is_array()) << dom;
  const auto dom_ms = dom.get<std::vector<double>>();
  const auto sent = messages_sent();
  const std::string figures =
      "stand-in message to overlay DOM: " + median_and_p99(since_sent(sent, dom_ms)) +
      "\nstand-in message to the native event in a page: " +
      median_and_p99(since_sent(sent, event_ms)) + "\n";
  std::ofstream(logs_ / "latency.txt") << figures;
  std::cout << figures;

  const auto stopped = invoke("stop_session");
  ASSERT_NE(stopped.find("\"phase\":\"idle\""), std::string::npos) << stopped;
  ASSERT_TRUE(page("event session://state {\"phase\":\"idle\""));
  EXPECT_EQ(stand_ins_.err->count("/usage/leases/lease-1/stop 200"), 1u);
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, SpeechPlaysIntoTheNullSink) {
  start_stand_ins();
  start_app();
  run_session(true);
  // The speech stand-in took the lease's speech proof (it refuses any other
  // with 401), and the audio page played what came back.
  expect_stand_ins_in_order({"GET /ws/tts 101"}, 40s);
  ASSERT_TRUE(page("event tts://state {\"enabled\":true,\"isPlaying\":true", 0, 40s));
  ASSERT_TRUE(page("event tts://state {\"enabled\":true,\"isPlaying\":false", 0, 40s));
  EXPECT_EQ(app_.err->count("[sorvanel:e2e] event app://error"), 0u);
  EXPECT_EQ(stand_ins_.err->count("GET /ws/tts 401"), 0u);
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, BrokenSpeechSwitchesSpeechOff) {
  start_stand_ins({{"speech", "broken"}});
  start_app();
  run_session(true);
  // Two lines, seconds apart, each failing. The first fails in the audio
  // page, which is then reloaded. The second fails in the reloaded page once
  // it has registered again, or, when it comes while the page reloads, on
  // the old page's channel: refused once the old page is gone, or sent into
  // it as it goes and never acknowledged. Each is reported, and the second
  // switches speech off.
  const auto first = page("event app://error {\"code\":\"tts_playback_failed\"", 0, 40s);
  ASSERT_TRUE(first) << "no playback failure";
  const auto second =
      app_.err->find_any({"[sorvanel:e2e] event app://error {\"code\":\"tts_playback_failed\"",
                          "[sorvanel:e2e] event app://error {\"code\":\"tts_player_send_failed\"",
                          "[sorvanel:e2e] event app://error {\"code\":\"tts_playback_timeout\""},
                         *first + 1, 40s);
  ASSERT_TRUE(second) << "no second playback failure";
  std::cout << "second failure: " << app_.err->at(*second) << "\n";
  ASSERT_TRUE(page("event tts://state {\"enabled\":false", *second, 20s)) << "speech stayed on";
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, BlankBackendAddressRefusesTheStart) {
  start_stand_ins();
  start_app();
  sign_in();
  ASSERT_TRUE(exited_with(end_app(SIGTERM), 0));
  // The device credential stays in the keyring; the backend address is blank.
  start_app({"RTT_SERVER_URL="}, "application-blank-backend");
  const auto refused = start_session();
  EXPECT_NE(refused.find("[sorvanel:e2e] error "), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"code\":\"invalid_configuration\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("Edge usage is unavailable"), std::string::npos) << refused;
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, RecognitionDropEndsTheSession) {
  start_stand_ins({{"recognition_drop_after", 3}});
  start_app();
  run_session();
  const auto failed = page("event stt://connection \"failed\"", 0, 30s);
  ASSERT_TRUE(failed);
  const auto error = page("event app://error {\"code\":\"single_use_key_disconnected\"", *failed);
  ASSERT_TRUE(error);
  const auto marked = page("event session://state {\"phase\":\"error\"", 0);
  ASSERT_TRUE(marked);
  ASSERT_TRUE(page("event session://state {\"phase\":\"idle\"", *marked));
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, ExhaustedHeartbeatStopsTheSession) {
  start_stand_ins(
      {{"usage",
        {{{"op", "heartbeat"},
          {"status", 402},
          {"body",
           {{"error",
             {{"code", "usage_exhausted"}, {"message", "Available usage is exhausted"}}}}}}}}});
  start_app();
  run_session();
  const auto exhausted = page("event usage://exhausted ", 0, 40s);
  ASSERT_TRUE(exhausted) << "no exhaustion";
  ASSERT_TRUE(page("event session://state {\"phase\":\"idle\"", *exhausted, 20s));
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

// A pipe source that goes while another source remains is replaced by
// PulseAudio (the recording moves to the null output's monitor), so the
// stream would run on; with no source left the stream ends.
TEST_F(Scenario, VanishingCaptureSourceEndsTheSession) {
  start_stand_ins();
  start_app();
  run_session();
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source && "
                        "pactl unload-module module-null-sink"),
            0);
  const auto lost = page("event app://error {\"code\":\"microphone_capture_failed\"", 0, 30s);
  ASSERT_TRUE(lost) << "the loss went unnoticed";
  const auto marked = page("event session://state {\"phase\":\"error\"", 0);
  ASSERT_TRUE(marked);
  ASSERT_TRUE(page("event session://state {\"phase\":\"idle\"", *marked));
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

// The tray's entry, and the shortcut typed on the keyboard: the keys go
// through the X server to the application's grab.
TEST_F(Scenario, TrayAndShortcutToggleClickThrough) {
  start_stand_ins();
  start_app();
  hook("tray toggle_click_through");
  const auto off = page("event overlay://state {\"clickThrough\":false");
  ASSERT_TRUE(off);
  ASSERT_EQ(type_keys("ctrl+shift+t"), 0);
  const auto on = page("event overlay://state {\"clickThrough\":true", *off);
  ASSERT_TRUE(on) << "the shortcut's press never arrived";
  hook("tray toggle_click_through");
  ASSERT_TRUE(page("event overlay://state {\"clickThrough\":false", *on));
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

// The application's own controls page: Ctrl+Shift+A typed on the keyboard
// expands the bar over the work area with the settings dialog open.
TEST_F(Scenario, SettingsShortcutExpandsTheBar) {
  start_stand_ins();
  start_app({"SORVANEL_E2E_CONTROLS_PAGE=controls.html"}, "application", false);
  // The page listens for the settings event once it says it has mounted.
  ASSERT_TRUE(app_.err->find("[sorvanel:frontend] window=controls controls mounted", 0, 30s));
  screenshot("start-up-controls");
  ASSERT_EQ(type_keys("ctrl+shift+a"), 0);
  // The window moves and the dialog opens after the press, on the main loop
  // and in the page: both are read until they hold.
  EXPECT_TRUE(script_until("controls",
                           "return [window.screenX, window.screenY, window.outerWidth, "
                           "window.outerHeight];",
                           "[0,0,1440,888]"));
  EXPECT_TRUE(script_until(
      "controls",
      "return document.getElementById('settings-overlay').classList.contains('visible');", "true"));
  // The page lays itself out at the window's new size a moment after the
  // window has it; pictured before, the dialog is as high as its border.
  EXPECT_TRUE(script_until("controls",
                           "return [window.innerWidth, window.innerHeight, "
                           "document.getElementById('settings-modal').offsetHeight > 400];",
                           "[1440,888,true]"));
  screenshot("settings-expanded");
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

TEST_F(Scenario, SigtermDuringASessionStopsTheLease) {
  start_stand_ins();
  start_app();
  run_session();
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
  EXPECT_TRUE(stand_ins_.err->find("/usage/leases/lease-1/stop 200", 0, 5s));
}

// Closing the terminal: SIGHUP is a request to end like SIGTERM.
TEST_F(Scenario, SighupDuringASessionStopsTheLease) {
  start_stand_ins();
  start_app();
  run_session();
  EXPECT_TRUE(exited_with(end_app(SIGHUP), 0));
  EXPECT_TRUE(stand_ins_.err->find("/usage/leases/lease-1/stop 200", 0, 5s));
}

// The microphone's stop never returns, so the session's stop gives up at its
// limit; the lease's stop then set in motion must reach the usage service
// before the process is gone. The stand-in holds the stop a second before it
// answers and logs it: an application that ended on sending it would be gone
// a second before that line.
TEST_F(Scenario, QuitWithAHungDeviceStopsTheLease) {
  start_stand_ins({{"usage", {{{"op", "stop"}, {"delay_ms", 1000}}}}});
  start_app({"SORVANEL_E2E_HOLD_CAPTURE_STOP=1"});
  run_session();
  const auto asked = std::chrono::steady_clock::now();
  hook("tray quit");
  const auto status = app_.process.wait_for(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
  // Already written when the process ended; the guard only covers the
  // reading of the pipe.
  EXPECT_TRUE(stand_ins_.err->find("/usage/leases/lease-1/stop 200", 0, 500ms))
      << "the lease's stop was not answered before the process ended";
  EXPECT_LT(took, 10s);
}

TEST_F(Scenario, SigtermWithAStalledStopExitsAfterTheLimit) {
  start_stand_ins({{"usage", {{{"op", "stop"}, {"stall", true}}}}});
  start_app();
  run_session();
  const auto asked = std::chrono::steady_clock::now();
  const auto status = end_app(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(exited_with(status, 0));
  // The session's stop gives up at 3 s; the exit then waits for the lease's
  // stop until its own limit, 5 s after the request.
  EXPECT_GE(took, 4500ms) << "the exit did not wait for the lease's stop";
  EXPECT_LT(took, 10s);
}

TEST_F(Scenario, SecondSigtermExitsAtOnce) {
  start_stand_ins({{"usage", {{{"op", "stop"}, {"stall", true}}}}});
  start_app();
  run_session();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_.process.signal(SIGTERM));
  std::this_thread::sleep_for(300ms);
  const auto status = end_app(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(exited_with(status, 143)) << (status ? *status : -1);
  EXPECT_LT(took, 2500ms) << "the second request waited for the stop";
}

// A microphone is present (the tone), another application plays, and the
// user chose System Audio before Start: the session captions that
// application alone, at 16000 Hz, with speech on.
TEST_F(Scenario, SystemAudioCaptionsAnotherApplication) {
  start_stand_ins();
  play_other_application();
  start_app_with_controls_page();
  click("settings-btn-system");
  ASSERT_TRUE(strip_names("System audio"));
  ASSERT_EQ(script("controls",
                   "document.getElementById('settings-tts-enabled').checked = true; "
                   "document.getElementById('btn-settings-save').click(); return true;"),
            "true");
  click("stt-toggle");
  expect_heard_on_connection(1);
  EXPECT_EQ(configured_rates(), std::vector<std::string>{"16000"});
  EXPECT_EQ(script("controls",
                   "return (await window.pageBridge.invokeCommand('get_session_state'))"
                   ".activeInputs;"),
            "[\"system\"]");
  EXPECT_TRUE(strip_names("System audio"));
  EXPECT_TRUE(
      script_until("overlay", "return document.body.innerText.includes('안녕하세요');", "true"))
      << "no subtitle";
  // The spoken translations play from the audio page's web process, which
  // carries the mark that keeps them out of every capture.
  expect_stand_ins_in_order({"GET /ws/tts 101"}, 40s);
  bool marked = false;
  for (int i = 0; i < 200 && !marked; ++i) {
    marked = sound_server_says("sorvanel.own-audio = \"1\"");
    if (!marked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(marked) << "no spoken line played from a marked stream";

  click("stt-toggle");
  expect_stand_ins_in_order({"/usage/leases/lease-1/stop 200"});
  EXPECT_EQ(stand_ins_.err->count("/usage/leases/lease-1/stop 200"), 1u);
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

// System Audio switched on during a microphone session and off again: the
// page restarts the session each time on the new input; the choice then
// lasts through a Stop and the next Start.
TEST_F(Scenario, SystemAudioSwitchedDuringASession) {
  start_stand_ins();
  play_other_application();
  start_app_with_controls_page();
  click("stt-toggle");
  expect_heard_on_connection(1);
  ASSERT_TRUE(strip_names("Mic"));

  click("settings-btn-system");
  expect_stand_ins_in_order({"/usage/leases/lease-1/stop 200"});
  expect_heard_on_connection(2);
  EXPECT_TRUE(strip_names("System audio"));

  click("settings-btn-system");
  expect_stand_ins_in_order({"/usage/leases/lease-2/stop 200"});
  expect_heard_on_connection(3);
  EXPECT_TRUE(strip_names("Mic"));

  click("settings-btn-system");
  expect_stand_ins_in_order({"/usage/leases/lease-3/stop 200"});
  expect_heard_on_connection(4);
  click("stt-toggle");
  expect_stand_ins_in_order({"/usage/leases/lease-4/stop 200"});
  click("stt-toggle");
  expect_heard_on_connection(5);
  EXPECT_TRUE(strip_names("System audio"));

  const auto rates = configured_rates();
  ASSERT_EQ(rates.size(), 5u);
  EXPECT_NE(rates[0], "16000");
  EXPECT_EQ(rates[1], "16000");
  EXPECT_EQ(rates[2], rates[0]);
  EXPECT_EQ(rates[3], "16000");
  EXPECT_EQ(rates[4], "16000");
  for (int lease = 1; lease <= 4; ++lease) {
    EXPECT_EQ(stand_ins_.err->count("/usage/leases/lease-" + std::to_string(lease) + "/stop 200"),
              1u)
        << lease;
  }
  EXPECT_EQ(app_.err->count("sample_rate_change_requires_new_key"), 0u);
  EXPECT_TRUE(exited_with(end_app(SIGTERM), 0));
}

}  // namespace
