#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sorvanel::util {
namespace {

using namespace std::chrono;

TEST(Rfc3339Parse, AcceptsValidDateTimesAsUtc) {
  struct Case {
    std::string input;
    std::string utc;  // format_rfc3339 of the result
  };
  const Case cases[] = {
      {"2026-12-17T10:32:55Z", "2026-12-17T10:32:55Z"},
      {"2026-12-17t10:32:55z", "2026-12-17T10:32:55Z"},
      {"2026-12-17T10:32:55+02:00", "2026-12-17T08:32:55Z"},
      {"2026-12-17T23:30:00-01:30", "2026-12-18T01:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-12-17T10:32:55-00:00", "2026-12-17T10:32:55Z"},
      {"2026-12-17T10:32:55.5Z", "2026-12-17T10:32:55.5Z"},
      {"2026-12-17T10:32:55.000Z", "2026-12-17T10:32:55Z"},
      {"2026-12-17T10:32:55.123456789Z", "2026-12-17T10:32:55.123456789Z"},
      // Digits past nanoseconds are dropped, never rounded up.
      {"2026-12-17T10:32:55.99999999999999999999Z", "2026-12-17T10:32:55.999999999Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      // Past year 9999 in UTC, still held exactly.
      {"9999-12-31T23:59:59-23:59", "+10000-01-01T23:58:59Z"},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z"},
      {"1600-03-01T00:00:00+23:59", "1600-02-29T00:01:00Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.input);
    ASSERT_TRUE(t.has_value()) << c.input;
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.input;
  }
}

TEST(Rfc3339Parse, RefusesNearMisses) {
  const char* cases[] = {
      "2026-12-17T10:32:55",         // no offset
      "2026-12-17 10:32:55Z",        // space for T
      " 2026-12-17T10:32:55Z",       // leading space
      "2026-12-17T10:32:55Z ",       // trailing space
      "2026-12-17T10:32:55Z\n",      // trailing newline
      "2026-12-17",                  // date only
      "10:32:55Z",                   // time only
      "2026-12-17T10:32Z",           // no seconds
      "2026-12-17T10:32:55.Z",       // empty fraction
      "2026-12-17T10:32:55,5Z",      // comma fraction
      "2026-12-17T10:32:55+0200",    // offset without colon
      "2026-12-17T10:32:55+02",      // offset without minutes
      "2026-12-17T10:32:55+24:00",   // offset hour
      "2026-12-17T10:32:55+02:60",   // offset minute
      "2026-12-17T10:32:55UTC",      // zone name
      "2026-12-17T10:32:55ZZ",       // extra letter
      "2026-12-17T10:32:55+02:00Z",  // both offsets
      "2025-02-29T12:00:00Z",        // not a leap year
      "1900-02-29T12:00:00Z",        // century, not a leap year
      "2026-04-31T12:00:00Z",        // April has 30 days
      "2026-13-01T12:00:00Z",        // month 13
      "2026-00-10T12:00:00Z",        // month 0
      "2026-01-00T12:00:00Z",        // day 0
      "2026-01-01T24:00:00Z",        // hour 24
      "2026-01-01T12:60:00Z",        // minute 60
      "2016-12-31T23:59:60Z",        // leap second
      "26-12-17T10:32:55Z",          // two-digit year
      "+2026-12-17T10:32:55Z",       // signed year
      "12026-12-17T10:32:55Z",       // five-digit year
      "2026-1-17T10:32:55Z",         // one-digit month
      "2026-12-17T1:32:55Z",         // one-digit hour
      "2026-12-17X10:32:55Z",        // other separator
      "2026/12/17T10:32:55Z",        // slashes
      "２０２６-12-17T10:32:55Z",    // full-width digits
      "2026-12-17T10:32:55.5e3Z",    // exponent
      "",
      "now",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(parse_rfc3339(c).has_value()) << c;
  }
}

TEST(Rfc3339Format, WholeSecondsAndFractions) {
  const auto t = UtcTime::from_parts(sys_days(2026y / 12 / 17) + 10h + 5min + 7s, 120'000'000);
  EXPECT_EQ(format_rfc3339(t), "2026-12-17T10:05:07.12Z");
  EXPECT_EQ(format_rfc3339_seconds(t), "2026-12-17T10:05:07Z");
  EXPECT_EQ(format_rfc3339_seconds(t).size(), 20u);

  const auto before_epoch = UtcTime::from_parts(sys_seconds(-1s), 1);
  EXPECT_EQ(format_rfc3339(before_epoch), "1969-12-31T23:59:59.000000001Z");
  EXPECT_EQ(format_rfc3339_seconds(before_epoch), "1969-12-31T23:59:59Z");

  const auto early = UtcTime::from_parts(sys_days(year(-1) / 12 / 31), 0);
  EXPECT_EQ(format_rfc3339(early), "-0001-12-31T00:00:00Z");
}

TEST(UtcTimeOrder, ComparesInstantsNotTexts) {
  const auto a = parse_rfc3339("2026-12-17T10:00:00+01:00");
  const auto b = parse_rfc3339("2026-12-17T09:00:00Z");
  const auto c = parse_rfc3339("2026-12-17T09:00:00.000000001Z");
  const auto far = parse_rfc3339("9999-01-01T00:00:00Z");
  ASSERT_TRUE(a && b && c && far);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_GT(*far, *c);
  EXPECT_EQ(*c - *b, 1ns);
  EXPECT_EQ(*b - *c, -1ns);
  EXPECT_EQ(*far - *b, nanoseconds::max());  // saturated, not wrapped
  EXPECT_EQ(*b - *far, nanoseconds::min());
  EXPECT_EQ(*b + 1ns, *c);
  EXPECT_EQ(*c - 1ns, *b);
  EXPECT_EQ(format_rfc3339(*b - 1500ms), "2026-12-17T08:59:58.5Z");
  EXPECT_EQ(format_rfc3339(*b + (-1500ms)), "2026-12-17T08:59:58.5Z");
  // The widest durations neither overflow nor lose their nanoseconds.
  EXPECT_EQ((*b + nanoseconds::max()) - *b, nanoseconds::max());
  EXPECT_EQ((*b + nanoseconds::min()) - *b, nanoseconds::min());
  EXPECT_EQ((*b - nanoseconds::max()) - *b, -nanoseconds::max());
  EXPECT_EQ(*b - (*b - nanoseconds::min()), nanoseconds::min());
}

TEST(UtcTimeSystemClock, RoundTripsWhereRepresentable) {
  const auto now = system_clock::now();
  const auto t = UtcTime::from_system_clock(now);
  ASSERT_TRUE(t.to_system_clock().has_value());
  EXPECT_EQ(*t.to_system_clock(), now);
  EXPECT_EQ(t.unix_millis(), duration_cast<milliseconds>(now.time_since_epoch()).count());

  for (auto tp : {system_clock::time_point::max(), system_clock::time_point::min(),
                  system_clock::time_point(-1ns)}) {
    const auto u = UtcTime::from_system_clock(tp);
    ASSERT_TRUE(u.to_system_clock().has_value());
    EXPECT_EQ(*u.to_system_clock(), tp);
  }
  EXPECT_EQ(UtcTime::from_system_clock(system_clock::time_point(-1ns)).unix_millis(), -1);

  const auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  const auto old = parse_rfc3339("1600-01-01T00:00:00Z");
  ASSERT_TRUE(far && old);
  EXPECT_FALSE(far->to_system_clock().has_value());
  EXPECT_FALSE(old->to_system_clock().has_value());
  EXPECT_FALSE(
      (UtcTime::from_system_clock(system_clock::time_point::max()) + 1ns).to_system_clock());
}

}  // namespace
}  // namespace sorvanel::util
