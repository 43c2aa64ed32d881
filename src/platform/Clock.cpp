#include "platform/Clock.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace vk {

namespace {

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

double secondsSinceReferenceDate(WallTime time) {
  constexpr double unixToReferenceDate = 978307200.0;
  return std::chrono::duration<double>(time.time_since_epoch()).count() - unixToReferenceDate;
}

std::string iso8601(WallTime time) {
  // Floor, not truncate, so a time just before the epoch keeps its second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char buf[80];  // room for any int fields, so the compiler can prove no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool parseIso8601(const std::string& text, WallTime& out) {
  const std::string_view s = text;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;

  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long nanos = 0;
    int scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds cannot be represented; they are read and dropped.
      nanos += (s[pos] - '0') * static_cast<long long>(scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
    fraction = std::chrono::nanoseconds(nanos);
  }

  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!readDigits(s, pos, 2, oh) || !expect(s, pos, ':') || !readDigits(s, pos, 2, om) || oh > 23 || om > 59)
      return false;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  if (pos != s.size()) return false;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The local time is ahead of UTC by the offset, so UTC is local minus offset.
  // Counted in seconds first: a wall time holds only the years 1678 to 2262.
  const long long seconds = static_cast<long long>(timegm(&tm)) - offsetMinutes * 60LL;
  constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
  if (seconds < -kLimit || seconds > kLimit) return false;
  out = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds)) +
                 std::chrono::duration_cast<WallTime::duration>(fraction));
  return true;
}

}  // namespace vk
