#pragma once

// UTC instants read from and written as RFC 3339 date-times.
//
// `UtcTime` is whole seconds since the Unix epoch (64-bit, on the proleptic
// Gregorian calendar) plus nanoseconds within that second. A nanosecond
// std::chrono::system_clock point only spans the years 1678 to 2262, but
// remote services may send any four-digit year, up to 9999-12-31T23:59:59-23:59
// (which is in the year 10000 in UTC), so those are kept as seconds and
// nanoseconds apart.
//
// Parsing is strict RFC 3339 `date-time`, written by hand on the <chrono>
// calendar types (no lenient format strings):
//   YYYY-MM-DD ("T" | "t") hh:mm:ss [ "." 1*DIGIT ] ("Z" | "z" | ("+" | "-") hh:mm)
// with exactly those digit counts, a real calendar date (Feb 29 only in leap
// years), hours 00-23, minutes and seconds 00-59, offsets up to 23:59, and
// nothing before or after (no white space). A fraction may have any number of
// digits; digits past the ninth are dropped (truncated toward the past).
// A leap second (":60") is refused: nothing here needs one, and accepting it
// would mean inventing an instant the time scale does not have.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::util {

class UtcTime {
 public:
  constexpr UtcTime() = default;

  // `nanos` outside [0, 1e9) is carried into the seconds.
  static UtcTime from_parts(std::chrono::sys_seconds seconds, std::int64_t nanos);
  static UtcTime from_system_clock(std::chrono::system_clock::time_point tp);
  static UtcTime now();

  constexpr std::chrono::sys_seconds seconds() const { return seconds_; }
  constexpr std::uint32_t nanos() const { return nanos_; }

  // Absent when the instant lies outside what system_clock can hold.
  std::optional<std::chrono::system_clock::time_point> to_system_clock() const;

  // Milliseconds since the Unix epoch, rounded toward the past.
  std::int64_t unix_millis() const;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

  friend UtcTime operator+(UtcTime t, std::chrono::nanoseconds d);
  friend UtcTime operator-(UtcTime t, std::chrono::nanoseconds d);
  // Saturates at the limits of std::chrono::nanoseconds (about 292 years).
  friend std::chrono::nanoseconds operator-(const UtcTime& a, const UtcTime& b);

 private:
  std::chrono::sys_seconds seconds_{};
  std::uint32_t nanos_ = 0;
};

// Strict RFC 3339 date-time (see above) as a UTC instant; absent when the
// text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.f]Z": the fraction is written only when not zero,
// with as few digits as keep it exact (at most nine). Years outside 0000-9999
// (only reachable from arithmetic or a far system_clock point) are written
// with a sign and all their digits, which is outside RFC 3339.
std::string format_rfc3339(const UtcTime& t);

// "YYYY-MM-DDThh:mm:ssZ": whole seconds, any fraction dropped.
std::string format_rfc3339_seconds(const UtcTime& t);

}  // namespace sorvanel::util
