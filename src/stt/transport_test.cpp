// test-labels: concurrency
#include "stt/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/timeout.hpp"
#include "util/time.hpp"

namespace sorvanel::stt {
namespace {

using namespace std::chrono_literals;

// The second text leaves out is_final, so the pair also shows that a token without that field
// still parses into a result.
constexpr std::string_view kResultA = R"({"tokens":[{"text":"one","is_final":true}]})";
constexpr std::string_view kResultB = R"({"tokens":[{"text":"two"}]})";

// What a fake connection saw and what it will read, shared between the test
// thread and the transport's tasks.
struct Script {
  // Guards frames, receives, released and close_started, which the transport's tasks change while
  // the test thread looks on. The settings fail_send_at, failure and hold_close are written by the
  // tests without it, so they must be set before the connection is opened.
  std::mutex mu;
  std::condition_variable changed;
  // A connection opened through the factory puts the configuration at index 0 and the keepalive at
  // index 1, so a test's own commands start at index 2.
  std::vector<std::string> frames;          // "text:..", "binary:..", "close"
  std::optional<std::size_t> fail_send_at;  // the index of the first send that fails
  std::string failure = "broken pipe";
  bool released = false;
  std::size_t receives = 0;  // calls of receive(), counted as they start
  // When set, the close frame is held until open_close() is called.
  bool hold_close = false;
  bool close_started = false;
  // The script keeps this sender itself, so a reader that has used up everything fed waits for
  // more instead of seeing the queue end. The 256 places are more than the tests feed (41 at
  // most), which lets feed() use try_send and never wait.
  rt::Mpsc<LinkRead>::Sender incoming;
  rt::Mpsc<LinkRead>::Receiver incoming_rx;
  rt::Mpsc<bool>::Sender close_gate;
  rt::Mpsc<bool>::Receiver close_gate_rx;

  Script() {
    auto [tx, rx] = rt::Mpsc<LinkRead>::channel(256);
    incoming = std::move(tx);
    incoming_rx = std::move(rx);
    // One place is enough to remember the go-ahead, so open_close() may come before or after the
    // link starts waiting on the gate.
    auto [gtx, grx] = rt::Mpsc<bool>::channel(1);
    close_gate = std::move(gtx);
    close_gate_rx = std::move(grx);
  }

  void open_close() { ASSERT_TRUE(close_gate.try_send(true).has_value()); }

  // ASSERT_TRUE returns from this helper alone: a failed feed marks the test as failed, but the
  // caller carries on.
  void feed(LinkRead read) { ASSERT_TRUE(incoming.try_send(std::move(read)).has_value()); }

  // Waits (bounded) until `pred` holds under the lock.
  template <class Pred>
  bool wait_for(Pred pred) {
    // `pred` runs with `mu` held, so it reads the fields directly and must not lock again; the
    // mutex is not recursive. After five seconds without success the result is false.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return pred(); });
  }
  // The outcome of the wait is ignored on purpose of the comparison that follows: after a timeout
  // the caller gets the frames seen so far and its own check fails. The lock is taken anew for the
  // copy, so more than `n` frames may come back.
  std::vector<std::string> wait_frames(std::size_t n) {
    wait_for([&] { return frames.size() >= n; });
    std::lock_guard lock(mu);
    return frames;
  }
};

class ScriptedLink final : public TransportLink {
 public:
  explicit ScriptedLink(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Runs when the last owner lets go. The transport object holds no link, only the writer and
  // reader tasks do once connect has returned, so `released` tells a test that both have given it
  // up.
  ~ScriptedLink() override {
    std::lock_guard lock(script_->mu);
    script_->released = true;
    script_->changed.notify_all();
  }

  rt::Task<std::expected<void, std::string>> send_text(std::string text) override {
    co_return record("text:" + text);
  }
  // The string is built from the byte range, not from a C string, so zero bytes inside the audio
  // are kept and can be compared.
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> b) override {
    co_return record("binary:" + std::string(b.begin(), b.end()));
  }
  // Announces the close before waiting, which lets a test act while the writer is stuck in this
  // call. The lock ends with the inner block, because a std::mutex must not stay held across a
  // co_await: the coroutine may resume on another thread, and the test thread would block
  // meanwhile.
  rt::Task<std::expected<void, std::string>> send_close() override {
    bool hold = false;
    {
      std::lock_guard lock(script_->mu);
      hold = script_->hold_close;
      script_->close_started = true;
      script_->changed.notify_all();
    }
    if (hold) (void)co_await script_->close_gate_rx.recv();
    co_return record("close");
  }
  rt::Task<LinkRead> receive() override {
    {
      // Counted before the wait, so the number includes a call that is still waiting for a frame.
      std::lock_guard lock(script_->mu);
      ++script_->receives;
      script_->changed.notify_all();
    }
    auto next = co_await script_->incoming_rx.recv();
    if (!next) co_return LinkEnded{};
    co_return std::move(*next);
  }

 private:
  std::expected<void, std::string> record(std::string frame) {
    std::lock_guard lock(script_->mu);
    // Notifying ahead of the push loses nothing: the lock is held until return, so a woken waiter
    // checks its condition only after the frame is in.
    script_->changed.notify_all();
    // A failed frame is not recorded, so the size stays put and later sends fail too. With
    // fail_send_at = 2 the sends at sizes 0 and 1 pass, and the one at size 2 fails.
    if (script_->fail_send_at && script_->frames.size() >= *script_->fail_send_at) {
      return std::unexpected(script_->failure);
    }
    script_->frames.push_back(std::move(frame));
    return {};
  }
  std::shared_ptr<Script> script_;
};

struct Opened {
  std::mutex mu;
  std::vector<std::string> endpoints;
  std::vector<std::string> keys;
};

class TransportTest : public ::testing::Test {
 protected:
  LinkOpener opener() {
    // This lambda is itself a coroutine and reads its captures from the closure, which must
    // therefore outlive the call. SonioxTransport::connect sees to that by holding the opener as a
    // parameter in its own frame. The captures are taken when opener() runs, so a replaced script_
    // counts only for connections opened afterwards.
    return [script = script_, opened = opened_](std::string endpoint, std::string key)
               -> rt::Task<std::expected<std::shared_ptr<TransportLink>, std::string>> {
      {
        std::lock_guard lock(opened->mu);
        opened->endpoints.push_back(endpoint);
        opened->keys.push_back(key);
      }
      co_return std::make_shared<ScriptedLink>(script);
    };
  }

  // On return the configuration has been sent, but the keepalive is only queued, so tests wait for
  // frames before comparing them. The factory dies here; the transport does not need it. A failed
  // connect gives nullptr, hence the check in each caller.
  std::shared_ptr<SttTransport> open(const std::string& key = "temp:secret-key") {
    auto temp = lease::TempKey::validated(key, util::UtcTime::now() + std::chrono::hours(1));
    EXPECT_TRUE(temp.has_value());
    SonioxTransportFactory factory(opener(), "ws://127.0.0.1:9/transcribe-websocket");
    SessionSettings settings{.lang_a = "ko", .lang_b = "en", .max_endpoint_delay_ms = 3000};
    auto r = run(factory.connect(*temp, settings, 48000));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code);
    return r ? *r : nullptr;
  }

  template <class T>
  T run(rt::Task<T> task) {
    // Blocks the test thread until the task is done, while the writer and reader go on running on
    // the runtime.
    return runtime_.block_on(std::move(task));
  }

  std::optional<TransportEntry> next(SttTransport& t) { return run(t.next_result()); }

  // True when the queue reports its end. The limit only turns a consumer
  // left waiting into a failure instead of a hung test.
  bool ended(SttTransport& t) {
    // Two layers are told apart: an empty outer value means the time ran out, an empty inner one
    // means the queue has ended. An entry that arrives instead also gives false.
    auto r = run(rt::with_timeout(std::chrono::seconds(5), t.next_result()));
    EXPECT_TRUE(r.has_value()) << "the consumer was left waiting for the end";
    return r && !r->has_value();
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  // Declared last and so destroyed first, before the fixture lets go of script_ and opened_.
  rt::Runtime runtime_{rt::RuntimeOptions{4, 2}};
};

TEST_F(TransportTest, SendsConfigurationThenKeepAliveThenCommandsInOrderAndClosesWithoutCode) {
  auto t = open();
  ASSERT_TRUE(t);
  // Zero bytes at both ends and values above 0x7f would show up any handling of the audio as text.
  const std::vector<std::uint8_t> pcm{0x00, 0xff, 0x10, 0x80, 0x00};
  ASSERT_TRUE(run(t->send_audio(pcm)).has_value());
  ASSERT_TRUE(run(t->finalize()).has_value());
  ASSERT_TRUE(run(t->keep_alive()).has_value());
  ASSERT_TRUE(run(t->close()).has_value());

  // Six frames: the configuration and the keepalive from connecting, then the four commands.
  // Waiting is needed because a command returns once queued, not once written.
  auto frames = script_->wait_frames(6);
  const std::string config =
      R"({"model":"stt-rt-v5","audio_format":"pcm_s16le",)"
      R"("sample_rate":48000,"num_channels":1,"language_hints":["ko"],)"
      R"("enable_endpoint_detection":true,"max_endpoint_delay_ms":3000,)"
      R"("translation":{"type":"two_way","language_a":"ko","language_b":"en"}})";
  const std::vector<std::string> expected{
      "text:" + config,
      R"(text:{"type":"keepalive"})",
      "binary:" + std::string(pcm.begin(), pcm.end()),
      R"(text:{"type":"finalize"})",
      R"(text:{"type":"keepalive"})",
      "close",
  };
  EXPECT_EQ(frames, expected);
  // The key goes to the connection, never into the address or a frame.
  std::lock_guard lock(opened_->mu);
  EXPECT_EQ(opened_->endpoints, std::vector<std::string>{"ws://127.0.0.1:9/transcribe-websocket"});
  EXPECT_EQ(opened_->keys, std::vector<std::string>{"temp:secret-key"});
  for (const auto& frame : frames) EXPECT_EQ(frame.find("secret-key"), std::string::npos);
}

TEST_F(TransportTest, ResultsArriveInOrderThenClosedAndLaterCommandsAreRefused) {
  auto t = open();
  ASSERT_TRUE(t);
  script_->feed(LinkText{std::string(kResultA)});
  // The reader skips binary frames, so this one must leave no entry between the two results.
  script_->feed(LinkBinary{});
  script_->feed(LinkText{std::string(kResultB)});
  script_->feed(LinkClosed{});

  auto first = next(*t);
  ASSERT_TRUE(first && std::holds_alternative<SonioxResult>(*first));
  ASSERT_EQ(std::get<SonioxResult>(*first).tokens.size(), 1u);
  EXPECT_EQ(std::get<SonioxResult>(*first).tokens[0].text, "one");
  auto second = next(*t);
  ASSERT_TRUE(second && std::holds_alternative<SonioxResult>(*second));
  EXPECT_EQ(std::get<SonioxResult>(*second).tokens[0].text, "two");
  auto third = next(*t);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<ServerClosed>(*third));

  // The reader has ended: the transport is half open and refuses commands.
  auto refused = run(t->send_audio({1, 2}));
  // No wait is needed before this check: the reader lowers the connected flag before it delivers
  // ServerClosed. The flag is tested ahead of the queue, which is why the code is
  // stt_not_connected and not the one for a closed channel.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "stt_not_connected");
  EXPECT_EQ(refused.error().message, "The STT WebSocket is not connected");
  EXPECT_EQ(refused.error().source, "stt");
  EXPECT_TRUE(refused.error().recoverable);
  EXPECT_EQ(refused.error().suggested_action, "Reconnect the STT session");
}

struct ReaderEndCase {
  const char* name;
  LinkRead read;
  std::optional<std::string> code;  // nullopt: the conversation ends as ServerClosed
  // Left empty when the message is not to be checked.
  std::string message_part;
};

TEST_F(TransportTest, EachWayTheServiceEndsReachesTheConsumerOnce) {
  const std::vector<ReaderEndCase> cases{
      {"empty text frame", LinkText{""}, std::nullopt, ""},
      {"close frame", LinkClosed{}, std::nullopt, ""},
      {"error report", LinkText{R"({"error_code":401,"error_message":"bad key"})"}, "soniox_401",
       "bad key"},
      {"not json", LinkText{"garbage"}, "soniox_invalid_message", ""},
      {"white space only is not an empty frame", LinkText{" \n"}, "soniox_invalid_message", ""},
      {"read failure with a secret",
       LinkFailed{"connection reset; Authorization: Bearer abcdef123456"}, "stt_read_failed",
       "[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script per case, set before open() because the opener captures it there; the old one
    // still holds the unread frame and its released flag.
    script_ = std::make_shared<Script>();
    auto t = open();
    ASSERT_TRUE(t);
    script_->feed(c.read);
    // Were the reader to go on after the end, this result would reach the queue and ended() below
    // would return false.
    script_->feed(LinkText{std::string(kResultA)});  // never read: the reader has ended
    auto entry = next(*t);
    ASSERT_TRUE(entry);
    if (!c.code) {
      EXPECT_TRUE(std::holds_alternative<ServerClosed>(*entry));
    } else {
      ASSERT_TRUE(std::holds_alternative<AppError>(*entry));
      const auto& e = std::get<AppError>(*entry);
      EXPECT_EQ(e.code, *c.code);
      EXPECT_EQ(e.source, "stt");
      EXPECT_EQ(e.message.find("abcdef123456"), std::string::npos);
      if (!c.message_part.empty()) {
        EXPECT_NE(e.message.find(c.message_part), std::string::npos);
      }
    }
    // The reader's end stops the idle writer: the queue ends and the
    // connection is released while the transport is still held.
    EXPECT_TRUE(ended(*t));
    EXPECT_TRUE(script_->wait_for([&] { return script_->released; }));
    t.reset();
  }
}

TEST_F(TransportTest, WriteFailureComesBackThroughResultsAndLaterCommandsAreRefused) {
  script_->fail_send_at = 2;  // configuration and keepalive pass, the audio frame fails
  script_->failure = "write failed; api_key=temp:zzz";
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(run(t->send_audio({1, 2, 3})).has_value());  // accepted, not yet sent
  auto entry = next(*t);
  ASSERT_TRUE(entry && std::holds_alternative<AppError>(*entry));
  const auto& e = std::get<AppError>(*entry);
  EXPECT_EQ(e.code, "stt_write_failed");
  EXPECT_EQ(e.message.find("zzz"), std::string::npos);
  EXPECT_EQ(e.suggested_action, "Reconnect the STT session");
  // Refused without a race, since the writer lowers the flag before it hands over the failure. The
  // reader is still waiting for a frame at this point.
  auto refused = run(t->finalize());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "stt_not_connected");
}

TEST_F(TransportTest, ConnectFailuresCarryTheirCodesAndRedactedDescriptions) {
  struct Case {
    const char* name;
    bool open_fails;
    std::string code;
  };
  for (const Case& c : {Case{"open", true, "stt_connect_failed"},
                        Case{"configuration send", false, "stt_config_send_failed"}}) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    // Makes the very first send fail, which is the configuration. In the other case no link is
    // ever made, so the frames stay empty either way.
    script->fail_send_at = 0;
    LinkOpener open = [&c, script](std::string, std::string)
        -> rt::Task<std::expected<std::shared_ptr<TransportLink>, std::string>> {
      if (c.open_fails) co_return std::unexpected("refused: Authorization: Bearer tok123456789");
      co_return std::make_shared<ScriptedLink>(script);
    };
    script->failure = "reset: Authorization: Bearer tok123456789";
    // Calls the transport directly, without the factory and its keepalive. Both failures return
    // before any task is started, so the result can be checked at once.
    auto r = run(SonioxTransport::connect(open, "ws://127.0.0.1:9/x", "k",
                                          SonioxConfig::two_way("en", "ko", 16000, 1500)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message.find("tok123456789"), std::string::npos);
    EXPECT_TRUE(r.error().recoverable);
    std::lock_guard lock(script->mu);
    EXPECT_TRUE(script->frames.empty());
  }
}

TEST_F(TransportTest, MoreResultsThanTheQueueHoldsAreAllDelivered) {
  auto t = open();
  ASSERT_TRUE(t);
  // With the close that makes 41 entries for a queue of 32, so the reader has to wait for room
  // until next() takes entries out.
  for (int i = 0; i < 40; ++i) script_->feed(LinkText{std::string(kResultA)});
  script_->feed(LinkClosed{});
  int results = 0;
  for (;;) {
    auto e = next(*t);
    ASSERT_TRUE(e);
    if (std::holds_alternative<ServerClosed>(*e)) break;
    ASSERT_TRUE(std::holds_alternative<SonioxResult>(*e));
    ++results;
  }
  EXPECT_EQ(results, 40);
}

TEST_F(TransportTest, CommandsAcceptedBehindTheCloseAreDiscardedWithoutAFrame) {
  script_->hold_close = true;
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(run(t->send_audio({1})).has_value());
  ASSERT_TRUE(run(t->close()).has_value());
  // From here the writer is held inside send_close. It lowers the connected flag only after
  // leaving its loop, so commands are still accepted into the queue.
  ASSERT_TRUE(script_->wait_for([&] { return script_->close_started; }));
  // The writer is still busy with the close frame: these are accepted...
  ASSERT_TRUE(run(t->send_audio({2})).has_value());
  ASSERT_TRUE(run(t->finalize()).has_value());
  script_->open_close();
  // The order matters: the reader aborts the writer when it sees LinkClosed, which could cut off
  // the close before it is recorded. The four frames are configuration, keepalive, audio and
  // close.
  script_->wait_frames(4);      // the close is out...
  script_->feed(LinkClosed{});  // ...before the service answers it
  auto closed = next(*t);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<ServerClosed>(*closed));
  EXPECT_FALSE(next(*t).has_value());  // both tasks have ended
  // ...but never sent, and nothing is accepted any more.
  auto refused = run(t->send_audio({3}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "stt_not_connected");
  // Once the link is gone nothing can add a frame, so the count below is final.
  ASSERT_TRUE(script_->wait_for([&] { return script_->released; }));
  std::lock_guard lock(script_->mu);
  ASSERT_EQ(script_->frames.size(), 4u);
  EXPECT_EQ(script_->frames[2], "binary:\x01");
  EXPECT_EQ(script_->frames[3], "close");
}

TEST_F(TransportTest, AWriteAndAReadFailureArriveAsTwoErrorsThenTheEnd) {
  script_->fail_send_at = 2;  // configuration and keepalive pass, the audio frame fails
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(run(t->send_audio({1})).has_value());
  auto written = next(*t);
  ASSERT_TRUE(written && std::holds_alternative<AppError>(*written));
  EXPECT_EQ(std::get<AppError>(*written).code, "stt_write_failed");
  // A description with nothing secret in it passes through redaction unchanged.
  EXPECT_EQ(std::get<AppError>(*written).message, "broken pipe");
  // The reader is still there and reports its own failure after the writer's.
  script_->feed(LinkFailed{"connection reset"});
  auto read = next(*t);
  ASSERT_TRUE(read && std::holds_alternative<AppError>(*read));
  EXPECT_EQ(std::get<AppError>(*read).code, "stt_read_failed");
  EXPECT_EQ(std::get<AppError>(*read).message, "connection reset");
  EXPECT_FALSE(next(*t).has_value());
}

TEST_F(TransportTest, WithAFullResultQueueTheReaderStopsReading) {
  auto t = open();
  ASSERT_TRUE(t);
  for (int i = 0; i < 40; ++i) script_->feed(LinkText{std::string(kResultA)});
  // 32 results fill the queue; the 33rd is read and waits for room.
  const std::size_t full = kTransportQueueCapacity + 1;
  ASSERT_TRUE(script_->wait_for([&] { return script_->receives >= full; }));
  auto first = next(*t);
  ASSERT_TRUE(first && std::holds_alternative<SonioxResult>(*first));
  // One taken: the waiting result moves in and exactly one more frame is read.
  ASSERT_TRUE(script_->wait_for([&] { return script_->receives >= full + 1; }));
  {
    std::lock_guard lock(script_->mu);
    // The 34th result finds the queue full again, so the reader waits in its send and does not
    // start a 35th receive.
    EXPECT_EQ(script_->receives, full + 1);
  }
  script_->feed(LinkClosed{});
  // Starts at one for the result taken above; the loop adds the other 39.
  int results = 1;
  for (;;) {
    auto e = next(*t);
    ASSERT_TRUE(e);
    if (std::holds_alternative<ServerClosed>(*e)) break;
    ++results;
  }
  EXPECT_EQ(results, 40);
}

}  // namespace
}  // namespace sorvanel::stt
