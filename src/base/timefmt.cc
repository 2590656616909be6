/*
 * Formats and parses instants and durations. UTC output floors an instant to whole seconds before
 * the C library breaks it into calendar fields, and its fraction is printed by the helper that
 * durations use too. Parsing an instant uses its own calendar arithmetic: fields are checked,
 * turned into seconds since the epoch, shifted by the zone offset and clamped to what the clock
 * can hold. Malformed text gives nullopt.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace pellomira {
namespace {

// Appends v/10^prec with the fraction's trailing zeros removed, as Go's fmtFrac does.
void AppendFrac(std::string& out, uint64_t& v, int prec) {
  // Digits are taken from the low end, which leaves v divided by 10^prec for the caller. Zeros are
  // skipped until the first non-zero digit: 1500 with prec 3 puts ".5" in front of out and leaves
  // 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (years 0..9999 stay far from overflow).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the counted year.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 days lie between 0000-03-01 and the epoch.
  // 1970-01-01 becomes year 1969, which is era 4, year 369, day 306, so 584388 + 135080 - 719468
  // is 0.
  return era * 146097 + doe - 719468;
}

// The instant `secs` + `nanos` after the epoch; instants the clock cannot hold become its first
// or last one.
SysTime clampedTime(int64_t secs, int64_t nanos) {
  using Rep = SysTime::duration::rep;
  constexpr int64_t kPerSec = SysTime::duration::period::den;
  Rep ticks = 0;
  bool over = __builtin_mul_overflow(secs, kPerSec, &ticks) ||
              __builtin_add_overflow(ticks, nanos * kPerSec / 1000000000, &ticks);
  if (over) return secs < 0 ? SysTime::min() : SysTime::max();
  return SysTime(SysTime::duration(ticks));
}

// Whole seconds since the epoch and the nanoseconds after them, without overflowing at the
// clock's ends.
std::pair<std::time_t, uint64_t> splitSeconds(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division rounds toward zero, so an instant before the epoch is moved back a second to keep the
  // remainder positive: -0.5 s becomes -1 and 500000000.
  if (rem < 0) {
    secs -= 1;
    rem += 1000000000;
  }
  return {static_cast<std::time_t>(secs), static_cast<uint64_t>(rem)};
}

std::tm LocalTm(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::tm UtcTm(SysTime t) {
  std::time_t tt = splitSeconds(t).first;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string FormatTm(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatDuration(Duration d) {
  long long n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest value, whose magnitude does not fit a signed
  // 64-bit integer, from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    // Must run before to_string, since it reduces u to whole units: 250000000 becomes 250, giving
    // "250ms".
    AppendFrac(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    AppendFrac(out, u, 9);
    // For 90 s, "30s" is written first, then u becomes 1 and "1m" goes in front; hours are not
    // folded into days.
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    std::string number(s.substr(0, i));
    if (number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs to the next digit or dot, so "1h30m" is read as 1h and then 30m; a missing
    // unit is empty and fails below.
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string unit(s.substr(0, j));
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += std::strtold(number.c_str(), nullptr) * scale;
  }
  // Stays below the signed 64-bit limit of about 9.22e18, so the conversion and the negation
  // cannot overflow.
  if (total > 9.2e18L) return std::nullopt;
  auto n = static_cast<long long>(std::llround(static_cast<double>(total)));
  return Duration(neg ? -n : n);
}

std::string FormatRFC3339UTC(SysTime t) {
  uint64_t nanos = splitSeconds(t).second;
  std::string frac;
  AppendFrac(frac, nanos, 9);
  return FormatTm(UtcTm(t)) + frac + "Z";
}

std::string FormatRFC3339UTCSeconds(SysTime t) { return FormatTm(UtcTm(t)) + "Z"; }

std::string FormatRFC3339Local(SysTime t) {
  std::tm tm = LocalTm(t);
  long off = tm.tm_gmtoff;
  if (off == 0) return FormatTm(tm) + "Z";
  // The sign is taken before the offset is made positive, as a negative one would put a minus into
  // the numbers too: -12600 gives -03:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return FormatTm(tm) + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm)
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // The first digit weighs 100000000, so .5 adds 500000000; after nine digits scale is 0 and
      // further ones count for nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A positive offset means local time is ahead of UTC, hence the subtraction: 18:04:05+01:00 is
  // 17:04:05 UTC.
  int64_t secs = daysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return clampedTime(secs, nanos);
}

std::string FormatLogTime(SysTime t) { return FormatLocal(t, "%Y/%m/%d %H:%M:%S"); }

std::string FormatLocal(SysTime t, const char* strftime_layout) {
  std::tm tm = LocalTm(t);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_layout, &tm);
  return std::string(buf, n);
}

}  // namespace pellomira
