/*
 * Erases the device as a recovery step, provided obliteration was enabled on it. start moves the
 * work to a global queue, where obliterationTrigger deletes eSIM profiles, resets cellular
 * settings and then requests the erase, in that order because the erase comes last. Flags, message
 * and facilities are shared between callers and that queue, so they are reached through accessors
 * that lock _mutex. The step counts as finished when the trigger returns, even if the erase failed
 * or was skipped.
 */
#include "daemon/statemachine/VKRecoveryStepObliterate.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/dispatch/semaphore.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/format.h"
#include "platform/runtime/wiring.h"
#include "platform/time/clock.h"

namespace {
platform::LogRef obliterateLog() { return vk_daemon_log(); }
const char* yesNo(bool flag) { return flag ? "YES" : "NO"; }
}  // namespace

std::shared_ptr<VKRecoveryStepObliterate> VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(
    const std::string& path, const VKStateMachineFacilities& facilities) {
  // The state path is set here or in decode, and it is what isEqual compares.
  auto step = init(facilities);
  step->_statePath = path;
  return step;
}

void VKRecoveryStepObliterate::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeBool_forKey(isObliterationEnabled(), "obliterationEnabled");
  coder.encodeBool_forKey(isBrickEnabled(), "brickEnabled");
  coder.encodeString_forKey(_obliterationMessage(), "obliterationMessage");
  // Written only when present, so decoding gives back a missing path rather than an empty one.
  if (_statePath) coder.encodeString_forKey(*_statePath, "statePath");
}

// A decoded step gets its facilities from the manager that holds it.
std::shared_ptr<platform::SecureCoding> VKRecoveryStepObliterate::decode(platform::KeyedUnarchiver& coder) {
  // The facilities are not stored; useFacilities must supply them before the trigger runs.
  auto step = init({});
  step->_obliterationEnabled = coder.decodeBoolForKey("obliterationEnabled");
  step->_brickEnabled = coder.decodeBoolForKey("brickEnabled");
  // An archive without a message yields an empty one and is not rejected for that alone.
  step->_message = coder.decodeStringForKey("obliterationMessage").value_or("");
  step->_statePath = coder.decodeStringForKey("statePath");
  // Checked after the reads, so a failure in any of them discards the whole step.
  if (coder.hasFailed()) return nullptr;
  return step;
}

bool VKRecoveryStepObliterate::isEqual(const VKRecoveryStep& other) const {
  // An object equals itself even without a path, which the path comparison below would deny.
  if (this == &other) return true;
  if (!other.isKindOfClass(className())) return false;
  auto* erase = dynamic_cast<const VKRecoveryStepObliterate*>(&other);
  // Two missing paths name no state directory, so they are not the same step.
  return erase && _statePath && erase->_statePath && *_statePath == *erase->_statePath;
}

// Equal steps have equal paths and therefore equal hashes. Steps without a path all hash to 0 but
// still differ from one another.
size_t VKRecoveryStepObliterate::hash() const { return _statePath ? std::hash<std::string>()(*_statePath) : 0; }

std::string VKRecoveryStepObliterate::description() const {
  return platform::format("%@ ObliterationEnabled: %@ BrickEnabled: %@ DeviceRegistryStatePath: %@ PreserveESimEnabled: %@",
                          className(), yesNo(isObliterationEnabled()), yesNo(isBrickEnabled()),
                          _statePath ? *_statePath : std::string("(null)"), yesNo(isPreserveESimEnabled()));
}

void VKRecoveryStepObliterate::setObliterationEnabled(bool enabled) {
  // std::mutex is not recursive, so no method here may call one of these accessors while it holds
  // _mutex.
  std::lock_guard<std::mutex> lock(_mutex);
  _obliterationEnabled = enabled;
}
bool VKRecoveryStepObliterate::isObliterationEnabled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _obliterationEnabled;
}
void VKRecoveryStepObliterate::setBrickEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(_mutex);
  _brickEnabled = enabled;
}
bool VKRecoveryStepObliterate::isBrickEnabled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _brickEnabled;
}
void VKRecoveryStepObliterate::setPreserveESimEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(_mutex);
  _preserveESimEnabled = enabled;
}
bool VKRecoveryStepObliterate::isPreserveESimEnabled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _preserveESimEnabled;
}
void VKRecoveryStepObliterate::setAlreadyObliterated() {
  std::lock_guard<std::mutex> lock(_mutex);
  _alreadyObliterated = true;
}
bool VKRecoveryStepObliterate::hasAlreadyObliterated() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _alreadyObliterated;
}

void VKRecoveryStepObliterate::obliterationMessageAdd(const std::string& token) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Each token ends in a slash, so the reason can be appended directly: adding "a" and "b" with
  // the reason "r" gives "a/b/r".
  _message += token + "/";
}
void VKRecoveryStepObliterate::obliterationMessageClear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _message.clear();
}
std::string VKRecoveryStepObliterate::_obliterationMessage() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _message;
}

void VKRecoveryStepObliterate::useFacilities(const VKStateMachineFacilities& facilities) {
  std::lock_guard<std::mutex> lock(_mutex);
  _facilities = facilities;
}
VKStateMachineFacilities VKRecoveryStepObliterate::_facilitiesInUse() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Returns a copy, so callers use the facilities without holding the lock and are unaffected by a
  // later useFacilities.
  return _facilities;
}

// Combines two fixed paths with those the erase service wants kept; the trigger passes the result
// as the erase's exclusions.
std::vector<std::string> VKRecoveryStepObliterate::_obliterationExclusionPaths() {
  std::vector<std::string> paths{"/var/mobile/Media/Zuvio_Control/Zuvio/FirstTime",
                                 "/var/mobile/Media/Zuvio_Control/Zuvio/ShowWarranty"};
  auto deviceErase = _facilitiesInUse().deviceErase;
  for (auto& path : VESK_REQUIRE_WIRED(kClassName, deviceErase)->pathsToKeepAcrossWipe())
    paths.push_back(std::move(path));
  return paths;
}

void VKRecoveryStepObliterate::eraseCellularSettings() {
  auto deviceErase = _facilitiesInUse().deviceErase;
  auto connection = VESK_REQUIRE_WIRED(kClassName, deviceErase)->openTelephonyConnection();
  // If no telephony connection can be opened, the settings are left as they are and the trigger
  // carries on.
  if (!connection) return;
  connection->eraseBasebandSettings(platform::deviceerase::kBasebandEraseEFS);
  connection->resetModem(platform::deviceerase::kBasebandEraseEFS);
}

void VKRecoveryStepObliterate::obliterationTrigger(const std::string& reason) {
  // Once an earlier trigger on this object has reached the erase request, a second one does
  // nothing.
  if (hasAlreadyObliterated()) return;
  const auto facilities = _facilitiesInUse();
  auto services = VESK_REQUIRE_WIRED(kClassName, facilities.deviceErase);

  if (!isPreserveESimEnabled()) {
    obliterateLog()->logDefault("VKRecovery: Deleting ESim");
    // The eSIM deletion runs on another queue so that a stuck telephony call cannot hold up the
    // erase for good. The block captures services and semaphore by value, as it may outlive this
    // wait.
    auto done = platform::DispatchSemaphore::create(0);
    platform::DispatchQueue::global(0x11)->async([services, done] {
      // When no connection opens, nothing is deleted, yet the semaphore is still signalled, so the
      // log below then says complete.
      if (auto connection = services->openTelephonyConnection()) connection->eraseAllESimUserProfiles();
      done->signal();
    });
    // A false result means the time ran out; the deletion is not cancelled and may still be
    // running while the erase goes ahead.
    if (!done->wait(static_cast<int64_t>(kESimDeletionTimeoutSeconds * platform::Clock::kNanosPerSecond))) {
      obliterateLog()->logDefault("VKRecovery: Timeout deleting ESim");
    } else {
      obliterateLog()->logDefault("VKRecovery: ESim deletion complete");
    }
  }

  auto telephony = VESK_REQUIRE_WIRED(kClassName, facilities.deviceAttributes)->copyAnswer(kTelephonyCapabilityKey);
  // A missing answer or one that is not a boolean counts as no telephony, and the cellular reset
  // is skipped.
  if (telephony && telephony->asBool().value_or(false)) {
    obliterateLog()->logDefault("VKRecovery: Erasing cellular settings");
    eraseCellularSettings();
    obliterateLog()->logDefault("VKRecovery: Erasing cellular settings completed");
  }

  platform::Value::Array exclusions;
  for (const auto& path : _obliterationExclusionPaths()) exclusions.emplace_back(path);
  // The brick flag picks the erase type, and the message is the collected tokens followed by this
  // call's reason.
  platform::Value::Dictionary options{
      {platform::Value("ObliterationType"),
       platform::Value(isBrickEnabled() ? "ObliterationTypeWipeAndBrick" : "ObliterateDataPartition")},
      {platform::Value("DisplayProgressBar"), platform::Value(true)},
      {platform::Value("ObliterationMessage"), platform::Value(_obliterationMessage() + reason)},
      {platform::Value("ExclusionPaths"), platform::Value(std::move(exclusions))},
      {platform::Value("IgnoreMissingPath"), platform::Value(true)},
  };
  obliterateLog()->logDefault("VKRecovery: Triggering obliteration with options: %@", platform::Value(options));
  // Set before the preference check and the erase, so a trigger stopped by the preference or a
  // failed erase is not repeated on this object.
  setAlreadyObliterated();

  // The preference that blocks the erase is consulted on internal installs only; elsewhere it has
  // no effect. By this point the eSIM and cellular work has already been done.
  if (_VKIsInternalInstall()) {
    auto disabled =
        VESK_REQUIRE_WIRED(kClassName, facilities.preferences)->copyValue(kPreferencesDomain, kDisableObliterationKey);
    if (disabled && disabled->asBool().value_or(false)) {
      obliterateLog()->logDefault("VKRecovery: Obliteration disabled by the %{public}@ preference; not erasing",
                                  kDisableObliterationKey);
      return;
    }
  }
  // A nonzero result is logged and not passed on, so start's block still reports the step
  // finished.
  if (services->obliterate(options) != 0) obliterateLog()->logError("VKRecovery: Obliteration failure");
}

double VKRecoveryStepObliterate::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  // Without the enable flag nothing is queued and stepFinished is not called; the flag is not read
  // again once the block is queued.
  if (!isObliterationEnabled()) return 0;
  auto self = std::static_pointer_cast<VKRecoveryStepObliterate>(shared_from_this());
  platform::DispatchQueue::global(0x19)->async([self, operation] {
    self->obliterationTrigger(kRecoveryReason);
    operation->stepFinished(self);
  });
  return kTimeoutSeconds;
}

// The erase waits for the remote unpair, the daemon shutdown and both resets, since it ends the
// use of the device's data.
std::vector<std::string> VKRecoveryStepObliterate::dependencies() const {
  return {VKRecoveryStepNames::kRemoteUnpair, VKRecoveryStepNames::kDisableDaemons, VKRecoveryStepNames::kResetNVRAM,
          VKRecoveryStepNames::kVelmoraReset};
}
