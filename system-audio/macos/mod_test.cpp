/*
 * Drives MacOSSystemAudio against SimulatedSystem, whose Script decides what the system answers,
 * which steps fail and which answers are held back. A test installs a script, calls the source,
 * then compares error texts, the callback slot and the simulator's stream counts. Buffers travel
 * from deliver through the stream's queue and the sample handler into a Received, so a test
 * flushes the queue before it reads what arrived. The simulator and the callback slot belong to
 * the whole process, so the tests share them and the fixture resets the simulator on both sides of
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system-audio/macos/ffi.hpp"
#include "system-audio/macos/mod.hpp"
#include "system-audio/macos/stream.hpp"
#include "util/log.hpp"

namespace sorvanel::system_audio::macos {
namespace {

using namespace std::chrono_literals;
using ffi::Script;
using ffi::SimulatedSystem;

// Answers come at once unless a test holds them; held answers meet these
// short limits.
constexpr SystemAudioTimeouts kQuick{2000ms, 2000ms, 2000ms};
// Used where an answer is held on purpose, so each such wait costs its full 40 ms. The limit test
// below goes through three of them, about 120 ms in all.
constexpr SystemAudioTimeouts kShort{40ms, 40ms, 40ms};
// The rate and channel count go into the stream configuration only. Conversion follows the format
// carried by each delivered buffer, which is why tests can send stereo data to a capture started
// with this one-channel setting.
constexpr SystemCaptureConfig kConfig{16000, 1, 16};

// Filters compare the identifier and never the name, so most tests leave the name at its default.
std::shared_ptr<const ffi::RunningApplication> app(std::string id, std::string name = "App") {
  return std::make_shared<const ffi::RunningApplication>(
      ffi::RunningApplication{std::move(id), std::move(name)});
}

// One display is always present because a start checks for displays before it looks at
// applications; without it every start would end in "No displays available". Null entries in the
// list are passed on as they are, which lets tests check that they are skipped.
ffi::ShareableContent content_with(
    std::vector<std::shared_ptr<const ffi::RunningApplication>> apps) {
  ffi::ShareableContent content;
  content.displays = std::vector<std::shared_ptr<const ffi::Display>>{
      std::make_shared<const ffi::Display>(ffi::Display{1})};
  content.applications = std::move(apps);
  return content;
}

// All other script fields keep their defaults, so a start with this script succeeds unless the
// test then sets a failure or a hold.
Script with_content(ffi::ShareableContent content) {
  Script script;
  script.content = std::move(content);
  return script;
}

// Collects what a callback receives, from whichever thread.
struct Received {
  // The callback runs on the stream's queue while the test thread may be calling take, so both
  // lock before touching the data.
  std::mutex mutex;
  std::vector<Bytes> data;
  int other = 0;

  // The callback holds its own reference to the collector, so a late buffer still has somewhere to
  // go after the test has dropped its handle.
  static std::pair<std::shared_ptr<Received>, CaptureCallback> make() {
    auto received = std::make_shared<Received>();
    return {received, [received](CaptureEvent event) {
              std::lock_guard lock(received->mutex);
              if (auto* d = std::get_if<CaptureEvent::Data>(&event.value)) {
                received->data.push_back(std::move(d->bytes));
              } else {
                ++received->other;
              }
            }};
  }
  // Moving the vector out leaves it empty, so a second call returns only what arrived in between.
  // Call flush first, or buffers still queued will be missed.
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex);
    return std::move(data);
  }
};

class SystemAudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { SimulatedSystem::instance().reset(); }
  // The log sink is cleared as well, because a test may install one that captures its local
  // variables by reference, and those are gone by the time the next test logs.
  void TearDown() override {
    SimulatedSystem::instance().reset();
    util::log::set_sink({});
  }
  SimulatedSystem& sim() { return SimulatedSystem::instance(); }
};

// Runs with the simulator as reset leaves it, without a script. An empty listing is a success
// here, while a start needs a display and fails.
TEST_F(SystemAudioCapture, OnThisMachineNothingIsCapturableAndPermissionIsGranted) {
  MacOSSystemAudio source(kQuick);
  auto listed = source.list_sources();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());

  // Both the absent filter and the application filter give the same error: displays are checked
  // before the filter is looked at, so "a.b" is never searched for.
  for (auto filter :
       {std::optional<AudioSourceFilter>{}, std::optional(AudioSourceFilter::application("a.b"))}) {
    auto [received, callback] = Received::make();
    auto started = source.start(filter, kConfig, callback);
    ASSERT_FALSE(started);
    EXPECT_EQ(to_string(started.error()), "Platform error: No displays available");
    EXPECT_FALSE(callback_slot_occupied());
  }
  EXPECT_EQ(source.stop().error(), SystemAudioError::not_running());
  EXPECT_EQ(source.check_permission(), PermissionStatus::kGranted);
  EXPECT_TRUE(source.request_permission());
}

// Separates three kinds of absence: content without an application list gives an empty result, no
// content at all is an error, and a null entry within the list is skipped without disturbing the
// order of the others.
TEST_F(SystemAudioCapture, ListingKeepsTheContentsOrderAndReportsFailures) {
  struct Case {
    const char* name;
    Script script;
    std::expected<std::vector<AudioSourceInfo>, std::string> expected;
  };
  Script no_array = with_content(content_with({}));
  no_array.content->applications.reset();
  Script error;
  error.content_error = "The user declined TCCs for application, window, display capture";
  Script nothing;
  nothing.content.reset();
  const std::vector<Case> cases = {
      {"applications in order, missing entries skipped",
       with_content(
           content_with({app("com.b.player", "Player"), nullptr, app("com.a.mail", "Mail")})),
       std::vector<AudioSourceInfo>{{"com.b.player", "Player", "com.b.player"},
                                    {"com.a.mail", "Mail", "com.a.mail"}}},
      {"no application list", no_array, std::vector<AudioSourceInfo>{}},
      {"the system's error", error,
       std::unexpected(std::string(
           "Platform error: The user declined TCCs for application, window, display capture"))},
      {"no content", nothing,
       std::unexpected(std::string("Platform error: No shareable content available"))},
  };
  // Each case gets a fresh source, so no result can depend on an earlier case.
  for (const auto& c : cases) {
    sim().set_script(c.script);
    MacOSSystemAudio source(kQuick);
    auto listed = source.list_sources();
    if (c.expected) {
      ASSERT_TRUE(listed) << c.name << ": " << listed.error();
      EXPECT_EQ(*listed, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(listed) << c.name;
      EXPECT_EQ(to_string(listed.error()), c.expected.error()) << c.name;
    }
  }
}

// The slot is filled before the first step that can fail, so every failing step has to empty it
// again. The cases follow the steps in the order a start takes them, and each breaks exactly one,
// which shows that the error comes from that step.
TEST_F(SystemAudioCapture, StartFailuresLeaveNothingRunningAndTheSlotEmpty) {
  struct Case {
    const char* name;
    Script script;
    std::optional<AudioSourceFilter> filter;
    std::string expected;
  };
  const auto base = with_content(content_with({app("com.a.player")}));
  // Copies the working script and changes the copy, so cases do not affect one another.
  auto script = [&](auto change) {
    Script s = base;
    change(s);
    return s;
  };
  // The case without displays uses this filter to show that the display check comes first. With
  // displays but no application array, the same filter gets as far as the missing list and reports
  // a different kind of error.
  const auto player = AudioSourceFilter::application("com.a.player");
  const std::vector<Case> cases = {
      {"content error",
       script([](Script& s) { s.content_error = "denied"; }),
       {},
       "Platform error: denied"},
      {"no content",
       script([](Script& s) { s.content.reset(); }),
       {},
       "Platform error: No shareable content"},
      {"no display array", script([](Script& s) { s.content->displays.reset(); }), player,
       "Platform error: No displays available"},
      {"no application array", script([](Script& s) { s.content->applications.reset(); }), player,
       "No audio sources available"},
      {"whole-display filter refused",
       script([](Script& s) { s.fail_filter = true; }),
       {},
       "Platform error: Failed to create content filter"},
      {"application filter refused", script([](Script& s) { s.fail_filter = true; }), player,
       "Platform error: Failed to create app content filter"},
      {"configuration refused",
       script([](Script& s) { s.fail_configuration = true; }),
       {},
       "Platform error: Failed to create stream config"},
      {"stream refused",
       script([](Script& s) { s.fail_stream = true; }),
       {},
       "Platform error: Failed to create SCStream"},
      {"output refused with a description",
       script([](Script& s) {
         // With a description the system's own text is reported; the next case sets only the
         // failure flag and so gets the fallback text.
         s.fail_add_output = true;
         s.add_output_error = "queue rejected";
       }),
       {},
       "Platform error: queue rejected"},
      {"output refused silently",
       script([](Script& s) { s.fail_add_output = true; }),
       {},
       "Platform error: Failed to add stream output"},
      {"start answered with an error",
       script([](Script& s) { s.start_error = "The operation couldn't be completed"; }),
       {},
       "Platform error: The operation couldn't be completed"},
  };
  for (const auto& c : cases) {
    sim().set_script(c.script);
    MacOSSystemAudio source(kQuick);
    auto [received, callback] = Received::make();
    auto started = source.start(c.filter, kConfig, callback);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(to_string(started.error()), c.expected) << c.name;
    EXPECT_FALSE(callback_slot_occupied()) << c.name;
    EXPECT_EQ(source.stop().error(), SystemAudioError::not_running()) << c.name;
    // Work still queued may hold a reference to the stream, so the queue is drained before live
    // streams are counted.
    sim().flush();
    EXPECT_EQ(sim().live_streams(), 0u) << c.name;
  }
}

// Covers the waits of listing, of fetching content in a start, and of the start itself. In each,
// the caller must get its timeout error while the answer is pending, and an answer released later
// must find nothing to change.
TEST_F(SystemAudioCapture, EveryWaitGivesUpAtItsLimitWhileTheSystemHoldsItsAnswer) {
  auto script = with_content(content_with({app("com.a.player")}));
  script.hold_content = true;
  sim().set_script(script);
  MacOSSystemAudio source(kShort);
  EXPECT_EQ(to_string(source.list_sources().error()),
            "Platform error: Timeout listing audio sources");
  auto [received, callback] = Received::make();
  EXPECT_EQ(to_string(source.start({}, kConfig, callback).error()),
            "Platform error: Timeout getting shareable content");
  EXPECT_FALSE(callback_slot_occupied());
  // Answers that come after the caller gave up are dropped.
  EXPECT_EQ(sim().release_held(), 2u);
  // Two answers were held, one for the listing and one for the start. Draining them here keeps
  // them from running into the second half of the test.
  sim().flush();

  // Content now comes at once, so the start gets past it and builds a stream; only the answer to
  // start_capture is held.
  script.hold_content = false;
  script.hold_start = true;
  sim().set_script(script);
  EXPECT_EQ(to_string(source.start({}, kConfig, callback).error()),
            "Platform error: Timeout starting capture");
  EXPECT_FALSE(callback_slot_occupied());
  // The start succeeds late; the stream was stopped meanwhile, so it never
  // runs and nothing keeps it.
  EXPECT_EQ(sim().release_held(), 1u);
  sim().flush();
  EXPECT_EQ(sim().running_streams(), 0u);
  EXPECT_EQ(sim().live_streams(), 0u);
  const float one[] = {0.5f};
  // Zero means that no stream took the buffer. Together with the two counts above it shows that
  // the late success did not bring the abandoned stream back.
  EXPECT_EQ(sim().deliver(ffi::make_float_buffer(one, 1, false)), 0u);
  EXPECT_EQ(source.stop().error(), SystemAudioError::not_running());
}

// Matching walks the content and asks whether each application is wanted, so results follow the
// content's order and an identifier found twice is included twice. The error text instead lists
// the identifiers in the order they were asked for.
TEST_F(SystemAudioCapture, ApplicationFiltersMatchBundleIdentifiersExactly) {
  struct Case {
    const char* name;
    AudioSourceFilter filter;
    std::expected<std::vector<std::string>, std::string> expected;  // matched identifiers
  };
  // Holds a repeated identifier, a null entry and one with a capital letter. "com.c.three"
  // therefore fails to match "com.C.three".
  sim().set_script(
      with_content(content_with({app("com.a.one", "One"), app("com.b.two", "Two"), nullptr,
                                 app("com.a.one", "One again"), app("com.C.three", "Three")})));
  const std::vector<Case> cases = {
      {"one identifier, every instance", AudioSourceFilter::application("com.a.one"),
       std::vector<std::string>{"com.a.one", "com.a.one"}},
      {"a list keeps the content's order",
       AudioSourceFilter::application_list({"com.C.three", "com.b.two"}),
       std::vector<std::string>{"com.b.two", "com.C.three"}},
      {"letter case matters", AudioSourceFilter::application("COM.A.ONE"),
       std::unexpected(std::string("Source not found: COM.A.ONE"))},
      {"two absent identifiers", AudioSourceFilter::application_list({"x.y", "com.c.three"}),
       std::unexpected(std::string("Source not found: x.y, com.c.three"))},
      {"no identifiers", AudioSourceFilter::application_list({}),
       std::unexpected(std::string("Source not found: "))},
  };
  for (const auto& c : cases) {
    MacOSSystemAudio source(kQuick);
    auto [received, callback] = Received::make();
    auto started = source.start(c.filter, kConfig, callback);
    // A refused start leaves nothing to stop, so the case ends here.
    if (!c.expected) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().kind(), SystemAudioError::Kind::SourceNotFound) << c.name;
      EXPECT_EQ(to_string(started.error()), c.expected.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    auto stream = sim().last_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->filter()->includes_only_listed());
    // Read from the filter the stream was really created with, not from the arguments of the
    // start.
    std::vector<std::string> matched;
    for (const auto& a : stream->filter()->applications()) matched.push_back(a->bundle_identifier);
    EXPECT_EQ(matched, *c.expected) << c.name;
    ASSERT_TRUE(source.stop());
  }
}

// Uses a rate and channel count other than kConfig's, so fixed values in the configuration would
// show up. The whole-display filter must not be limited to listed applications, even though the
// application list here is empty.
TEST_F(SystemAudioCapture, StartAsksForAudioOnlyAtTheRequestedFormat) {
  sim().set_script(with_content(content_with({})));
  MacOSSystemAudio source(kQuick);
  auto [received, callback] = Received::make();
  ASSERT_TRUE(source.start(AudioSourceFilter::whole_display(), {44100, 2, 16}, callback));
  auto stream = sim().last_stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->filter()->includes_only_listed());
  const auto& c = stream->configuration();
  EXPECT_TRUE(c.captures_audio);
  EXPECT_TRUE(c.excludes_current_process_audio);
  EXPECT_EQ(c.sample_rate, 44100u);
  EXPECT_EQ(c.channel_count, 2u);
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.height, 2u);
  EXPECT_EQ(sim().running_streams(), 1u);
}

// Sends three convertible buffers and then a series that each fail one check in the handler. Only
// the unsupported format may log a warning; the other drops are silent.
TEST_F(SystemAudioCapture, SampleHandlerConvertsWhatItCanAndDropsTheRest) {
  std::mutex log_mutex;
  std::vector<std::string> warnings;
  // The handler logs from the stream's queue, hence the lock. Informational messages, such as the
  // one for a started stream, are left out so that the comparison below sees warnings alone.
  util::log::set_sink([&](const util::log::Record& r) {
    std::lock_guard lock(log_mutex);
    if (r.level == util::log::Level::warn) warnings.push_back(r.message);
  });
  sim().set_script(with_content(content_with({})));
  MacOSSystemAudio source(kQuick);
  auto [received, callback] = Received::make();
  ASSERT_TRUE(source.start({}, kConfig, callback));

  const float stereo[] = {0.5f, 0.25f, -1.0f, 1.0f};
  const float planes[] = {0.5f, -0.5f, 0.9f, 0.9f};
  const std::int16_t ints[] = {1, -2, 300};
  const float mono[] = {0.5f};
  // This buffer and the next three start out valid and lose one thing each: the format, the data,
  // the data's status, or the audio part of the format description.
  auto no_format = ffi::make_float_buffer(mono, 1, false);
  no_format.format.reset();
  auto no_data = ffi::make_float_buffer(mono, 1, false);
  no_data.data_buffer.reset();
  auto bad_status = ffi::make_float_buffer(mono, 1, false);
  bad_status.data_buffer =
      std::make_shared<const ffi::BlockBuffer>(std::vector<std::uint8_t>{0, 0, 0, 63}, -12700);
  auto not_audio_format = ffi::make_float_buffer(mono, 1, false);
  not_audio_format.format = std::make_shared<const ffi::FormatDescription>();
  const auto empty = ffi::make_sample_buffer({48000, ffi::kAudioFormatLinearPcm, 1, 1, 32}, {});
  // Three bytes are less than one 4-byte float, so conversion succeeds with no samples and the
  // handler drops the empty result without calling the callback or warning.
  const auto short_float =
      ffi::make_sample_buffer({48000, ffi::kAudioFormatLinearPcm, 1, 1, 32}, {1, 2, 3});
  // Linear PCM that is neither float nor 16-bit, so the conversion refuses it. This is the source
  // of the one expected warning.
  const auto pcm24 =
      ffi::make_sample_buffer({48000, ffi::kAudioFormatLinearPcm, 0x4, 1, 24}, {1, 2, 3});
  const auto for_screen = ffi::make_float_buffer(mono, 1, false);

  // The returned number counts the outputs a buffer was handed to, not the ones that made use of
  // it, so the dropped buffers below also give 1.
  EXPECT_EQ(sim().deliver(ffi::make_float_buffer(stereo, 2, false)), 1u);
  EXPECT_EQ(sim().deliver(ffi::make_float_buffer(planes, 2, true)), 1u);
  EXPECT_EQ(sim().deliver(ffi::make_int16_buffer(ints, 1)), 1u);
  for (const ffi::SampleBuffer* dropped : std::vector<const ffi::SampleBuffer*>{
           &no_format, &no_data, &bad_status, &not_audio_format, &empty, &short_float, &pcm24}) {
    EXPECT_EQ(sim().deliver(*dropped), 1u);
  }
  EXPECT_EQ(sim().deliver(nullptr), 1u);
  // The stream has no screen output, so that buffer reaches no one.
  EXPECT_EQ(sim().deliver(&for_screen, ffi::OutputType::kScreen), 0u);
  sim().flush();

  // Stereo frames are averaged: (0.5 + 0.25) / 2 = 0.375, times 32767 and truncated is 12287, or
  // ff 2f in little-endian order, and -1 with 1 gives 0. For planar data only the first plane
  // counts: 0.5 becomes 16383 and -0.5 becomes -16384. The integers 1, -2 and 300 pass through
  // unchanged.
  const std::vector<Bytes> expected = {
      {0xff, 0x2f, 0x00, 0x00}, {0xff, 0x3f, 0x00, 0xc0}, {0x01, 0x00, 0xfe, 0xff, 0x2c, 0x01}};
  EXPECT_EQ(received->take(), expected);
  // Declared after the source, so it is released before the source is destroyed. Stopping the
  // capture logs through the sink, which takes this same mutex.
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Unsupported audio format: id=0x6c70636d flags=0x4 bits=24"});
}

TEST_F(SystemAudioCapture, HandlerIgnoresBuffersThatAreNotAudio) {
  // A stream with a screen output too: the handler sees the buffer, and
  // drops it for its type.
  sim().set_script(with_content(content_with({})));
  MacOSSystemAudio source(kQuick);
  auto [received, callback] = Received::make();
  ASSERT_TRUE(source.start({}, kConfig, callback));
  auto stream = sim().last_stream();
  ASSERT_TRUE(stream);
  // Calls the same handler function as the real audio output, so the type check inside it is what
  // gets tested. Without this extra output, a screen buffer would not reach the handler at all.
  struct Forward final : ffi::StreamOutput {
    void did_output_sample_buffer(ffi::Stream&, const ffi::SampleBuffer* b,
                                  ffi::OutputType t) override {
      delegate_did_output(b, t);
    }
  };
  std::optional<std::string> error;
  ASSERT_TRUE(stream->add_stream_output(std::make_shared<Forward>(), ffi::OutputType::kScreen,
                                        ffi::DispatchQueue::create_serial("screen"), &error));
  const float mono[] = {0.5f};
  EXPECT_EQ(
      sim().deliver(&static_cast<const ffi::SampleBuffer&>(ffi::make_float_buffer(mono, 1, false)),
                    ffi::OutputType::kScreen),
      1u);
  // An empty result proves something only once the queue has run the handler.
  sim().flush();
  EXPECT_TRUE(received->take().empty());
}

// The refusal has to come before the slot is touched, otherwise the second callback would replace
// the first while the first stream goes on running.
TEST_F(SystemAudioCapture, SecondStartIsRefusedAndTheFirstKeepsDelivering) {
  sim().set_script(with_content(content_with({})));
  MacOSSystemAudio source(kQuick);
  auto [first, first_callback] = Received::make();
  auto [second, second_callback] = Received::make();
  ASSERT_TRUE(source.start({}, kConfig, first_callback));
  auto refused = source.start({}, kConfig, second_callback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SystemAudioError::already_running());
  EXPECT_TRUE(callback_slot_occupied());
  EXPECT_EQ(sim().running_streams(), 1u);

  const float mono[] = {0.5f};
  EXPECT_EQ(sim().deliver(ffi::make_float_buffer(mono, 1, false)), 1u);
  sim().flush();
  // Buffers must still reach the first callback and not the one from the refused start.
  EXPECT_EQ(first->take().size(), 1u);
  EXPECT_TRUE(second->take().empty());

  ASSERT_TRUE(source.stop());
  EXPECT_FALSE(callback_slot_occupied());
  EXPECT_EQ(sim().running_streams(), 0u);
  // After the stop no stream is left to take the buffer, so the count is 0 where it was 1 before.
  EXPECT_EQ(sim().deliver(ffi::make_float_buffer(mono, 1, false)), 0u);
  EXPECT_EQ(source.stop().error(), SystemAudioError::not_running());
  // The source can start again after a stop.
  ASSERT_TRUE(source.start({}, kConfig, second_callback));
}

// Holds the handler inside the callback while the stop runs into its limit and empties the slot.
// The handler's own reference must keep the callback alive until it returns.
TEST_F(SystemAudioCapture, RunningCallbackOutlivesAStopThatTimedOut) {
  auto script = with_content(content_with({}));
  script.hold_stop = true;
  sim().set_script(script);
  MacOSSystemAudio source(kShort);

  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Owned by the callback alone once the test drops its copy, so the weak pointer tells exactly
  // when the callback is destroyed.
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  ASSERT_TRUE(source.start({}, kConfig, [gate, probe](CaptureEvent) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    ++*probe;
  }));
  probe.reset();

  const float mono[] = {0.5f};
  ASSERT_EQ(sim().deliver(ffi::make_float_buffer(mono, 1, false)), 1u);
  {
    // The stop may begin only when the handler is known to be inside the callback; otherwise it
    // could empty the slot first and the buffer would be dropped without testing anything.
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  // The stop's answer is held: it gives up after its limit and drops the
  // callback, while the handler is still inside it.
  ASSERT_TRUE(source.stop());
  EXPECT_FALSE(callback_slot_occupied());
  EXPECT_FALSE(watch.expired());
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex so that the waiting callback cannot miss the change between testing the
    // condition and going to sleep.
    gate->open = true;
  }
  gate->cv.notify_all();
  sim().release_held();
  // Waits for the handler to return. Its local reference was the last one, so the callback and the
  // probe are gone afterwards.
  sim().flush();
  EXPECT_TRUE(watch.expired());
}

// Never calls stop itself: leaving the inner scope destroys the source, which has to end the
// capture and empty the slot.
TEST_F(SystemAudioCapture, ReleasingTheSourceStopsItsStream) {
  sim().set_script(with_content(content_with({})));
  {
    auto source = create_system_audio(kQuick);
    auto [received, callback] = Received::make();
    ASSERT_TRUE(source->start({}, kConfig, callback));
    EXPECT_EQ(sim().running_streams(), 1u);
  }
  EXPECT_EQ(sim().running_streams(), 0u);
  EXPECT_FALSE(callback_slot_occupied());
  sim().flush();
  EXPECT_EQ(sim().live_streams(), 0u);
}

TEST_F(SystemAudioCapture, SlotIsReplacedWhileBuffersArriveFromTheQueue) {
  // A second source's start takes over the process-wide slot while the first
  // stream keeps delivering on its queue; the handler must always see a whole
  // callback, the old or the new one.
  sim().set_script(with_content(content_with({})));
  // The check for a running capture is made per source, so a second source can start while this
  // one captures. The slot is shared by both.
  MacOSSystemAudio first(kQuick);
  auto [a, a_callback] = Received::make();
  ASSERT_TRUE(first.start({}, kConfig, a_callback));

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const float mono[] = {0.25f, -0.25f};
    // Built once and delivered repeatedly, so every callback must receive the same four bytes
    // whichever start it belongs to.
    const auto buffer = ffi::make_float_buffer(mono, 1, false);
    while (!done.load()) {
      sim().deliver(buffer);
      std::this_thread::yield();
    }
  });
  // Keeps each round's collector for the checks after the feeder has ended.
  std::vector<std::shared_ptr<Received>> others;
  for (int i = 0; i < 20; ++i) {
    MacOSSystemAudio second(kQuick);
    auto [b, b_callback] = Received::make();
    others.push_back(b);
    ASSERT_TRUE(second.start({}, kConfig, b_callback));
    ASSERT_TRUE(second.stop());
  }
  done = true;
  // The feeder uses this function's locals by reference, so it is joined before the results are
  // read. The flush then runs the buffers it left in the queue.
  feeder.join();
  sim().flush();

  // 0.25 times 32767 is 8191.75, truncated to 8191 (ff 1f); -0.25 times 32768 is exactly -8192 (00
  // e0).
  const Bytes expected = {0xff, 0x1f, 0x00, 0xe0};
  std::size_t total = 0;
  for (auto& r : others) {
    for (const auto& bytes : r->take()) {
      EXPECT_EQ(bytes, expected);
      ++total;
    }
  }
  for (const auto& bytes : a->take()) {
    EXPECT_EQ(bytes, expected);
    ++total;
  }
  // Every stop emptied the slot, so the first stream ends up delivering to no one.
  EXPECT_FALSE(callback_slot_occupied());
  // How many buffers arrive depends on thread timing, so the number is recorded and not compared.
  RecordProperty("delivered", static_cast<int>(total));
}

// A failed preflight must come out as unknown, while the request succeeds in both rounds because
// its answer does not depend on the preflight.
TEST_F(SystemAudioCapture, PermissionCheckIsGrantedOrUnknownNeverDenied) {
  for (bool preflight : {true, false}) {
    Script script;
    script.preflight = preflight;
    sim().set_script(script);
    MacOSSystemAudio source(kQuick);
    EXPECT_EQ(source.check_permission(),
              preflight ? PermissionStatus::kGranted : PermissionStatus::kUnknown);
    EXPECT_EQ(source.request_permission(), true);
  }
}

}  // namespace
}  // namespace sorvanel::system_audio::macos
