#include "stt/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>

#include "runtime/timeout.hpp"
#include "stt/event_log.hpp"
#include "stt/fake_transport.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::FakeTransportFactory;

lease::TempKey key(std::string text = "temp-key") {
  auto k = lease::TempKey::validated(std::move(text), util::UtcTime::now() + std::chrono::hours(1));
  if (!k) throw std::runtime_error("test key refused");
  return std::move(*k);
}

AppConfig keyed_config() {
  AppConfig c;
  c.rtt_server_url = "https://backend.example";
  c.rtt_server_url_missing = false;
  c.rtt_server_url_valid = true;
  return c;
}

AppConfig mock_config() {
  AppConfig c;
  c.rtt_server_url_missing = true;
  return c;
}

std::string describe(const SttEvent& e) {
  struct V {
    std::string operator()(SttConnectionState s) const {
      switch (s) {
        case SttConnectionState::kDisconnected:
          return "connection:disconnected";
        case SttConnectionState::kConnecting:
          return "connection:connecting";
        case SttConnectionState::kConnected:
          return "connection:connected";
        case SttConnectionState::kReconnecting:
          return "connection:reconnecting";
        case SttConnectionState::kFailed:
          return "connection:failed";
        case SttConnectionState::kMock:
          return "connection:mock";
      }
      return "connection:?";
    }
    std::string operator()(const SttResult& r) const {
      std::string text =
          r.words.empty()
              ? (r.trans.empty() || r.trans[0].texts.empty() ? std::string() : r.trans[0].texts[0])
              : r.words[0].text;
      bool final = r.end_of_segment;
      for (const auto& w : r.words) final = final || w.is_final;
      for (const auto& t : r.trans) final = final || t.is_final;
      return std::string("result:") + (final ? "final:" : "interim:") + text;
    }
    std::string operator()(const SubtitleUpdate& u) const {
      return "subtitle:" + u.original_text + "|" + u.translated_text;
    }
    std::string operator()(const AppError& e) const { return "error:" + e.code; }
  };
  return std::visit(V{}, e);
}

// The shared log, with the events named for comparison.
class EventLog : public testing::EventLog {
 public:
  using testing::EventLog::EventLog;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(describe(e));
    return out;
  }
  // Waits until at least n events arrived; returns the names.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    (void)wait([&](const std::vector<SttEvent>& all) { return all.size() >= n; }, limit);
    return names();
  }
};

using util::testing::eventually;

class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(AppConfig config = keyed_config()) : config_(std::move(config)) {}

  SttManagerOptions options() {
    SttManagerOptions o;
    // Generous enough for sanitizer builds on a loaded machine; the tests that
    // need a limit to pass hold the fake, so only their duration depends on it.
    o.connect_timeout = 2s;
    o.close_timeout = 1s;
    o.cancel_grace = 1s;
    o.mock_interval = 30ms;
    return o;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void start_and_connect(std::uint32_t rate = 16000) {
    ASSERT_TRUE(run(manager_.start_with_key(key(), SessionSettings{})));
    ASSERT_TRUE(run(manager_.set_declared_sample_rate(rate)));
    ASSERT_EQ(manager_.connection_state(), SttConnectionState::kConnected);
  }

  void TearDown() override {
    // Let held fakes finish so no task outlives the test's objects.
    factory_->gate.open();
    for (auto& t : factory_->transports()) {
      t->close_gate.open();
      t->end();
    }
  }

  rt::Runtime runtime_{rt::RuntimeOptions{4, 4}};
  AppConfig config_;
  std::shared_ptr<FakeTransportFactory> factory_ = std::make_shared<FakeTransportFactory>();
  SttManager manager_{config_, runtime_.executor(), factory_, options()};
  EventLog log_{runtime_, manager_};
};

TEST_F(ManagerTest, KeyedStartWaitsForTheSampleRateBeforeConnecting) {
  SessionSettings settings{"ko", "en", 2000, true};
  ASSERT_TRUE(run(manager_.start_with_key(key("k-1"), settings)));
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kConnecting);
  EXPECT_TRUE(factory_->calls().empty());

  ASSERT_TRUE(run(manager_.set_declared_sample_rate(44100)));
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kConnected);
  ASSERT_EQ(factory_->calls().size(), 1u);
  EXPECT_EQ(factory_->calls()[0].key, "k-1");
  EXPECT_EQ(factory_->calls()[0].settings, settings);
  EXPECT_EQ(factory_->calls()[0].sample_rate, 44100u);
  EXPECT_EQ(log_.wait_for(2),
            (std::vector<std::string>{"connection:connecting", "connection:connected"}));

  // The same rate again changes nothing; the key was used once.
  ASSERT_TRUE(run(manager_.set_declared_sample_rate(44100)));
  EXPECT_EQ(factory_->calls().size(), 1u);
}

TEST_F(ManagerTest, DeclarationsWithoutAKeyOnlyRecordTheRate) {
  const auto zero = run(manager_.set_declared_sample_rate(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, "invalid_sample_rate");
  EXPECT_EQ(zero.error().message, "The audio sample rate is invalid");
  EXPECT_EQ(zero.error().suggested_action, "Restart the session");
  EXPECT_FALSE(zero.error().recoverable);

  EXPECT_TRUE(run(manager_.set_declared_sample_rate(16000)));
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kDisconnected);
  EXPECT_TRUE(factory_->calls().empty());
}

TEST_F(ManagerTest, SameRateDeclarationsShareOneAttemptAndAnotherRateIsRefused) {
  factory_->hold = true;
  ASSERT_TRUE(run(manager_.start_with_key(key(), SessionSettings{})));
  auto first = rt::spawn(runtime_.executor(), manager_.set_declared_sample_rate(48000));
  auto second = rt::spawn(runtime_.executor(), manager_.set_declared_sample_rate(48000));
  ASSERT_TRUE(eventually([&] { return factory_->started() == 1; }));

  const auto other = run(manager_.set_declared_sample_rate(16000));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "sample_rate_change_requires_new_key");
  EXPECT_EQ(other.error().message,
            "The sample rate changed while the single-use key was connecting");

  factory_->gate.open();
  auto a = run(first.join());
  auto b = run(second.join());
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(factory_->calls().size(), 1u);
  EXPECT_EQ(factory_->calls()[0].sample_rate, 48000u);
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kConnected);
}

TEST_F(ManagerTest, ConnectFailuresArePublishedAndReturned) {
  struct Case {
    std::string name;
    std::function<void(FakeTransportFactory&)> script;
    std::string code;
  };
  const Case cases[] = {
      {"transport error",
       [](FakeTransportFactory& f) {
         f.fail_with = AppError{.code = "stt_connect_failed",
                                .source = "stt",
                                .message = "refused",
                                .recoverable = true,
                                .suggested_action = "Reconnect the STT session"};
       },
       "stt_connect_failed"},
      {"no handshake within the limit", [](FakeTransportFactory& f) { f.hold = true; },
       "stt_connect_timeout"},
      {"no handshake and cancellation ignored",
       [](FakeTransportFactory& f) {
         f.hold = true;
         f.ignore_cancel = true;
       },
       "stt_connect_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = std::make_shared<FakeTransportFactory>();
    c.script(*factory);
    SttManager manager(keyed_config(), runtime_.executor(), factory, options());
    EventLog log(runtime_, manager);
    ASSERT_TRUE(run(manager.start_with_key(key(), SessionSettings{})));
    const auto declared = run(manager.set_declared_sample_rate(16000));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().code, c.code);
    EXPECT_EQ(log.wait_for(3), (std::vector<std::string>{"connection:connecting",
                                                         "connection:failed", "error:" + c.code}));
    EXPECT_EQ(manager.connection_state(), SttConnectionState::kFailed);
    factory->gate.open();
  }
}

TEST_F(ManagerTest, StopDuringConnectCancelsItWithoutPublishingAFailure) {
  factory_->hold = true;
  ASSERT_TRUE(run(manager_.start_with_key(key(), SessionSettings{})));
  auto declared = rt::spawn(runtime_.executor(), manager_.set_declared_sample_rate(16000));
  ASSERT_TRUE(eventually([&] { return factory_->started() == 1; }));

  ASSERT_TRUE(run(manager_.stop()));
  auto outcome = run(declared.join());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, "operation_cancelled");
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kDisconnected);
  EXPECT_TRUE(eventually([&] { return factory_->finished() == 1; }));  // the connect was released
  EXPECT_EQ(log_.wait_for(2),
            (std::vector<std::string>{"connection:connecting", "connection:disconnected"}));
}

TEST_F(ManagerTest, AnotherRateAfterConnectingEndsTheConnection) {
  start_and_connect(48000);
  auto transport = factory_->last();
  const auto changed = run(manager_.set_declared_sample_rate(16000));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "sample_rate_change_requires_new_key");
  EXPECT_EQ(changed.error().message,
            "The sample rate changed after the single-use key was consumed");
  EXPECT_EQ(transport->sent(), std::vector<std::string>{"close"});
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kFailed);
  // Failed is published, no error event, and the old reader's end is stale.
  EXPECT_EQ(log_.wait_for(3),
            (std::vector<std::string>{"connection:connecting", "connection:connected",
                                      "connection:failed"}));
  // The new rate is recorded: declaring it again succeeds at once.
  EXPECT_TRUE(run(manager_.set_declared_sample_rate(16000)));
  EXPECT_EQ(factory_->calls().size(), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_.names().size(), 3u);
}

TEST_F(ManagerTest, StopWhoseCloseOverrunsReportsTheTimeoutAndStaysDisconnected) {
  start_and_connect();
  factory_->last()->hold_close = true;
  const auto stopped = run(manager_.stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "stt_close_timeout");
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kDisconnected);
  EXPECT_EQ(log_.wait_for(4),
            (std::vector<std::string>{"connection:connecting", "connection:connected",
                                      "connection:disconnected", "error:stt_close_timeout"}));
}

TEST_F(ManagerTest, KeyedStartWhileConnectedClosesTheOldConnectionSilently) {
  start_and_connect();
  auto old = factory_->last();
  ASSERT_TRUE(run(manager_.start_with_key(key("second"), SessionSettings{})));
  EXPECT_EQ(old->sent(), std::vector<std::string>{"close"});
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kConnecting);
  ASSERT_EQ(log_.wait_for(3).size(), 3u);
  old->deliver(ServerClosed{});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_.names(), (std::vector<std::string>{"connection:connecting", "connection:connected",
                                                    "connection:connecting"}));
}

TEST_F(ManagerTest, KeyedStartThatCannotCloseThePreviousConnectionFails) {
  start_and_connect();
  factory_->last()->hold_close = true;
  const auto started = run(manager_.start_with_key(key("second"), SessionSettings{}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "stt_close_timeout");
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kFailed);
  // The new key is gone: a declaration connects nothing.
  EXPECT_TRUE(run(manager_.set_declared_sample_rate(16000)));
  EXPECT_EQ(factory_->calls().size(), 1u);
}

TEST_F(ManagerTest, StopWaitsForARunningStart) {
  start_and_connect();
  factory_->last()->hold_close = true;
  factory_->last()->ignore_cancel_in_close = true;
  auto start = rt::spawn(runtime_.executor(), manager_.start_with_key(key("b"), SessionSettings{}));
  ASSERT_TRUE(eventually([&] { return factory_->last()->sent().size() == 1; }));
  auto stop = rt::spawn(runtime_.executor(), manager_.stop());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop.is_finished());
  run(start.join());
  ASSERT_TRUE(run(stop.join()));
  const auto names = log_.wait_for(5);
  EXPECT_EQ(names.back(), "connection:disconnected");
}

TEST_F(ManagerTest, TheEndOfTheConnectionFailsTheSession) {
  struct Case {
    std::string name;
    TransportEntry entry;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"service closed",
       ServerClosed{},
       {"connection:failed", "error:single_use_key_disconnected"}},
      {"parse error",
       AppError{.code = "soniox_invalid_message",
                .source = "stt",
                .message = "bad",
                .recoverable = true,
                .suggested_action = "Reconnect the STT session"},
       {"error:soniox_invalid_message", "connection:failed", "error:single_use_key_disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = std::make_shared<FakeTransportFactory>();
    SttManager manager(keyed_config(), runtime_.executor(), factory, options());
    EventLog log(runtime_, manager);
    ASSERT_TRUE(run(manager.start_with_key(key(), SessionSettings{})));
    ASSERT_TRUE(run(manager.set_declared_sample_rate(16000)));
    factory->last()->deliver(c.entry);
    auto names = log.wait_for(2 + c.tail.size());
    ASSERT_EQ(names.size(), 2 + c.tail.size());
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), c.tail);
    EXPECT_EQ(manager.connection_state(), SttConnectionState::kFailed);
    factory->last()->end();
  }
}

TEST_F(ManagerTest, AfterAStopTheOldConnectionEndsSilently) {
  start_and_connect();
  auto transport = factory_->last();
  ASSERT_TRUE(run(manager_.stop()));
  ASSERT_TRUE(eventually([&] { return log_.names().back() == "connection:disconnected"; }));
  transport->deliver(ServerClosed{});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_.names().back(), "connection:disconnected");
}

TEST_F(ManagerTest, AbandonedLifecycleTaskStillRunsToItsEnd) {
  start_and_connect();
  factory_->last()->hold_close = true;  // the stop holds the operation lock for its close limit
  auto stop = rt::spawn(runtime_.executor(), SttManager::stop_owned(manager_));
  ASSERT_TRUE(eventually([&] { return factory_->last()->sent().size() == 1; }));
  auto handle = rt::spawn(runtime_.executor(),
                          SttManager::start_with_key_owned(manager_, key(), SessionSettings{}));
  // The caller gives up at once; the start still runs once the stop is done.
  auto gave_up = run(rt::with_timeout(0ms, await_lifecycle_worker(handle)));
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(
      eventually([&] { return manager_.connection_state() == SttConnectionState::kConnecting; }));
  EXPECT_FALSE(run(await_lifecycle_worker(stop)));  // its close timed out

  auto aborted = rt::spawn(runtime_.executor(), [this]() -> rt::Task<LifecycleResult> {
    co_await factory_->gate.wait();
    co_return LifecycleResult{};
  });
  aborted.abort();
  const auto result = run(await_lifecycle_worker(aborted));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "stt_lifecycle_failed");
  EXPECT_EQ(result.error().message, "The STT lifecycle operation failed");
}

SonioxToken token(std::string text, bool is_final = false, std::optional<std::string> lang = {}) {
  SonioxToken t;
  t.text = std::move(text);
  t.is_final = is_final;
  if (lang) {
    t.translation_status = "translation";
    t.language = std::move(lang);
  }
  return t;
}

TEST_F(ManagerTest, MessagesBecomeSubtitlesAndResultsWithFinalizeBeforeTheEndpoint) {
  start_and_connect();
  auto transport = factory_->last();
  SonioxResult r;
  r.tokens = {token("Is it?"), token("Ist es?", false, "de")};
  r.endpoint = true;
  transport->deliver(r);
  const auto names = log_.wait_for(2 + 7);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{
                "subtitle:Is it?|",         // interim original, published at once
                "result:interim:Is it?",    // first interim passes the pacing
                "subtitle:Is it?|Ist es?",  // interim translation: held by the pacing
                "subtitle:Is it?|Ist es?",  // final original
                "result:final:Is it?",      // finals are never held, the held one dropped
                "subtitle:Is it?|Ist es?",  // final translation
                "result:final:Ist es?",
            }));
  EXPECT_EQ(transport->sent(), std::vector<std::string>{"finalize"});
}

// Each subtitle line as it last stood ("original|translation", then
// "final" or "interim"), in the order the lines began, and the texts offered
// for speech.
struct Lines {
  std::vector<std::string> lines;
  std::vector<std::string> spoken;
  bool operator==(const Lines&) const = default;
};

Lines lines_of(const std::vector<SttEvent>& events) {
  Lines out;
  std::vector<std::string> ids;
  for (const auto& e : events) {
    const auto* u = std::get_if<SubtitleUpdate>(&e);
    if (!u) continue;
    const std::string line =
        u->original_text + "|" + u->translated_text + (u->is_final ? "|final" : "|interim");
    const auto at = std::find(ids.begin(), ids.end(), u->id);
    if (at == ids.end()) {
      ids.push_back(u->id);
      out.lines.push_back(line);
    } else {
      out.lines[at - ids.begin()] = line;
    }
    if (u->tts) out.spoken.push_back(u->tts->text);
  }
  return out;
}

void PrintTo(const Lines& l, std::ostream* os) {
  *os << "lines {";
  for (const auto& s : l.lines) *os << " [" << s << "]";
  *os << " } spoken {";
  for (const auto& s : l.spoken) *os << " [" << s << "]";
  *os << " }";
}

// A reply of the service in its own words: "=" marks a final token, "~" a
// non-final one, "fr:" a French translation; "<end>" and "<fin>" stand as sent.
std::string reply(const std::vector<std::string>& tokens, std::uint64_t final_audio_ms) {
  util::json list = util::json::array();
  for (const std::string& spec : tokens) {
    util::json t;
    if (spec == "<end>" || spec == "<fin>") {
      t["text"] = spec;
      t["is_final"] = true;
      list.push_back(t);
      continue;
    }
    std::string text = spec.substr(1);
    t["is_final"] = spec[0] == '=';
    if (text.starts_with("fr:")) {
      text.erase(0, 3);
      t["translation_status"] = "translation";
      t["language"] = "fr";
    } else {
      t["translation_status"] = "original";
    }
    t["text"] = text;
    list.push_back(t);
  }
  util::json r;
  r["tokens"] = list;
  r["final_audio_proc_ms"] = final_audio_ms;
  return util::to_json_text(r);
}

TEST_F(ManagerTest, AReplyIsSplitAtItsControlTokensAndLateTranslationsJoinTheirLine) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    Lines expected;
  };
  const Case cases[] = {
      {"final words, an endpoint, the next utterance's first words",
       {reply({"=Hello", "= world.", "=fr:Bonjour le monde.", "<end>", "~How", "~fr:Comment"},
              900)},
       {{"Hello world.|Bonjour le monde.|final", "How|Comment|interim"}, {"Bonjour le monde."}}},
      {"the same around a completed finalization",
       {reply({"=Hello", "= world.", "=fr:Bonjour le monde.", "<fin>", "~How", "~fr:Comment"},
              900)},
       {{"Hello world.|Bonjour le monde.|final", "How|Comment|interim"}, {"Bonjour le monde."}}},
      {"two endpoints in one reply make two lines",
       {reply({"=One.", "=fr:Un.", "<end>", "=Two.", "=fr:Deux.", "<end>", "~Three"}, 900)},
       {{"One.|Un.|final", "Two.|Deux.|final", "Three||interim"}, {"Un.", "Deux."}}},
      {"the translation arrives with the next utterance's words",
       {reply({"=Hello", "= world.", "<end>", "~How"}, 900),
        reply({"=fr:Bonjour le monde.", "~How", "~ are"}, 900)},
       {{"Hello world.|Bonjour le monde.|final", "How are||interim"}, {"Bonjour le monde."}}},
      {"the rest of a translation arrives alone, at the watermark",
       {reply({"=Hello", "= all.", "=fr:Bonjour", "~fr: à", "<end>"}, 900),
        reply({"=fr: à tous."}, 900)},
       {{"Hello all.|Bonjour à tous.|final"}, {"Bonjour à", " tous."}}},
      {"an empty finalization between the endpoint and the late translation",
       {reply({"=Hi.", "<end>"}, 900), reply({"<fin>"}, 900), reply({"=fr:Salut."}, 900)},
       {{"Hi.|Salut.|final"}, {"Salut."}}},
      {"once the next utterance has final words, translations are its own",
       {reply({"=Hi.", "=fr:Salut.", "<end>"}, 900), reply({"=Yes.", "=fr:Oui.", "<end>"}, 1800)},
       {{"Hi.|Salut.|final", "Yes.|Oui.|final"}, {"Salut.", "Oui."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_and_connect();
    EventLog log{runtime_, manager_};
    auto transport = factory_->last();
    for (const std::string& text : c.replies) {
      auto parsed = parse_server_message(text);
      ASSERT_TRUE(parsed) << text;
      transport->deliver(std::move(*parsed));
    }
    (void)log.wait([&](const auto& events) { return lines_of(events) == c.expected; }, 5s);
    EXPECT_EQ(lines_of(log.events()), c.expected);
    ASSERT_TRUE(run(manager_.stop()));
  }
}

TEST_F(ManagerTest, AudioConsumerSendsOnlyWhileConnectedAtTheConnectionsRate) {
  audio::AudioRouter router(8);
  // Not connected yet: the chunk is dropped and the consumer ends with the router.
  router.push(AudioInputKind::kMicrophone, 16000, std::vector<std::uint8_t>(4, 1));
  router.close();
  run(manager_.run_audio_consumer(router));
  EXPECT_TRUE(factory_->transports().empty());

  router.reset();
  auto consumer = rt::spawn(runtime_.executor(), manager_.run_audio_consumer(router));
  start_and_connect(16000);
  auto transport = factory_->last();

  std::vector<util::log::Record> warnings;
  std::mutex warnings_mu;
  util::log::set_sink([&](const util::log::Record& r) {
    std::lock_guard lock(warnings_mu);
    warnings.push_back(r);
  });
  router.push(AudioInputKind::kMicrophone, 16000, std::vector<std::uint8_t>(6, 2));
  router.push(AudioInputKind::kSystem, 48000, std::vector<std::uint8_t>(8, 3));  // foreign rate
  router.push(AudioInputKind::kSystem, 48000, std::vector<std::uint8_t>(8, 3));
  router.push(AudioInputKind::kSystem, 16000, std::vector<std::uint8_t>(10, 4));
  router.close();
  ASSERT_TRUE(run(consumer.join()));
  util::log::set_sink({});

  EXPECT_EQ(transport->sent(), (std::vector<std::string>{"audio:6", "audio:10"}));
  EXPECT_EQ(transport->audio().at(0), std::vector<std::uint8_t>(6, 2));
  EXPECT_EQ(manager_.foreign_rate_drops(), 2u);
  std::lock_guard lock(warnings_mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, util::log::Level::warn);
}

TEST_F(ManagerTest, FailedSendsArePublishedAndTheConsumerGoesOn) {
  start_and_connect();
  auto transport = factory_->last();
  transport->refuse_commands = true;
  audio::AudioRouter router(8);
  router.push(AudioInputKind::kMicrophone, 16000, std::vector<std::uint8_t>(2, 0));
  router.push(AudioInputKind::kMicrophone, 16000, std::vector<std::uint8_t>(2, 0));
  router.close();
  run(manager_.run_audio_consumer(router));
  const auto names = log_.wait_for(4);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"error:stt_not_connected", "error:stt_not_connected"}));
}

// Pacing is driven by a manual clock: no test waits for real time.
class PacingTest : public ::testing::Test {
 protected:
  PacingTest() {
    SttManagerOptions o;
    o.clock = clock_;
    manager_.emplace(keyed_config(), runtime_.executor(), std::make_shared<FakeTransportFactory>(),
                     o);
    log_.emplace(runtime_, *manager_);
  }

  SttResult interim(std::string text) {
    SttResult r;
    r.data_type = "transcribe";
    r.time = 1;
    r.words = {SttWord{std::move(text), false}};
    return r;
  }

  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& n : log_->names()) {
      if (n.rfind("result:", 0) == 0) out.push_back(n);
    }
    return out;
  }

  rt::Runtime runtime_{rt::RuntimeOptions{2, 2}};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::optional<SttManager> manager_;
  std::optional<EventLog> log_;
};

TEST_F(PacingTest, InterimBurstIsCoalescedToTheNewestAfterTheInterval) {
  manager_->handle_output_result(interim("a"));
  for (const char* text : {"b", "c", "d", "e"}) {
    clock_->advance(std::chrono::milliseconds(text[0] == 'b' ? 0 : 50));
    manager_->handle_output_result(interim(text));
  }
  // Subtitles are never held.
  EXPECT_EQ(log_->wait_for(6).size(), 6u);
  EXPECT_EQ(results(), std::vector<std::string>{"result:interim:a"});
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));  // one timer only
  clock_->advance(50ms);                                             // 200 ms after "a"
  ASSERT_TRUE(eventually([&] { return results().size() == 2; }));
  EXPECT_EQ(results(), (std::vector<std::string>{"result:interim:a", "result:interim:e"}));
}

TEST_F(PacingTest, IntervalBoundaryAndFinalResults) {
  manager_->handle_output_result(interim("a"));
  clock_->advance(200ms);
  manager_->handle_output_result(interim("b"));  // exactly 200 ms: at once
  clock_->advance(10ms);
  manager_->handle_output_result(interim("held"));
  SttResult final_translation;
  final_translation.data_type = "translate";
  final_translation.time = 1;
  final_translation.trans = {SttTranslation{true, "ko", {"done"}}};  // final by its translation
  manager_->handle_output_result(final_translation);
  ASSERT_TRUE(eventually([&] { return results().size() == 3; }));
  clock_->advance(500ms);  // the timer finds nothing held
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(results(), (std::vector<std::string>{"result:interim:a", "result:interim:b",
                                                 "result:final:done"}));
}

class MockTest : public ManagerTest {
 protected:
  MockTest() : ManagerTest(mock_config()) {}
};

TEST_F(MockTest, TicksProduceTheFixedSentencesAndEndAtStop) {
  ASSERT_TRUE(run(manager_.start_mock(SessionSettings{"en", "ko", 1500, false})));
  const auto names = log_.wait_for(5);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 5),
      (std::vector<std::string>{
          "connection:mock",
          "subtitle:Hello, welcome to the meeting.|",
          "result:final:Hello, welcome to the meeting.",
          "subtitle:Hello, welcome to the meeting.|"
          "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94, "
          "\xed\x9a\x8c\xec\x9d\x98\xec\x97\x90 \xec\x98\xa4\xec\x8b\xa0 "
          "\xea\xb2\x83\xec\x9d\x84 \xed\x99\x98\xec\x98\x81\xed\x95\xa9\xeb\x8b\x88\xeb\x8b\xa4.",
          "result:final:"
          "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94, "
          "\xed\x9a\x8c\xec\x9d\x98\xec\x97\x90 \xec\x98\xa4\xec\x8b\xa0 "
          "\xea\xb2\x83\xec\x9d\x84 \xed\x99\x98\xec\x98\x81\xed\x95\xa9\xeb\x8b\x88\xeb\x8b\xa4.",
      }));
  const auto events = log_.events();
  const auto& first = std::get<SttResult>(events[2]);
  const auto& second = std::get<SttResult>(events[4]);
  EXPECT_EQ(first.seqnum, 1u);
  EXPECT_EQ(first.culture, "en");
  EXPECT_EQ(second.seqnum, 2u);
  EXPECT_EQ(second.time, first.time);
  EXPECT_EQ(std::get<SubtitleUpdate>(events[1]).source_lang, "en");

  ASSERT_TRUE(run(manager_.stop()));
  ASSERT_TRUE(eventually([&] { return log_.names().back() == "connection:disconnected"; }));
  const auto after_stop = log_.names().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.names().size(), after_stop);
}

TEST_F(MockTest, StopBeforeTheFirstTickAndRestartsLeaveOnlyTheNewestTask) {
  // Time moves only when the test moves it, so "before the first tick" holds
  // however slowly the machine runs.
  auto clock = std::make_shared<rt::ManualClock>();
  SttManagerOptions manual = options();
  manual.clock = clock;
  manual.mock_interval = 50ms;
  SttManager manager(mock_config(), runtime_.executor(), factory_, manual);
  EventLog log(runtime_, manager);
  ASSERT_TRUE(run(manager.start_mock(SessionSettings{})));
  ASSERT_TRUE(run(manager.stop()));
  ASSERT_EQ(log.wait_for(2).size(), 2u);
  // Far past the stopped task's first tick: it wakes, finds itself stale and
  // ends without sleeping again.
  clock->advance(120ms);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"connection:mock", "connection:disconnected"}));

  ASSERT_TRUE(run(manager.start_mock(SessionSettings{})));
  ASSERT_TRUE(run(manager.start_mock(SessionSettings{"en", "de", 1500, false})));
  ASSERT_EQ(log.wait_for(4).size(), 4u);
  clock->advance(50ms);  // both tasks' first tick falls due
  const auto names = log.wait_for(4 + 4);
  // Only the newest sleeps on to its next tick; the older one has ended.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // Only the newest task ticked: one transcription and one "[de]" translation.
  EXPECT_EQ(log.names().size(), 8u);
  for (const auto& n : log.names()) {
    EXPECT_EQ(n.find("\xec\x95\x88"), std::string::npos) << n;  // no Korean
  }
  EXPECT_NE(
      std::find(names.begin(), names.end(), "result:final:[de] Hello, welcome to the meeting."),
      names.end());
  ASSERT_TRUE(run(manager.stop()));
}

TEST_F(MockTest, KeysAreRefusedInMockModeAndMockRefusedOtherwise) {
  const auto keyed = run(manager_.start_with_key(key(), SessionSettings{}));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().code, "unexpected_temp_key");
  EXPECT_EQ(keyed.error().message, "Mock STT must not consume a temporary key");
  EXPECT_EQ(manager_.connection_state(), SttConnectionState::kDisconnected);

  SttManager keyed_manager(keyed_config(), runtime_.executor(), factory_, options());
  const auto mock = run(keyed_manager.start_mock(SessionSettings{}));
  ASSERT_FALSE(mock);
  EXPECT_EQ(mock.error().code, "temp_key_required");
  EXPECT_EQ(mock.error().message, "A protected temporary key is required for STT");
  EXPECT_EQ(keyed_manager.connection_state(), SttConnectionState::kDisconnected);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log_.names().empty());
}

TEST(MockSttTick, RowsRepeatEverySevenTicksAndTimeAdvancesByOne) {
  MockStt mock{"en", {"de"}, 0, 0, 1000};
  const auto first = mock.tick();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].trans.at(0).texts.at(0), "[de] Hello, welcome to the meeting.");
  EXPECT_EQ(first[1].culture, "");
  EXPECT_TRUE(first[1].end_of_segment);
  for (int i = 0; i < 6; ++i) mock.tick();
  const auto eighth = mock.tick();
  EXPECT_EQ(eighth[0].words.at(0).text, "Hello, welcome to the meeting.");
  EXPECT_EQ(eighth[0].time, 1007);
  EXPECT_EQ(eighth[0].seqnum, 15u);

  MockStt edge{"en", {"ko"}, 0, 0, INT64_MAX};
  edge.tick();
  EXPECT_EQ(edge.time_ms, INT64_MAX);
}

}  // namespace
}  // namespace sorvanel::stt
