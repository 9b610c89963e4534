#include "util/time.hpp"

#include <cstdio>
#include <limits>

namespace sorvanel::util {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string format(const UtcTime& t, bool with_fraction) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t.seconds());
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t.seconds() - day};
  const int y = static_cast<int>(ymd.year());
  char buf[64];
  int n;
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04d", y);
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05d", y);
  }
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d",
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                     static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (with_fraction && t.nanos() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", static_cast<unsigned>(t.nanos()));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace

UtcTime UtcTime::from_parts(std::chrono::sys_seconds seconds, std::int64_t nanos) {
  UtcTime t;
  const std::int64_t carry = floor_div(nanos, kNanosPerSecond);
  t.seconds_ = seconds + std::chrono::seconds(carry);
  t.nanos_ = static_cast<std::uint32_t>(nanos - carry * kNanosPerSecond);
  return t;
}

UtcTime UtcTime::from_system_clock(std::chrono::system_clock::time_point tp) {
  namespace c = std::chrono;
  // Split with / and % rather than chrono's floor, whose subtraction back in
  // nanoseconds overflows near the clock's lower limit.
  const std::int64_t ns = c::duration_cast<c::nanoseconds>(tp.time_since_epoch()).count();
  return from_parts(c::sys_seconds(c::seconds(ns / kNanosPerSecond)), ns % kNanosPerSecond);
}

UtcTime UtcTime::now() { return from_system_clock(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> UtcTime::to_system_clock() const {
  using namespace std::chrono;
  // Counted from (seconds + 1) back, so that the last representable second
  // before the negative limit does not overflow on the way.
  std::int64_t s = seconds_.time_since_epoch().count();
  std::int64_t n = nanos_;
  if (s < 0) {
    s += 1;
    n -= kNanosPerSecond;
  }
  std::int64_t total;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, n, &total)) {
    return std::nullopt;
  }
  const nanoseconds ns(total);
  if (ns > duration_cast<nanoseconds>(system_clock::duration::max()) ||
      ns < duration_cast<nanoseconds>(system_clock::duration::min())) {
    return std::nullopt;
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(ns));
}

std::int64_t UtcTime::unix_millis() const {
  return seconds_.time_since_epoch().count() * 1000 + nanos_ / 1'000'000;
}

UtcTime operator+(UtcTime t, std::chrono::nanoseconds d) {
  // Truncating / and % cannot overflow, unlike chrono's floor near the limits.
  const std::chrono::seconds ds(d.count() / kNanosPerSecond);
  return UtcTime::from_parts(t.seconds_ + ds, t.nanos_ + d.count() % kNanosPerSecond);
}

UtcTime operator-(UtcTime t, std::chrono::nanoseconds d) {
  const std::chrono::seconds ds(d.count() / kNanosPerSecond);
  return UtcTime::from_parts(t.seconds_ - ds,
                             static_cast<std::int64_t>(t.nanos_) - d.count() % kNanosPerSecond);
}

std::chrono::nanoseconds operator-(const UtcTime& a, const UtcTime& b) {
  using std::chrono::nanoseconds;
  std::int64_t ds = (a.seconds_ - b.seconds_).count();
  std::int64_t dn = static_cast<std::int64_t>(a.nanos_) - b.nanos_;
  if (ds < 0) {  // as in to_system_clock: stay clear of the negative limit
    ds += 1;
    dn -= kNanosPerSecond;
  }
  std::int64_t total;
  if (__builtin_mul_overflow(ds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, dn, &total)) {
    return ds < 0 ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(total);
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // YYYY-MM-DDThh:mm:ss
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) ||
      s[7] != '-' || !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  return UtcTime::from_parts(local - minutes(offset_minutes), nanos);
}

std::string format_rfc3339(const UtcTime& t) { return format(t, true); }

std::string format_rfc3339_seconds(const UtcTime& t) { return format(t, false); }

}  // namespace sorvanel::util
