/*
 * Checks the stream rules on hand-made values, with no sound server: how properties become an
 * identifier and a name, which streams each kind of filter takes, and how streams fold into a list
 * of applications. The last test is different in kind, since it changes the environment of the
 * test process itself.
 */
#include "system-audio/linux/streams.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "system-audio/linux/mod.hpp"

namespace sorvanel::system_audio::linux {
namespace {

TEST(PlayingStreams, AreNamedByApplicationIdElseTheirBinary) {
  struct Case {
    const char* name;
    StreamProperties properties;
    std::optional<std::string> application;
    std::string shown;
  };
  // The id and the binary are tried in that order, and the name is chosen separately. With a blank
  // id and the binary "mpv" the identifier is "mpv"; with neither, the identifier is absent while
  // the name "Someone" still stands.
  const std::vector<Case> cases = {
      {"application id first",
       {"org.example.Player", "player", "Player", false},
       "org.example.Player",
       "Player"},
      {"binary without an id",
       {std::nullopt, "mpv", "mpv Media Player", false},
       "mpv",
       "mpv Media Player"},
      {"a blank id counts as none", {" \t", "mpv", "mpv", false}, "mpv", "mpv"},
      // Trimmed as the filter from the page is, so a listed id round-trips.
      {"white space trimmed",
       {"\u00a0org.example.Player ", std::nullopt, "Player", false},
       "org.example.Player",
       "Player"},
      {"no name: the identifier", {std::nullopt, "aplay", std::nullopt, false}, "aplay", "aplay"},
      {"blank name: the identifier", {std::nullopt, "aplay", " ", false}, "aplay", "aplay"},
      {"nothing to go by", {std::nullopt, std::nullopt, "Someone", false}, std::nullopt, "Someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index and sink get different values, so that swapping the two would fail the checks below.
    const PlayingStream stream = describe_stream(7, 3, c.properties);
    EXPECT_EQ(stream.index, 7u);
    EXPECT_EQ(stream.sink, 3u);
    EXPECT_EQ(stream.application, c.application);
    EXPECT_EQ(stream.name, c.shown);
    EXPECT_FALSE(stream.own);
  }
  EXPECT_TRUE(describe_stream(1, 1, {"x", "y", "z", true}).own);
}

// Fills a PlayingStream directly, without describe_stream, so identifiers are taken as written and
// are not trimmed.
PlayingStream stream(std::uint32_t index, std::uint32_t sink,
                     std::optional<std::string> application, std::string name = {},
                     bool own = false) {
  return {.index = index,
          .sink = sink,
          .application = std::move(application),
          .name = std::move(name),
          .own = own};
}

TEST(PlayingStreams, FiltersTakeTheirStreamsAndNeverOurOwn) {
  constexpr std::uint32_t kDefault = 1;
  const PlayingStream player = stream(10, kDefault, "org.example.Player");
  // Same application as `player` but on output 2, which separates the rule by output from the rule
  // by identifier.
  const PlayingStream elsewhere = stream(11, 2, "org.example.Player");
  const PlayingStream nameless = stream(12, kDefault, std::nullopt);
  // Shares output and identifier with `player`, so the own mark alone can keep it out.
  const PlayingStream ours = stream(13, kDefault, "org.example.Player", "Ours", true);
  struct Case {
    const char* name;
    std::optional<AudioSourceFilter> filter;
    std::vector<bool> taken;  // player, elsewhere, nameless, ours
  };
  const std::vector<Case> cases = {
      {"no filter: the default output", std::nullopt, {true, false, true, false}},
      {"whole display: the default output",
       AudioSourceFilter::whole_display(),
       {true, false, true, false}},
      {"application: wherever it plays",
       AudioSourceFilter::application("org.example.Player"),
       {true, true, false, false}},
      {"identifiers compare exactly",
       AudioSourceFilter::application("org.example.player"),
       {false, false, false, false}},
      {"a list takes any of its identifiers",
       AudioSourceFilter::application_list({"other", "org.example.Player"}),
       {true, true, false, false}},
      {"an empty list takes nothing",
       AudioSourceFilter::application_list({}),
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> taken;
    // The order here must be that of the `taken` columns in the table, as results are compared by
    // position.
    for (const auto& s : {player, elsewhere, nameless, ours}) {
      taken.push_back(captures(c.filter, s, kDefault));
    }
    EXPECT_EQ(taken, c.taken);
  }
  EXPECT_EQ(wanted_applications(AudioSourceFilter::application_list({"a", "b"})),
            (std::vector<std::string>{"a", "b"}));
  // Empty here means no identifiers were asked for; an empty application list gives the same
  // result, so captures has to tell the two apart by the filter's kind.
  EXPECT_TRUE(wanted_applications(AudioSourceFilter::whole_display()).empty());
}

TEST(PlayingStreams, ListOneEntryPerApplicationInOrderOfTheirFirstStream) {
  // Five streams give two entries: stream 6 repeats "mpv" and loses its other name, 7 has no
  // identifier, and 8 is our own.
  const std::vector<PlayingStream> streams = {
      stream(4, 1, "mpv", "mpv Media Player"), stream(5, 2, "org.example.Call", "Call"),
      stream(6, 1, "mpv", "another name"),     stream(7, 1, std::nullopt, "nameless"),
      stream(8, 1, "sorvanel", "Ours", true),
  };
  EXPECT_EQ(applications(streams),
            (std::vector<AudioSourceInfo>{{"mpv", "mpv Media Player", "mpv"},
                                          {"org.example.Call", "Call", "org.example.Call"}}));
  EXPECT_TRUE(applications({}).empty());
}

TEST(OwnAudio, TheMarkIsInTheEnvironmentForEveryProcessStartedAfterwards) {
  EXPECT_EQ(own_audio_environment_entry(), "PULSE_PROP_sorvanel.own-audio=1");
  // Called twice to show that repeating it leaves the value at "1". The test does not take the
  // mark out again, so later tests in the same process must not count on its absence.
  mark_own_audio();
  mark_own_audio();
  const char* value = ::getenv("PULSE_PROP_sorvanel.own-audio");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "1");
}

}  // namespace
}  // namespace sorvanel::system_audio::linux
