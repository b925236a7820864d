#pragma once

// The pairing compatibility versions of this system, and whether a local override is in
// force. The process reads the installed instance; tests install their own.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/value.h"

class VKPairingCompatibilityVersionInfo {
 public:
  static constexpr int64_t kMinPairingCompatibilityVersion = 0;
  static constexpr int64_t kMaxPairingCompatibilityVersion = 11;

  VKPairingCompatibilityVersionInfo() = default;
  VKPairingCompatibilityVersionInfo(bool overrideActive, int64_t minimum, int64_t maximum)
      : _isOverrideActive(overrideActive), _min(minimum), _max(maximum) {}

  static std::shared_ptr<const VKPairingCompatibilityVersionInfo> systemVersions();
  // nullptr restores the built-in versions.
  static void setSystemVersions(std::shared_ptr<const VKPairingCompatibilityVersionInfo> versions);

  bool isOverrideActive() const { return _isOverrideActive; }
  // The same minimum for every chip on this watch build.
  int64_t minPairingCompatibilityVersionForChipID(const std::optional<platform::Value>&) const { return _min; }
  int64_t maxPairingCompatibilityVersion() const { return _max; }

 private:
  bool _isOverrideActive = false;
  int64_t _min = kMinPairingCompatibilityVersion;
  int64_t _max = kMaxPairingCompatibilityVersion;
};
