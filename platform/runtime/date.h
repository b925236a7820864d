#pragma once

#include <compare>
#include <string>

namespace platform {

// A point in wall time: seconds since 2001-01-01 00:00:00 UTC.
class Date {
 public:
  Date() = default;
  explicit Date(double secondsSinceReferenceDate) : seconds_(secondsSinceReferenceDate) {}

  static Date now();  // from platform::Clock's wall time (virtual under a TaskEnvironment)
  static Date fromUnixTime(double secondsSince1970);
  static constexpr double kReferenceDateUnixOffset = 978307200.0;

  double timeIntervalSinceReferenceDate() const { return seconds_; }
  double timeIntervalSince1970() const { return seconds_ + kReferenceDateUnixOffset; }
  double timeIntervalSinceDate(const Date& other) const { return seconds_ - other.seconds_; }
  Date dateByAddingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

  // "2026-12-21 09:45:58 +0000"
  std::string description() const;

  auto operator<=>(const Date&) const = default;

 private:
  double seconds_ = 0;
};

}  // namespace platform
