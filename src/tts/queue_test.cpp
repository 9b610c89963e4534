/*
 * Drives the bounded queue through enqueue, pop_pending and clear on a single thread, setting its
 * public flags by hand. Ids are fresh UUIDs and cannot be predicted, so whole items are compared
 * only with copies taken from the queue earlier; elsewhere the tests look at text, language or the
 * shape of the id.
 */
#include "tts/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::tts {
namespace {

constexpr TtsOutputRoute kSpeaker = TtsOutputRoute::kSpeaker;

// A new queue has speech switched off and would refuse every offer.
TtsQueue enabled_queue() {
  TtsQueue q;
  q.enabled = true;
  return q;
}

std::vector<std::string> texts(const TtsQueue& q) {
  std::vector<std::string> out;
  for (const auto& item : q.items()) out.push_back(item.text);
  return out;
}

TEST(TtsQueue, RefusedOffersChangeNothing) {
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
    TtsOutputRoute route;
  };
  // The bytes C2 A0 and E3 80 80 are U+00A0 and U+3000, so trimming that knew only ASCII white
  // space would wrongly accept that row.
  const Case cases[] = {
      {"spaces, tabs and line breaks", " \t\r\n \n", true, TtsOutputRoute::kSpeaker},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80", true, TtsOutputRoute::kSpeaker},
      {"empty", "", true, TtsOutputRoute::kEarphone},
      {"speech off", "hello", false, TtsOutputRoute::kSpeaker},
      {"muted", "hello", true, TtsOutputRoute::kMute},
  };
  for (const auto& c : cases) {
    TtsQueue q;
    q.enabled = true;
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(q.enqueue("line " + std::to_string(i), "en", kSpeaker));
    // This must be a copy, since items() returns a reference to the live deque and would otherwise
    // be compared with itself.
    const auto before = q.items();
    // Set only after the filling, because with speech off the ten lines would have been refused.
    q.enabled = c.enabled;
    EXPECT_FALSE(q.enqueue(c.text, "en", c.route)) << c.name;
    // A full queue shows that a refusal happens before any eviction.
    EXPECT_EQ(q.items(), before) << c.name;
  }
}

TEST(TtsQueue, AcceptedOffersAreTrimmedAndKeepTheLanguageAsGiven) {
  struct Case {
    std::string text;
    std::string lang;
    TtsOutputRoute route;
    std::string stored_text;
  };
  // Only the ends are trimmed: the double space between the words stays, and two Hangul syllables
  // lose the wide space before and the no-break space after them. The language "EN " keeps both
  // its case and its space.
  const Case cases[] = {
      {"hello", "en", TtsOutputRoute::kSpeaker, "hello"},
      {"hello", "en", TtsOutputRoute::kEarphone, "hello"},
      {"  two  words \n", "ko", TtsOutputRoute::kSpeaker, "two  words"},
      {"\xE3\x80\x80\xEC\x95\x88\xEB\x85\x95\xC2\xA0", "ko", TtsOutputRoute::kSpeaker,
       "\xEC\x95\x88\xEB\x85\x95"},
      {"hi", "EN ", TtsOutputRoute::kSpeaker, "hi"},
  };
  for (const auto& c : cases) {
    TtsQueue q = enabled_queue();
    ASSERT_TRUE(q.enqueue(c.text, c.lang, c.route)) << c.text;
    ASSERT_EQ(q.size(), 1u);
    const TtsQueueItem& item = q.items().front();
    EXPECT_EQ(item.text, c.stored_text);
    EXPECT_EQ(item.lang, c.lang);
  }
}

TEST(TtsQueue, IdsAreFreshPrefixedLowerCaseUuids) {
  TtsQueue q = enabled_queue();
  // The same text is offered twice on purpose: duplicates are not merged, and each gets its own
  // id.
  ASSERT_TRUE(q.enqueue("same", "en", TtsOutputRoute::kSpeaker));
  ASSERT_TRUE(q.enqueue("same", "en", TtsOutputRoute::kSpeaker));
  const std::string a = q.items()[0].id;
  const std::string b = q.items()[1].id;
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 40u) << id;
    EXPECT_EQ(id.substr(0, 4), "tts_");
    const std::string uuid = id.substr(4);
    // Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
    // Upper-case hex digits fail the check.
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(uuid[i], '-') << id;
      } else {
        EXPECT_TRUE((uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(uuid[14], '4') << id;  // version 4
  }
}

TEST(TtsQueue, TheEleventhOfferEvictsTheOldestWaitingLine) {
  TtsQueue q = enabled_queue();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.enqueue(std::to_string(i), "en", kSpeaker));
  // The item being worked on is outside the queue and plays no part.
  q.playing = true;
  ASSERT_TRUE(q.enqueue("10", "en", TtsOutputRoute::kSpeaker));
  EXPECT_EQ(texts(q),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  ASSERT_TRUE(q.enqueue("11", "en", TtsOutputRoute::kSpeaker));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.items().front().text, "2");
  EXPECT_EQ(q.items().back().text, "11");
}

TEST(TtsQueue, PopsFirstInFirstOutAndLeavesTheFlags) {
  TtsQueue q = enabled_queue();
  EXPECT_EQ(q.pop_pending(), std::nullopt);
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(t, "en", kSpeaker));
  // A copy taken before the pops, because they shrink the deque it came from.
  const auto ids = q.items();
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = q.pop_pending();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, ids[i]);
  }
  EXPECT_EQ(q.pop_pending(), std::nullopt);
  EXPECT_TRUE(q.enabled);
  // Popping does not set the busy flag; whoever takes an item has to do that.
  EXPECT_FALSE(q.playing);
}

TEST(TtsQueue, ClearEmptiesAndIdlesButKeepsTheSwitch) {
  for (const bool enabled : {true, false}) {
    TtsQueue q = enabled_queue();
    ASSERT_TRUE(q.enqueue("a", "en", kSpeaker));
    ASSERT_TRUE(q.enqueue("b", "en", kSpeaker));
    q.playing = true;
    // Switched after the two offers, which need speech on to be accepted.
    q.enabled = enabled;
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.playing);
    EXPECT_EQ(q.enabled, enabled);
    // The queue stays usable after clearing, and the kept switch alone decides whether this offer
    // is taken.
    EXPECT_EQ(q.enqueue("c", "en", kSpeaker), enabled);
  }
}

}  // namespace
}  // namespace sorvanel::tts
