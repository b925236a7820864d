/*
 * Keeps one process-wide versions object behind a mutex; readers get shared ownership, so
 * replacing it leaves the object they hold valid.
 */
#include "daemon/core/VKPairingCompatibilityVersionInfo.h"

#include <mutex>

namespace {
std::mutex& versionsMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const VKPairingCompatibilityVersionInfo>& installedVersions() {
  static std::shared_ptr<const VKPairingCompatibilityVersionInfo> v;
  return v;
}
}  // namespace

std::shared_ptr<const VKPairingCompatibilityVersionInfo> VKPairingCompatibilityVersionInfo::systemVersions() {
  std::lock_guard lock(versionsMutex());
  // The slot is empty before first use and after a nullptr was installed; either way the default
  // range, 0 to 11, is built here.
  if (!installedVersions()) installedVersions() = std::make_shared<VKPairingCompatibilityVersionInfo>();
  return installedVersions();
}

void VKPairingCompatibilityVersionInfo::setSystemVersions(
    std::shared_ptr<const VKPairingCompatibilityVersionInfo> versions) {
  std::lock_guard lock(versionsMutex());
  installedVersions() = std::move(versions);
}
