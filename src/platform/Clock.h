#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vk {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic system uptime.
  virtual uint64_t uptimeNanoseconds() const = 0;
  virtual WallTime now() const = 0;
  double uptimeSeconds() const { return static_cast<double>(uptimeNanoseconds()) / 1e9; }
};

class Uuids {
 public:
  virtual ~Uuids() = default;
  // Canonical upper-case text form, 8-4-4-4-12.
  virtual std::string make() = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [low, high).
  virtual double uniform(double low, double high) = 0;
};

// Seconds since 2001-01-01 00:00:00 UTC (the reference date of stored
// timestamps such as "com.vantrelkesto.syntheticKeySuppressionUntil").
double secondsSinceReferenceDate(WallTime time);

// ISO-8601 UTC with whole seconds: 2026-12-14T13:33:34Z.
std::string iso8601(WallTime time);
// Parses the form above (a fractional part and a numeric offset are accepted too).
bool parseIso8601(const std::string& text, WallTime& out);

}  // namespace vk
