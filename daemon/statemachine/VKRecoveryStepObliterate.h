#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryManager.h"

// Erases the watch. Listed from the moment pairing is first set up with erasing off; the
// paths that decide the watch must be erased switch it on, choose the kind of erase and
// add reason tokens. The same object serves callers that erase at once
// (obliterationTrigger), at most once per object.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepObliterate : public VKRecoveryStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepObliterate";
  static constexpr double kTimeoutSeconds = 140;
  static constexpr double kESimDeletionTimeoutSeconds = 120;
  static constexpr const char* kRecoveryReason = "VeskRegistry recovery";
  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kDisableObliterationKey = "DisableObliteration";
  static constexpr const char* kTelephonyCapabilityKey = "HasTelephony";

  // `facilities`: the device erase, device attributes and preferences the erase uses.
  explicit VKRecoveryStepObliterate(const VKStateMachineFacilities& facilities) : _facilities(facilities) {}
  static std::shared_ptr<VKRecoveryStepObliterate> init(const VKStateMachineFacilities& facilities) {
    return std::make_shared<VKRecoveryStepObliterate>(facilities);
  }
  static std::shared_ptr<VKRecoveryStepObliterate> initWithDeviceRegistryStatePath(
      const std::string& path, const VKStateMachineFacilities& facilities);

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  bool isEqual(const VKRecoveryStep& other) const override;
  size_t hash() const;
  std::string description() const override;

  void setObliterationEnabled(bool enabled);
  void setObliterationEnabled() { setObliterationEnabled(true); }
  void clearObliterationEnabled() { setObliterationEnabled(false); }
  bool isObliterationEnabled() const;
  void setBrickEnabled(bool enabled);
  void setBrickEnabled() { setBrickEnabled(true); }
  void clearBrickEnabled() { setBrickEnabled(false); }
  bool isBrickEnabled() const;
  void setPreserveESimEnabled(bool enabled);
  void setPreserveESimEnabled() { setPreserveESimEnabled(true); }
  void clearPreserveESimEnabled() { setPreserveESimEnabled(false); }
  bool isPreserveESimEnabled() const;
  void setAlreadyObliterated();
  bool hasAlreadyObliterated() const;

  void obliterationMessageAdd(const std::string& token);
  void obliterationMessageClear();
  std::string _obliterationMessage() const;

  std::vector<std::string> _obliterationExclusionPaths();
  void eraseCellularSettings();
  // Erases now, once per object; blocks the caller (up to 120 s for the eSIM profiles,
  // plus the baseband erase and the erase call).
  void obliterationTrigger(const std::string& reason);

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  void useFacilities(const VKStateMachineFacilities& facilities) override;

  std::optional<std::string> statePath() const { return _statePath; }
  void setStatePath(const std::optional<std::string>& path) { _statePath = path; }

 private:
  void _lock() const { _mutex.lock(); }
  void _unlock() const { _mutex.unlock(); }
  VKStateMachineFacilities _facilitiesInUse() const;

  mutable std::mutex _mutex;  // the four flags and the message
  bool _obliterationEnabled = false;
  bool _brickEnabled = false;
  bool _preserveESimEnabled = false;
  bool _alreadyObliterated = false;
  std::string _message;
  std::optional<std::string> _statePath;
  VKStateMachineFacilities _facilities;  // under _mutex: a manager may hand them on while a trigger runs
};
