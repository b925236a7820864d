/*
 * Runs a pairing attempt for either side, phone or watch. Entry points store a mode, strategy,
 * style and name, then call update(), which creates whatever the mode still lacks; component
 * events lead back to update(). A Bluetooth success continues through bluetoothPairingSucceeded(),
 * the local pairing's add and connect, and the creation of the pairing store. Three flags in the
 * state machine's state (Bluetooth, messaging account, initial properties) must be set before
 * readyCheck() switches to Finish mode. tearDown() raises _attempt, so completions of an earlier
 * attempt can be told apart and dropped. The work belongs on EPFactory::queue().
 */
#include "daemon/bluetooth/VKExtensiblePair.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPScalablePipeManager.h"
#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "daemon/bluetooth/VKConcurrentPipeManager.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/mxr/mxr.h"
#include "platform/notify/notify.h"

// Gives nullptr for a number outside the known strategies; strategyName() turns that into "(null)"
// for log lines.
const char* VKExtensiblePair::stringFromPairingStrategy(VKPairingStrategy strategy) {
  switch (strategy) {
    case VKPairingStrategyUnknown:
      return "VKPairingStrategyUnknown";
    case VKPairingStrategySimultaneous:
      return "VKPairingStrategySimultaneous";
    case VKPairingStrategySequential:
      return "VKPairingStrategySequential";
    default:
      return nullptr;
  }
}

// Builds the record the phone writes to the watch: the magic bytes, then the strategy at index 4
// and the style at index 5, where pairingStrategyFromData_andStyle() reads them. Just the low byte
// of each is sent, so a value of 0x102 would go out as 2.
platform::Data VKExtensiblePair::dataFromPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style) {
  platform::Data data(std::begin(kStrategyRecordMagic), std::end(kStrategyRecordMagic));
  data.push_back(static_cast<uint8_t>(strategy & 0xFF));
  data.push_back(static_cast<uint8_t>(style & 0xFF));
  return data;
}

VKPairingStrategy VKExtensiblePair::pairingStrategyFromData_andStyle(const platform::Data& data,
                                                                   VKPairingStyle* style) {
  // Set before the record is checked, so the caller gets a defined style for a malformed record
  // too.
  if (style) *style = VKPairingStyleNone;
  // The length test comes first, which keeps the comparison and the reads of data[4] and data[5]
  // inside the buffer. The magic is compared as unsigned bytes, since a plain char may be
  // negative.
  if (data.size() != kStrategyRecordLength ||
      !std::equal(std::begin(kStrategyRecordMagic), std::end(kStrategyRecordMagic), data.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
    return VKPairingStrategyUnknown;
  // Bytes from the peer are narrowed to the values in use: 1 and 2 pass, a 3 becomes 0. Strategy
  // and style are judged separately, so one can be known while the other is 0.
  auto known = [](uint8_t v) -> uint32_t { return v == 1 || v == 2 ? v : 0; };
  if (style) *style = known(data[5]);
  return known(data[4]);
}

VKPairingStrategy VKExtensiblePair::pairingStrategyFromAdvertisedName(std::string_view advertisedName) {
  auto info = VKAdvertisingInfoFromPayload(advertisedName);
  vk_daemon_log()->logDefault("VKAdvertisingInfoFromPayload pulled %@ out of %@",
                              info ? platform::Value(*info) : platform::Value(), std::string(advertisedName));
  // A name that does not decode gives 0, just as a version character '0' does, and both end as
  // Unknown. '1' selects Simultaneous; '2' and higher digits select Sequential, so 'a', worth 10,
  // does too.
  int64_t version = VKAdvertisingInfoInteger(info, VKAdvertisingInfoVersionKey);
  if (version == 1) return VKPairingStrategySimultaneous;
  if (version >= 2) return VKPairingStrategySequential;
  return VKPairingStrategyUnknown;
}

// ---------------------------------------------------------------------------------------
// The coordinator

using platform::UUID;
using platform::Value;

namespace {

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

std::string strategyName(VKPairingStrategy strategy) {
  const char* name = VKExtensiblePair::stringFromPairingStrategy(strategy);
  return name ? name : "(null)";
}

std::string uuidText(const std::optional<UUID>& uuid) { return uuid ? uuid->string() : std::string("(null)"); }

// A few progress lines go to standard output as well, for runs by hand.
void toStandardOutput(const std::string& line) {
  // Flushed after the line so that it shows at once even when standard output is a pipe or a file.
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What a starting mode reports: the event name written to the machine's state and the type for the
// pairing report, 1 for out-of-band and 2 for passcode on both sides.
struct ModeInfo {
  const char* startEvent;
  uint32_t pairingType;
};
// Inactive and Finish give nullopt, which applyModeChange() uses to tell a starting mode from an
// ending one.
std::optional<ModeInfo> modeInfo(VKPairingMode mode) {
  switch (mode) {
    case VKPairingModeCompanionOOB: return ModeInfo{"QLNCompanionOOBPairRequest", 1};
    case VKPairingModeCompanionPasscode: return ModeInfo{"QLNCompanionPasscodePairRequest", 2};
    case VKPairingModeWatchOOB: return ModeInfo{"QLNWobbetOOBPairRequest", 1};
    case VKPairingModeWatchPasscode: return ModeInfo{"QLNWobbetPasscodePairRequest", 2};
    default: return std::nullopt;
  }
}

bool isCompanionMode(VKPairingMode mode) {
  return mode == VKPairingModeCompanionOOB || mode == VKPairingModeCompanionPasscode;
}
bool isWatchMode(VKPairingMode mode) { return mode == VKPairingModeWatchOOB || mode == VKPairingModeWatchPasscode; }

// Invalidates before releasing, because another holder of the same pointer would otherwise keep
// the resource in use. An empty handle is left alone, so callers need no test of their own.
template <typename Handle>
void drop(std::shared_ptr<Handle>& handle) {
  if (!handle) return;
  handle->invalidate();
  handle.reset();
}

}  // namespace

// Builds the pair in two steps because update() calls shared_from_this(), which throws inside a
// constructor. The first update is queued, so the caller need not be on the factory's queue, and
// it is skipped if the pair is gone by then. Without a step factory the attempt runs but adds no
// recovery steps.
std::shared_ptr<VKExtensiblePair> VKExtensiblePair::initWithFactory(
    const std::shared_ptr<EPFactory>& factory,
    std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
    std::shared_ptr<VKRecoveryStepFactory> stepFactory) {
  auto pair = std::make_shared<VKExtensiblePair>(factory, std::move(deviceAttributes));
  pair->_stepFactory = std::move(stepFactory);
  std::weak_ptr<VKExtensiblePair> weak = pair;
  EPFactory::queue()->async([weak] {
    if (auto self = weak.lock()) self->update();
  });
  return pair;
}

VKExtensiblePair::VKExtensiblePair(std::shared_ptr<EPFactory> factory,
                                   std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes)
    : _factory(std::move(factory)),
      _deviceAttributes(std::move(deviceAttributes)),
      _sequence("VKExtensiblePair", EPFactory::queue()) {}

// The timers have to be stopped here: the block given to setTimerDuration_withBlock() runs even
// when the pair no longer exists.
VKExtensiblePair::~VKExtensiblePair() {
  if (_timer) _timer->invalidate();
  if (_currentTimer) _currentTimer->cancel();
}

// The machine is held weakly. Once it is gone this gives nullptr, the getters below answer nullopt
// and the setters drop their value.
std::shared_ptr<VKStateMachineStateInterface> VKExtensiblePair::state() const {
  auto machine = _machine.lock();
  return machine ? machine->machineState() : nullptr;
}

// --- values kept in the machine's state

std::optional<UUID> VKExtensiblePair::vkDeviceUUID() const {
  auto s = state();
  return s ? s->deviceID() : std::nullopt;
}
// Unlike the setters for the name and the key, this one does not call update(). A caller that
// wants the new ID acted on has to trigger the update itself, as the completion in
// setUpAttemptOnce() does.
void VKExtensiblePair::setVkDeviceUUID(const std::optional<UUID>& uuid) {
  if (auto s = state()) s->setDeviceID(uuid);
}
std::optional<std::string> VKExtensiblePair::advertisedName() const {
  auto s = state();
  return s ? s->advertisedName() : std::nullopt;
}
void VKExtensiblePair::setAdvertisedName(const std::optional<std::string>& name) {
  if (auto s = state()) s->setAdvertisedName(name);
  update();
}
std::optional<platform::Data> VKExtensiblePair::oobKey() const {
  auto s = state();
  return s ? s->operationOOBKey() : std::nullopt;
}
// The update() here can be a nested one, since setUpWatchComponents() calls this from inside
// update(). The recursion ends because the inner pass finds the stored key equal to the
// generator's.
void VKExtensiblePair::setOobKey(const std::optional<platform::Data>& key) {
  if (auto s = state()) s->setOperationOOBKey(key);
  update();
}
std::optional<uint32_t> VKExtensiblePair::passcode() const {
  auto s = state();
  return s ? s->operationPasscode() : std::nullopt;
}
void VKExtensiblePair::setPasscode(const std::optional<uint32_t>& passcode) {
  if (auto s = state()) s->setOperationPasscode(passcode);
}

// --- entry points

void VKExtensiblePair::resetWithMachine(const std::shared_ptr<VKStateMachineInterface>& machine) {
  VESK_CHECK_SEQUENCE(_sequence);
  vk_daemon_log()->logDefault("ExtensiblePair: resetWithMachine (%s)", machine ? "machine" : "nil");
  // The machine is replaced before the mode changes, so a teardown that follows clears the fields
  // of the new machine's state and not those of the old one.
  _machine = machine;
  setPairingMode(VKPairingModeInactive);
}

// Records the wish and lets applyModeChange() carry it out inside update(). A call made during an
// update is therefore handled by a nested update, and the outer one stops when it sees that the
// mode moved on. Setting the current mode again causes no teardown.
void VKExtensiblePair::setPairingMode(VKPairingMode mode) {
  VESK_CHECK_SEQUENCE(_sequence);
  _nextPairingMode = mode;
  update();
}

void VKExtensiblePair::setPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style) {
  if (strategy != _pairingStrategy)
    vk_daemon_log()->logDefault("Switching to pairing strategy %@", strategyName(strategy));
  _pairingStrategy = strategy;
  _pairingStyle = style;
  update();
}

// Starts advertising on the watch. Simultaneous is the assumed strategy until the phone writes a
// record that says otherwise, see advertiser_receivedData(). The block is kept even when a pairing
// is already running; the closing update() releases it once the attempt counts as underway.
void VKExtensiblePair::advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(
    const std::string& name, VKPairingMode mode, std::function<void()> getStartedBlock) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (getStartedBlock) _startupBlocks.push_back(std::move(getStartedBlock));
  if (!isPairing()) {
    setPairingStrategy_andStyle(VKPairingStrategySimultaneous,
                                mode == VKPairingModeWatchOOB ? VKPairingStyleOOB : VKPairingStylePasscode);
    setAdvertisedName(name);
    setPairingMode(mode);
  }
  update();
}

// Starts the phone's out-of-band pairing; a call during a running pairing is ignored. The watchdog
// can be armed before the mode is set because entering a starting mode does not tear down. The key
// is stored before the daemon is told that it changed.
void VKExtensiblePair::discoverAndPairWithAdvertisedName_andOOBKey(const std::string& name, const platform::Data& key) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (isPairing()) return;
  setPairingTimer();
  setPairingStrategy_andStyle(pairingStrategyFromAdvertisedName(name), VKPairingStyleOOB);
  setAdvertisedName(name);
  setPairingMode(VKPairingModeCompanionOOB);
  setOobKey(key);
  if (auto daemon = delegate()) daemon->sendQLNOOBKeyChanged(key);
}

void VKExtensiblePair::discoverAndPairWithAdvertisedName_andDeviceID(const std::string& name, const UUID& deviceID) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (isPairing()) return;
  setPairingTimer();
  setPairingStrategy_andStyle(pairingStrategyFromAdvertisedName(name), VKPairingStylePasscode);
  // The ID has to be known before discovery starts: discoverer_deviceDidBecomeDisplayable()
  // ignores peers while there is none, and in this mode setUpAttemptOnce() does not create a
  // device to obtain one.
  setVkDeviceUUID(deviceID);
  setAdvertisedName(name);
  setPairingMode(VKPairingModeCompanionPasscode);
}

void VKExtensiblePair::respondWithPasscode(uint32_t passcode) {
  VESK_CHECK_SEQUENCE(_sequence);
  Value::Dictionary data{{Value(platform::bluetooth::PairingDataKey::kPasskey), Value(static_cast<uint64_t>(passcode))}};
  // Iterates over a copy, since an answer may lead back into addPairer() or removePairer() and
  // change the list.
  auto pairers = _pairers;
  for (const auto& pairer : pairers) pairer->respondWithType_accept_data(platform::bluetooth::PairingType::PasskeyEntry, true, data);
}

// Keeps one timer: a new call cancels the previous one, and an empty block just cancels.
void VKExtensiblePair::setTimerDuration_withBlock(double seconds, std::function<void()> block) {
  EPCancelTimer(_currentTimer);
  if (!block) return;
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  _currentTimer = EPNewOneShotTimer(EPFactory::queue(), seconds, [weak, block] {
    // The slot is cleared before the block runs. Done the other way round, a timer that the block
    // itself sets would be forgotten at once.
    if (auto self = weak.lock()) self->_currentTimer.reset();
    block();
  });
}

// --- update

void VKExtensiblePair::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Holds the pair for the whole pass, as callbacks made on the way could release the last outside
  // reference.
  auto keep = shared_from_this();
  auto daemon = delegate();
  applyModeChange(daemon);

  const VKPairingMode mode = _pairingMode;
  const bool pairingMode = isCompanionMode(mode) || isWatchMode(mode);
  const auto name = advertisedName();
  // Once one of the three flags is set, components are no longer created. Otherwise the discoverer
  // and advertiser that are dropped after a successful pairing would come straight back.
  if (pairingMode && name && !hasStartedPairing()) {
    if (isCompanionMode(mode)) setUpCompanionComponents();
    else setUpWatchComponents(mode, *name, daemon);
  }
  if (mode != _pairingMode) return;  // a nested update moved on meanwhile

  if (pairingMode && name) setUpAttemptOnce(mode, *name, daemon);
  if (pairingMode) puppetStateMachine(mode);
  // Out-of-band pairing applies only in the companion's out-of-band mode.
  if (_discoverer) {
    for (const auto& [uuid, device] : _discoverer->devices()) {
      if (device) device->setEnableOOBPairing(mode == VKPairingModeCompanionOOB);
    }
  }
  if (_factory) _factory->setAdvertisingName(name);
  // The blocks go out at the first pass that finds the attempt underway; later passes find the
  // list empty.
  if (isAttemptUnderway(mode)) {
    vk_daemon_log()->logDefault("ExtensiblePair: Init complete");
    if (!_startupBlocks.empty()) {
      vk_daemon_log()->logDefault("ExtensiblePair: Init complete calling pending blocks");
      callStartupBlocks();
    }
  }
}

void VKExtensiblePair::applyModeChange(const std::shared_ptr<VKDaemonServices>& daemon) {
  if (_pairingMode == _nextPairingMode) return;
  // Assigned before the side effects below. They can cause a nested update(), which then sees
  // equal modes and does not finish or tear down a second time.
  _pairingMode = _nextPairingMode;
  vk_daemon_log()->logDefault("ExtensiblePair: Pairing mode changed to %d", static_cast<int>(_pairingMode));
  // A starting mode records its event name and type, then returns without a teardown, so a timer,
  // strategy or key set just before stays in force.
  if (auto info = modeInfo(_pairingMode)) {
    if (auto s = state()) {
      s->setPairingStartEventName(std::string(info->startEvent));
      if (auto report = s->pairingReportInterface()) report->setPairingType(info->pairingType);
    }
    return;
  }
  if (_pairingMode != VKPairingModeInactive && _pairingMode != VKPairingModeFinish) return;
  bool activated = false;
  if (_pairingMode == VKPairingModeFinish) {
    auto s = state();
    auto pairingID = vkDeviceUUID();
    // Read before tearDown(), which clears the Bluetooth flag and would make the attempt look
    // unfinished.
    bool ready = isReady();
    // Activation needs a device ID, the three flags and no recorded error. With Bluetooth and
    // account present but the properties outstanding, for instance, ready is false and the daemon
    // starts recovery instead.
    if (pairingID && ready && s && !s->pairingError()) {
      if (daemon) {
        std::weak_ptr<VKDaemonServices> weakDaemon = daemon;
        // Cleaning up waits for the activation to complete, so it runs with the new device already
        // active. The daemon is held weakly because it may go away in between.
        daemon->activateDevice_withCompletion(*pairingID, [weakDaemon] {
          if (auto d = weakDaemon.lock()) d->cleanUpDevices_withCompletion(false, nullptr);
        });
      }
      activated = true;
    } else {
      vk_daemon_log()->logDefault("ExtensiblePair: Not activating because %@ %@ %@ recovering...",
                                  std::to_string(_pairingMode), uuidText(pairingID), std::string(yesNo(ready)));
      if (daemon) daemon->startRecovery();
    }
  }
  tearDown();
  // Leaving puppet mode is tied to a successful finish; after a failure or a plain Inactive the
  // machine is not moved on from here.
  if (activated) exitPuppetStateMachineMode();
  // Blocks still waiting are released when the attempt ends, so a caller is not left without its
  // callback because advertising did not get going.
  if (!_startupBlocks.empty()) {
    vk_daemon_log()->logDefault("ExtensiblePair: Entering Done/Inactive state calling pending blocks");
    callStartupBlocks();
  }
}

// Prepares the phone's side. What belongs to the watch's side is dropped first, in case the pair
// changed roles.
void VKExtensiblePair::setUpCompanionComponents() {
  drop(_generator);
  _unpairer.reset();
  drop(_advertiser);
  if (!_discoverer && _factory) {
    // An earlier attempt narrowed the factory's scan to its paired peer in bluetoothPaired().
    // Without this reset a new discoverer would keep looking for that peer.
    _factory->setDiscovererDeviceUUIDs(std::nullopt);
    _factory->setDiscovererShouldScanForProximity(false);
    _discoverer = _factory->newDiscovererWithDelegate(shared_from_this());
  }
  if (!_pipeManager) {
    _pipeManager = EPScalablePipeManagerManagerFactory::sharedPipeManagerManagerFactory()
                       ->pipeManagerManagerWithName_type_priority(kPipeEndpointName, 1, 1);
    if (_pipeManager) _pipe = _pipeManager->newManagerWithDelegate(shared_from_this());
  }
}

// Prepares the watch's side in stages: key, unpairing, then advertiser and pipe. A stage that is
// not done makes the method return early, and the event that completes it calls update(), which
// enters again and gets further.
void VKExtensiblePair::setUpWatchComponents(VKPairingMode mode, const std::string& name,
                                            const std::shared_ptr<VKDaemonServices>& daemon) {
  auto keep = shared_from_this();
  _discoverer.reset();
  // The style counts as well as the mode, because the phone's record or a passkey request can turn
  // an out-of-band attempt into a passcode one. The generator is then no longer needed.
  if (mode == VKPairingModeWatchPasscode || _pairingStyle == VKPairingStylePasscode) {
    drop(_generator);
  } else if (!_generator && _factory) {
    _generator = _factory->newKeyGeneratorWithDelegate(keep);
  }
  auto generatorKey = _generator ? _generator->key() : std::nullopt;
  // Keeps the stored key equal to the generator's, including the case where there is no generator:
  // a key left from before is cleared, and the daemon hears of that too.
  if (oobKey() != generatorKey) {
    setOobKey(generatorKey);
    if (daemon) daemon->sendQLNOOBKeyChanged(generatorKey);
  }
  if (!_unpairer) {
    clientLog()->logDefault("ExtensiblePair: Unpairing every Bluetooth-paired peer before advertising");
    _unpairer = EPMassUnpairer::initWithDelegate_UUIDs(keep, std::nullopt);
  }
  // Passcode mode needs no key. An out-of-band attempt that switched to passcode style has no
  // generator any more, so it goes no further here but keeps the advertiser it already has.
  bool keyReady = mode == VKPairingModeWatchPasscode ||
                  (_generator && _generator->availability() == EPResourceAvailabilityResourceIsAvailable);
  if (!_unpairer || !_unpairer->finished() || !keyReady) return;
  if (!_advertiser && _factory) {
    // Name, characteristics and flags are set on the factory before the advertiser is requested,
    // so they are in place when advertising begins.
    _factory->setAdvertisingName(name);
    registerServedCharacteristics();
    _factory->setFastAdvertising(true);
    _factory->setAdvertiserNotAvailableToPair(false);
    _factory->setDontAdvertiseWithServiceUUID(false);
    _advertiser = _factory->newAdvertiserWithDelegate(keep);
  }
  if (!_pipeManager) {
    _pipeManager = EPScalablePipeManagerManagerFactory::sharedPipeManagerManagerFactory()
                       ->pipeManagerManagerWithName_type_priority(kPipeEndpointName, 0, 1);
    if (_pipeManager) _pipe = _pipeManager->newManagerWithDelegate(keep);
  }
}

// Does the work that must happen once per attempt, under two separate flags that tearDown()
// resets. The first part waits for an advertiser or discoverer; the second runs at the first pass
// with a name.
void VKExtensiblePair::setUpAttemptOnce(VKPairingMode mode, const std::string& name,
                                        const std::shared_ptr<VKDaemonServices>& daemon) {
  if (!_pairingIsSetUp && (_advertiser || _discoverer)) {
    _pairingIsSetUp = true;
    addSetUpRecoverySteps();
    if (daemon) {
      daemon->updateLastUnpairReason(0);
      daemon->deleteUnexpectedMXRPairedDevices();
    }
  }
  if (_haveStartedCreatingPairingDevice) return;
  // Set before the daemon is called, since update() can run again before the device exists and
  // would request a second one.
  _haveStartedCreatingPairingDevice = true;
  if (mode == VKPairingModeCompanionPasscode) {
    // Peers reported before the attempt was set up may have been ignored, so the known ones are
    // offered again.
    if (_discoverer) replayDisplayableDevices();
    return;
  }
  if (!daemon) return;
  std::weak_ptr<VKExtensiblePair> weak = shared_from_this();
  // The completion carries the number of its attempt. If attempt 4 is torn down while the device
  // is being created, _attempt is 5 when the answer comes, and the late ID is not written into the
  // new attempt.
  uint64_t attempt = _attempt;
  daemon->createDeviceFromPairingRequest_withBlock(name, [weak, attempt](const UUID& pairingID) {
    auto self = weak.lock();
    if (!self || self->_attempt != attempt) return;
    self->_haveFinishedCreatingPairingDevice = true;
    self->setVkDeviceUUID(pairingID);
    EPFactory::queue()->async([weak] {
      if (auto me = weak.lock()) me->update();
    });
    // Until the ID was stored, discovered peers were turned away. A peer that is not announced a
    // second time would be lost without this replay.
    if (self->_discoverer) self->replayDisplayableDevices();
  });
}

void VKExtensiblePair::puppetStateMachine(VKPairingMode mode) {
  if (isPairing()) setStateMachineStateTo("completeBTMXRPairing");
  else setStateMachineStateTo(isCompanionMode(mode) ? "bluetoothDiscovering" : "bluetoothAdvertising");
}

// Decides when startup blocks may run. Out-of-band modes need the created device and a key,
// passcode modes just their discoverer or advertiser. A Bluetooth failure counts as underway, so
// that waiting callers are released and not held until the radio works.
bool VKExtensiblePair::isAttemptUnderway(VKPairingMode mode) const {
  if (_failure) return true;
  switch (mode) {
    case VKPairingModeCompanionOOB:
    case VKPairingModeWatchOOB: return _haveFinishedCreatingPairingDevice && oobKey().has_value();
    case VKPairingModeCompanionPasscode: return _discoverer != nullptr;
    case VKPairingModeWatchPasscode: return _advertiser != nullptr;
    default: return false;
  }
}

void VKExtensiblePair::callStartupBlocks() {
  // The list is emptied before the blocks are queued, so a block is handed out once. Running them
  // later on the queue keeps a block that starts a new attempt from doing so in the middle of this
  // update.
  auto blocks = std::move(_startupBlocks);
  _startupBlocks.clear();
  for (auto& block : blocks) EPFactory::queue()->async(std::move(block));
}

// Returns the pair to its state before an attempt. Strategy, style and waiting startup blocks
// survive, as do the name, key, device ID and the other two readiness flags in the machine's
// state. A field added for use within one attempt has to be reset here.
void VKExtensiblePair::tearDown() {
  // Raised first, so that a completion arriving while the resources below are released already
  // counts as stale.
  ++_attempt;
  if (_timer) {
    _timer->invalidate();
    _timer.reset();
  }
  auto s = state();
  if (s) s->setPairingStartEventName(std::nullopt);
  _didSetPairingStrategy.clear();
  drop(_advertiser);
  drop(_pipe);
  _pipeManager.reset();
  _discoverer.reset();
  _unpairer.reset();
  drop(_generator);
  _pairedBTDeviceUUID.reset();
  _concurrentPipeFactory.reset();
  _lastBluetoothPairingError.reset();
  _pairingIsSetUp = false;
  _firstPairingRequestSent = false;
  _failure = false;
  _oobKeyAdvertiseStarted = false;
  _beginningToPairNotificationSent = false;
  _haveStartedCreatingPairingDevice = false;
  _haveFinishedCreatingPairingDevice = false;
  if (s) s->setIsBluetoothPairComplete(false);
  _pairers.clear();
  _pairingDevices.clear();
}

void VKExtensiblePair::replayDisplayableDevices() {
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  EPFactory::queue()->async([weak] {
    auto self = weak.lock();
    if (!self || !self->_discoverer) return;
    // A local reference keeps the discoverer alive through the loop, since handling a device can
    // make the pair let go of its own.
    auto discoverer = self->_discoverer;
    for (const auto& device : discoverer->displayableDevices()) self->discoverer_deviceDidBecomeDisplayable(discoverer, device);
  });
}

// --- served characteristics

void VKExtensiblePair::registerServedCharacteristics() {
  if (!_factory) return;
  // The handlers live in the factory, which the pair owns; a strong reference would tie the two
  // into a cycle. If the pair is gone, the handlers still answer, with false or no data, so the
  // peer's request does not hang.
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  _factory->addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
      *UUID::fromString(EPSetupPushCharacteristicUUIDString), false, nullptr,
      [weak](const platform::Data& data, std::function<void(bool)> done) {
        auto self = weak.lock();
        if (!self) {
          if (done) done(false);
          return;
        }
        self->setupPushWritten(data, done);
      });
  _factory->addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
      *UUID::fromString(EPWatchPairingMetadataCharacteristicUUIDString), false,
      [weak](std::function<void(const std::optional<platform::Data>&)> done) {
        auto self = weak.lock();
        if (!self) {
          if (done) done(std::nullopt);
          return;
        }
        auto data = self->_getPairingExtendedMetadata();
        vk_daemon_log()->logDefault("Received request for pairing extended metadata %@", Value(data));
        if (done) done(data);
      },
      nullptr);
}

void VKExtensiblePair::setupPushWritten(const platform::Data& data, const std::function<void(bool)>& done) {
  vk_daemon_log()->logDefault("Received request to push from bluetooth characteristic with data: %@", Value(data));
  static const platform::Data kPush{'p', 'u', 's', 'h'};
  // Just these four bytes count. "push" with a trailing newline, for example, is refused and the
  // writer gets false.
  if (data == kPush) {
    vk_daemon_log()->logDefault("Sending push notification to Setup");
    platform::notify::post(VKWatchSetupPushKestroNotification);
    if (done) done(true);
  } else {
    vk_daemon_log()->logDefault("Unknown push contents, NOT sending push notification to Setup");
    if (done) done(false);
  }
}

// Collects what the phone may read before pairing. An attribute that is unavailable or of another
// type leaves its field unset; the chip ID is cut to 32 bits.
platform::Data VKExtensiblePair::_getPairingExtendedMetadata() const {
  VKPBWatchPairingExtendedMetadata metadata;
  if (const auto& service = _deviceAttributes) {
    auto productType = service->copyAnswer(platform::deviceattributes::key::kProductType);
    if (productType && productType->asString()) metadata.setProductType(*productType->asString());
    auto chipID = service->copyAnswer(platform::deviceattributes::key::kChipID);
    if (chipID) {
      if (auto n = chipID->asInt64()) metadata.setChipID(static_cast<int32_t>(*n));
    }
  }
  metadata.setPostFailsafeObliteration(_postFailsafeObliteration);
  return metadata.data();
}

// --- readiness

bool VKExtensiblePair::isReady() {
  auto s = state();
  bool bt = s && s->isBluetoothPairComplete();
  bool mxr = s && s->MXRAccountAndDevicePresent();
  bool ipe = s && s->isInitialPropertiesReceived();
  clientLog()->logDefault("ExtensiblePair: BT:%@ MXR:%@ IPE:%@", std::string(yesNo(bt)), std::string(yesNo(mxr)),
                          std::string(yesNo(ipe)));
  return bt && mxr && ipe;
}

// True from the first of the three flags on, where isReady() needs all three. It is the test that
// turns away new peers, pairing requests and component set-up once an attempt has got somewhere.
bool VKExtensiblePair::hasStartedPairing() const {
  auto s = state();
  return s && (s->isBluetoothPairComplete() || s->MXRAccountAndDevicePresent() || s->isInitialPropertiesReceived());
}

// Called after each of the flags is set, so whichever comes last ends the attempt: with Bluetooth
// and properties present, accountAndDeviceReady() finds everything ready. Finishing happens inside
// this call, including the teardown, so a caller that continues afterwards must check the mode
// first.
void VKExtensiblePair::readyCheck(const char* readyLine, const char* notReadyLine) {
  if (isReady()) {
    clientLog()->logDefault(readyLine);
    setPairingMode(VKPairingModeFinish);
  } else {
    clientLog()->logDefault(notReadyLine);
  }
}

void VKExtensiblePair::accountAndDeviceReady() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto s = state();
  // A repeated report stops here, so it cannot trigger a second finish. propertiesReceived() and
  // bluetoothPaired() guard their flags in the same way.
  if (!s || s->MXRAccountAndDevicePresent()) return;
  s->setMXRAccountAndDevicePresent(true);
  readyCheck("ExtensiblePair: accountAndDeviceReady- ready, finalizing BT/MXR pairing",
             "ExtensiblePair: accountAndDeviceReady- not ready yet");
}

void VKExtensiblePair::propertiesReceived() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto s = state();
  if (!s || s->isInitialPropertiesReceived()) return;
  s->setIsInitialPropertiesReceived(true);
  readyCheck("ExtensiblePair: propertiesReceived- ready, finalizing BT/MXR pairing",
             "ExtensiblePair: propertiesReceived- not ready yet");
}

void VKExtensiblePair::bluetoothPaired(const UUID& bluetoothUUID) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto s = state();
  if (!s || s->isBluetoothPairComplete()) return;
  s->setIsBluetoothPairComplete(true);
  // Stored before the ready check, because a finish there clears it again; setting it afterwards
  // would leave a finished attempt with a peer.
  _pairedBTDeviceUUID = bluetoothUUID;
  if (_discoverer) {
    _discoverer.reset();
    // From here on the factory's discovery concerns just the paired peer;
    // setUpCompanionComponents() lifts the restriction for the next attempt.
    if (_factory) _factory->setDiscovererDeviceUUIDs(std::vector<UUID>{bluetoothUUID});
  }
  readyCheck("ExtensiblePair: propertiesReceived- ready, finalizing BT/MXR pairing",
             "ExtensiblePair: propertiesReceived- not ready yet");
}

// --- owner events

void VKExtensiblePair::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }
void VKExtensiblePair::generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>&) { update(); }
void VKExtensiblePair::advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) { update(); }
void VKExtensiblePair::unpairerBluetoothMayHaveFailed(const std::shared_ptr<EPMassUnpairer>&) { update(); }

void VKExtensiblePair::discovererBluetoothMayHaveFailed(const std::shared_ptr<EPDiscoverer>&) {
  // A failure after pairing has begun is not taken as the end of the attempt; readiness, errors or
  // the watchdog decide then.
  if (hasStartedPairing()) return;
  _failure = true;
  update();
}

void VKExtensiblePair::discovererBluetoothIsWorking(const std::shared_ptr<EPDiscoverer>&) { _failure = false; }

// --- per-peer pairing flow

void VKExtensiblePair::discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>&,
                                                             const EPDeviceRef& device) {
  if (!device || hasStartedPairing() || !vkDeviceUUID()) return;
  auto name = advertisedName();
  if (!name || device->name() != name || !device->isPeripheral()) return;
  std::string line = platform::format("VKExtensiblePair: Discovered device %s, unpairing", device->description());
  clientLog()->logDefault("VKExtensiblePair: Discovered device %s, unpairing", device->description());
  toStandardOutput(line);
  EPMassUnpairer::initWithDelegate_UUIDs(shared_from_this(), std::set<UUID>{device->uuid()});
}

// Receives the peers whose bond was removed. They are reset and have to be discovered again; a
// requested peer that is not among them had no bond, so pairing starts right away. With A
// requested and an empty set, A is paired now; with A in the set, it is reset.
void VKExtensiblePair::unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                                          const std::set<UUID>& devices) {
  auto keep = shared_from_this();
  _failure = false;
  for (const auto& uuid : devices) {
    clientLog()->logDefault("VKExtensiblePair: Unpaired %@", uuid.string());
    toStandardOutput("VKExtensiblePair: Unpaired " + uuid.string());
    if (_discoverer) {
      auto known = _discoverer->devices();
      auto it = known.find(uuid);
      if (it != known.end() && it->second) it->second->reset();
    }
  }
  if (_discoverer && unpairer && unpairer->requestedUUIDs()) {
    // Works on a copy of the device table, because pairing can change or release the discoverer
    // during the loop.
    auto known = _discoverer->devices();
    for (const auto& uuid : *unpairer->requestedUUIDs()) {
      if (devices.count(uuid)) continue;
      auto it = known.find(uuid);
      if (it != known.end() && it->second) pairWithDevice(it->second);
    }
  }
  clientLog()->logDefault("VKExtensiblePair: Unpair complete");
  toStandardOutput("VKExtensiblePair: Unpair complete");
  update();
}

// Starts pairing from the phone. Simultaneous is what the watch assumes anyway, so no record is
// sent for it. For other strategies the record is written first, so that the watch can switch
// before the pairing request reaches it.
void VKExtensiblePair::pairWithDevice(const EPDeviceRef& device) {
  if (!device || hasStartedPairing()) return;
  device->setEnableOOBPairing(_pairingMode == VKPairingModeCompanionOOB);
  vk_daemon_log()->logDefault("Beginning pairing strategy %@", strategyName(_pairingStrategy));
  if (_pairingStrategy == VKPairingStrategySimultaneous) {
    pairStep(device);
    return;
  }
  auto written = _didSetPairingStrategy.find(device->uuid());
  // This peer has already been told the same strategy during this attempt, so a retry goes
  // straight to pairing.
  if (written != _didSetPairingStrategy.end() && written->second == _pairingStrategy) {
    pairStep(device);
    return;
  }
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  // Captured by value: the note made on completion must hold what was written, even if the pair's
  // strategy has changed by then.
  VKPairingStrategy strategy = _pairingStrategy;
  uint64_t attempt = _attempt;
  device->writeData_begin_completion(
      dataFromPairingStrategy_andStyle(_pairingStrategy, _pairingStyle),
      [weak] {
        auto self = weak.lock();
        if (self && self->_pairingStyle != VKPairingStylePasscode) self->sendBeginningToPairNotification();
      },
      [weak, device, strategy, attempt](const platform::ErrorRef& error) {
        auto self = weak.lock();
        if (!self || self->_attempt != attempt) return;
        // A failed write does not stop the attempt. It is just not noted in
        // _didSetPairingStrategy, so a retry writes the record again.
        if (error) {
          vk_daemon_log()->logError("BT Characteristic write failed to %@ with error %@", device->uuid().string(),
                                    error->safeDescription());
        } else {
          self->_didSetPairingStrategy[device->uuid()] = strategy;
        }
        self->pairStep(device);
      });
}

void VKExtensiblePair::pairStep(const EPDeviceRef& device) {
  if (!device || hasStartedPairing()) return;
  std::optional<Value::Dictionary> parameters;
  // Simultaneous pairing passes its own Bluetooth timeout; other strategies pass no parameters and
  // leave the default in force.
  if (_pairingStrategy == VKPairingStrategySimultaneous)
    parameters = Value::Dictionary{{Value(EPDevice::kBluetoothTimeoutParameter),
                                    Value(static_cast<int64_t>(VKSimultaneousPairingBluetoothTimeout))}};
  auto pairer = device->newPairerWithDelegate_withParameters(shared_from_this(), parameters);
  if (pairer) addPairer(pairer, device);
}

void VKExtensiblePair::addPairer(const std::shared_ptr<EPPairer>& pairer, const EPDeviceRef& device) {
  _pairers.push_back(pairer);
  _pairingDevices.push_back(device);
  update();
}

// Removes one entry from each list. A pairer that is not listed changes nothing there, which
// allows for a late completion after the lists were cleared.
void VKExtensiblePair::removePairer(const std::shared_ptr<EPPairer>& pairer) {
  auto it = std::find(_pairers.begin(), _pairers.end(), pairer);
  if (it != _pairers.end()) _pairers.erase(it);
  if (pairer && pairer->device()) {
    auto d = std::find(_pairingDevices.begin(), _pairingDevices.end(), pairer->device());
    if (d != _pairingDevices.end()) _pairingDevices.erase(d);
  }
}

// The watch's end of the strategy record. It is ignored once pairing runs, as the endpoint handed
// to the pairer depends on the strategy. A malformed record sets Unknown, for which
// pairer_newEndpointWithDelegate() gives no endpoint.
void VKExtensiblePair::advertiser_receivedData(const std::shared_ptr<EPAdvertiser>&, const platform::Data& data) {
  vk_daemon_log()->logDefault("Received pairing switch modes data via Bluetooth characteristic: %@", Value(data));
  if (isPairing()) return;
  VKPairingStyle style = VKPairingStyleNone;
  VKPairingStrategy strategy = pairingStrategyFromData_andStyle(data, &style);
  if (style != VKPairingStylePasscode) sendBeginningToPairNotification();
  vk_daemon_log()->logDefault("Setting pairing strategy to %d", static_cast<int>(strategy));
  setPairingStrategy_andStyle(strategy, style);
}

void VKExtensiblePair::advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>&,
                                                                  const EPDeviceRef& device) {
  if (!device || hasStartedPairing()) return;
  vk_daemon_log()->logDefault("VKExtensiblePair: Beginning pairing strategy %@", strategyName(_pairingStrategy));
  auto pairer = device->newPairerWithDelegate_withParameters(shared_from_this(), std::nullopt);
  if (pairer) addPairer(pairer, device);
}

// Several paths lead here (record, pairer start, success), so the flag limits the notification to
// one per attempt. Except after a success, callers hold it back for the passcode style.
void VKExtensiblePair::sendBeginningToPairNotification() {
  if (_beginningToPairNotificationSent) return;
  _beginningToPairNotificationSent = true;
  clientLog()->logDefault("Sending com.orvix.veskregistry.isbeginningtopair kestro notification");
  platform::notify::post(kBeginningToPairNotification);
}

void VKExtensiblePair::pairerDidBeginToPair(const std::shared_ptr<EPPairer>&) {
  if (_pairingStyle != VKPairingStylePasscode) sendBeginningToPairNotification();
}

void VKExtensiblePair::pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                                      std::optional<uint32_t> passkey) {
  namespace PairingType = platform::bluetooth::PairingType;
  if (!pairer) return;
  if (hasStartedPairing()) {
    // Declined explicitly, so the pairer gets an answer and does not wait for one.
    pairer->respondWithType_accept_data(type, false, {});
    return;
  }
  if (type == PairingType::PasskeyDisplay || type == PairingType::PasskeyEntry) {
    // The request tells which style is really in use, whatever was planned. The answer is not
    // given here: the user's code arrives later through respondWithPasscode(). A request without a
    // passkey is passed on as 0.
    _pairingStyle = VKPairingStylePasscode;
    pairingRequestStep(pairer);
    auto pairingID = vkDeviceUUID();
    auto daemon = delegate();
    if (daemon && pairingID) daemon->sendQLNDeviceNeedsPasscodeMessage_passcode(*pairingID, passkey.value_or(0));
  } else if (type == PairingType::PasskeyOutOfBand) {
    auto key = oobKey();
    if (!key) return;
    _pairingStyle = VKPairingStyleOOB;
    pairingRequestStep(pairer);
    pairer->respondWithType_accept_data(PairingType::PasskeyOutOfBand, true,
                                        {{Value(platform::bluetooth::PairingDataKey::kOOBData), Value(*key)}});
  }
}

// What both kinds of request share: link the Bluetooth and pairing IDs, tell the daemon and make
// sure that a watchdog runs.
void VKExtensiblePair::pairingRequestStep(const std::shared_ptr<EPPairer>& pairer) {
  auto daemon = delegate();
  auto pairingID = vkDeviceUUID();
  auto device = pairer->device();
  if (daemon && device) daemon->setPairingID_forBluetoothID(pairingID, device->uuid());
  if (daemon && pairingID) daemon->sendQLNBTPairRequestMessage_withCompletion(*pairingID, nullptr);
  // A watchdog that is already running, such as the phone's from discovery, keeps its deadline;
  // further requests do not extend it.
  if (!_timer) armWatchdog(kRequestWatchdogSeconds);
  if (daemon) daemon->updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(device, pairingID, nullptr);
  if (!_firstPairingRequestSent) {
    _firstPairingRequestSent = true;
    addFirstRequestRecoverySteps();
  }
}

// Gives the pairer the resource that has to become available alongside Bluetooth. Simultaneous
// uses a concurrent pipe, so the messaging add runs during pairing. Sequential gets a null
// resource, and the add follows in bluetoothPairingSucceeded().
EPResourceRef VKExtensiblePair::pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>& pairer,
                                                               const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  EPResourceRef endpoint;
  auto s = state();
  if (s && s->isBluetoothPairComplete()) {
    // no endpoint once paired
  } else if (_pairingStrategy == VKPairingStrategyUnknown) {
    clientLog()->logError("Unknown pairing strategy, not able to return an endpoint resource");
  } else if (_pairingStrategy == VKPairingStrategySimultaneous) {
    if (!_concurrentPipeFactory && pairer && pairer->device()) {
      // Made at most once per attempt, since the manager stays bound to its first peer. tearDown()
      // releases it, and the next attempt can bind to another one.
      _concurrentPipeFactory = std::make_shared<VKConcurrentPipeManager>(EPFactory::queue());
      auto uuid = pairer->device()->uuid();
      if (auto daemon = delegate()) daemon->setPairingID_forBluetoothID(vkDeviceUUID(), uuid);
      endpoint = _concurrentPipeFactory->newMXRPairingToUUID_oobKey_withDelegate(uuid, oobKey().value_or(platform::Data{}),
                                                                                owner);
    }
  } else if (_pairingStrategy == VKPairingStrategySequential) {
    if (!_pairingPipeFactory) _pairingPipeFactory = std::make_shared<EPNullResourceManager>(EPFactory::queue());
    endpoint = _pairingPipeFactory->newResourceWithDelegate(owner);
  }
  if (!endpoint) clientLog()->logError("Nil pipe endpoint resource!");
  return endpoint;
}

// Handles the end of one pairer. After a success elsewhere the result is just filed away. An error
// leaves the attempt open for another try while the watchdog runs, and a success moves on to the
// messaging steps.
void VKExtensiblePair::pairer_completedWithError(const std::shared_ptr<EPPairer>& pairer,
                                                 const platform::ErrorRef& error) {
  auto keep = shared_from_this();
  auto s = state();
  if (s && s->isBluetoothPairComplete()) {
    removePairer(pairer);
    return;
  }
  if (error) {
    _lastBluetoothPairingError = error;
    removePairer(pairer);
    if (_discoverer) _discoverer->clear();
    const Value* previous = error->userInfoValue(platform::bluetooth::kPreviousPeerIdentifierKey);
    auto ghost = previous ? previous->asUUID() : std::nullopt;
    // The system still holds a bond with this watch under another identifier. That bond is
    // removed, and if the daemon knows a paired device behind it, that device is unpaired too.
    // Without the identifier there is nothing to remove.
    if (error->is(platform::bluetooth::kInternalErrorDomain, platform::bluetooth::ErrorCode::kAlreadyPaired) && ghost) {
      auto device = pairer ? pairer->device() : nullptr;
      vk_daemon_log()->logDefault("ExtensiblePair: BT returned already paired error for device %@. Ghost device UUID is: %@",
                                  device ? device->uuid().string() : std::string("(null)"), ghost->string());
      EPMassUnpairer::initWithDelegate_UUIDs(keep, std::set<UUID>{*ghost});
      if (auto daemon = delegate()) {
        std::weak_ptr<VKDaemonServices> weakDaemon = daemon;
        UUID ghostID = *ghost;
        daemon->getPairedPairingIDForBluetoothID_completion(ghostID, [weakDaemon, ghostID](const std::optional<UUID>& id) {
          if (!id) return;
          vk_daemon_log()->logDefault("ExtensiblePair: Ghost device UUID %@ matches paired VK device %@", ghostID.string(),
                                      id->string());
          if (auto d = weakDaemon.lock()) d->unpairVKDeviceWithDeviceID(*id);
        });
      }
    }
    // timeout() clears the timer but lets a running pairer finish. The next failure arrives here
    // with no timer, and that is what ends the attempt; with a timer still running the failure is
    // just remembered.
    if (!_timer) {
      setPairingError();
      if (auto daemon = delegate()) daemon->startRecovery();
      setPairingMode(VKPairingModeFinish);
    }
    return;
  }
  if (hasStartedPairing() || !pairer || !pairer->device()) return;
  bluetoothPairingSucceeded(pairer);
}

// Carries on from Bluetooth to messaging. The order is deliberate: set the flag, restart the
// watchdog, stop looking for peers, register the undo steps, then change the daemon and the local
// pairing.
void VKExtensiblePair::bluetoothPairingSucceeded(const std::shared_ptr<EPPairer>& pairer) {
  auto keep = shared_from_this();
  auto device = pairer->device();
  const UUID paired = device->uuid();
  // a.
  bluetoothPaired(paired);
  if (_pairingMode == VKPairingModeFinish || _pairingMode == VKPairingModeInactive) return;  // finished meanwhile
  sendBeginningToPairNotification();
  auto pairingID = vkDeviceUUID();
  if (auto daemon = delegate()) daemon->setPairingID_forBluetoothID(pairingID, paired);
  vk_daemon_log()->logDefault("ExtensiblePair: Paired to BT device %@", paired.string());
  // b.
  armWatchdog(kPairedWatchdogSeconds);
  // c.
  _pairers = {pairer};
  // The winning pairer replaces the others, so its pairing resources stay held while the rest are
  // released.
  _pairingDevices = {device};
  _unpairer.reset();
  _discoverer.reset();
  drop(_advertiser);
  if (_factory) {
    // With a peer paired, the watch stops advertising fast and no longer offers itself to others.
    _factory->setFastAdvertising(false);
    _factory->setAdvertiserNotAvailableToPair(true);
  }
  _oobKeyAdvertiseStarted = false;
  if (_factory) _factory->setAdvertisingName(std::nullopt);
  // d.
  auto factory = _stepFactory;
  if (factory) addRecoverySteps({factory->unpairBluetooth(paired), factory->mxrUnpair(paired)});
  if (auto daemon = delegate(); daemon && pairingID) daemon->activateDevice_withCompletion(*pairingID, nullptr);
  update();
  if (auto daemon = delegate()) daemon->updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(device, pairingID, nullptr);
  // e.
  if (_pairingStrategy == VKPairingStrategySimultaneous) {
    // The concurrent pipe took care of the add while Bluetooth was pairing, so the flow enters the
    // next step directly with no error.
    localPairingAdded(nullptr);
    return;
  }
  clientLog()->logDefault("ExtensiblePair: Adding paired device %@ to the messaging local pairing", paired.string());
  std::weak_ptr<VKExtensiblePair> weak = keep;
  // Carried through the messaging and store completions below; a teardown in between makes them
  // return without touching the next attempt.
  uint64_t attempt = _attempt;
  platform::mxr::LocalPairing::addPairedDevice(paired, EPFactory::queue(), [weak, attempt](const platform::ErrorRef& error) {
    auto self = weak.lock();
    if (!self || self->_attempt != attempt) return;
    clientLog()->logDefault("ExtensiblePair: Adding paired device to the messaging local pairing completed with %@",
                            EPErrorNote(error));
    self->localPairingAdded(error);
  });
}

// The out-of-band key has served its purpose, so the generator goes whether or not the add worked.
// A failed add and a failed connect are both recorded as 33.
void VKExtensiblePair::localPairingAdded(const platform::ErrorRef& error) {
  drop(_generator);
  if (error) {
    failAndFinish(33);
    return;
  }
  if (!_pairedBTDeviceUUID) return;
  const UUID paired = *_pairedBTDeviceUUID;
  // Registered before the connect starts, so that a failure during it finds the step in place.
  if (auto factory = _stepFactory) addRecoverySteps({factory->mxrUnpairStartQS(paired)});
  clientLog()->logDefault("ExtensiblePair: Connecting paired device %@ through the messaging local pairing",
                          paired.string());
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  uint64_t attempt = _attempt;
  platform::mxr::LocalPairing::connectPairedDevice(paired, EPFactory::queue(), [weak, attempt](const platform::ErrorRef& e) {
    auto self = weak.lock();
    if (!self || self->_attempt != attempt) return;
    self->localPairingConnected(e);
  });
}

void VKExtensiblePair::localPairingConnected(const platform::ErrorRef& error) {
  clientLog()->logDefault("ExtensiblePair: Connecting paired device through the messaging local pairing completed with %@",
                          EPErrorNote(error));
  if (error) {
    failAndFinish(33);
    return;
  }
  auto pairingID = vkDeviceUUID();
  if (_pairedBTDeviceUUID) {
    if (auto factory = _stepFactory) {
      // The undo steps come before the store is created. If creation fails halfway, recovery
      // already knows to delete it. Deleting needs the pairing ID, so that step is left out
      // without one.
      std::vector<std::shared_ptr<VKRecoveryStepInterface>> steps{
          factory->remoteUnpair(advertisedName().value_or(std::string()), *_pairedBTDeviceUUID)};
      if (pairingID) steps.push_back(factory->deletePairingStore(*pairingID));
      addRecoverySteps(steps);
    }
  }
  auto daemon = delegate();
  // The store is kept by pairing ID and made by the daemon, so without either the attempt ends
  // with 27, the code also used when creation fails.
  if (!daemon || !pairingID) {
    failAndFinish(27);
    return;
  }
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  uint64_t attempt = _attempt;
  daemon->createLocalPairingStore_andNotifyPairingBeginning_withBlock(*pairingID, true, [weak, attempt](bool created) {
    auto self = weak.lock();
    if (!self || self->_attempt != attempt) return;
    self->localPairingStoreCreated(created);
  });
}

void VKExtensiblePair::localPairingStoreCreated(bool created) {
  if (!created) {
    failAndFinish(27);
    return;
  }
  clientLog()->logDefault("ExtensiblePair calling connectMXRDuringPairing");
  if (auto daemon = delegate()) daemon->connectMXRDuringPairing();
  // If the other two flags are still open, nothing more happens here; accountAndDeviceReady() or
  // propertiesReceived() finishes the attempt later, and the watchdog bounds the wait.
  readyCheck("ExtensiblePair: localPairingStoreCreated- ready, finalizing BT/MXR pairing",
             "ExtensiblePair: localPairingStoreCreated- not ready yet");
}

// The error has to be recorded before the mode changes, because applyModeChange() reads it to
// choose recovery over activation.
void VKExtensiblePair::failAndFinish(int64_t pairingErrorCode) {
  recordPairingError(pairingErrorCode);
  setPairingMode(VKPairingModeFinish);
}

// The first error wins: after a 33, a later 27 is dropped, so the recorded code points to the
// original cause.
void VKExtensiblePair::recordPairingError(int64_t code) {
  auto s = state();
  if (!s || s->pairingError()) return;
  s->setPairingError(vkGetPairingError(code));
}

// --- timers, errors, recovery steps, puppet mode

void VKExtensiblePair::setPairingTimer() {
  if (!_timer) armWatchdog(kDiscoverWatchdogSeconds);
}

// Replaces a running watchdog and thereby restarts the deadline. Callers that must not extend it
// test _timer first, as setPairingTimer() does.
void VKExtensiblePair::armWatchdog(double seconds) {
  if (_timer) _timer->invalidate();
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  _timer = platform::PersistentTimer::create(seconds, kWatchdogServiceIdentifier, EPFactory::queue(),
                                             [weak](platform::PersistentTimer& timer) {
                                               if (auto self = weak.lock()) self->timeout(timer);
                                             });
  _timer->setMinimumEarlyFireProportion(1.0);
  _timer->schedule();
}

void VKExtensiblePair::timeout(platform::PersistentTimer& timer) {
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  std::weak_ptr<platform::PersistentTimer> fired = timer.weak_from_this();
  // Handled in a separate block on the queue. By then another timer may have been armed, for
  // example after a Bluetooth success, so the one that fired is compared with the current one and
  // ignored if they differ.
  EPFactory::queue()->async([weak, fired] {
    auto self = weak.lock();
    if (!self) return;
    auto firedTimer = fired.lock();
    if (!firedTimer || firedTimer != self->_timer) return;  // replaced or torn down meanwhile
    // Must be cleared before setPairingError(), which picks a code for an unfinished Bluetooth
    // pairing just when no timer is left.
    self->_timer.reset();
    clientLog()->logError("Timeout trying to ExtensiblePair");
    auto s = self->state();
    // A pairing in progress gets its chance to complete. If it fails, pairer_completedWithError()
    // sees that the timer is gone and finishes. Once Bluetooth is paired there is no such wait.
    if (self->isPairing() && !(s && s->isBluetoothPairComplete())) {
      clientLog()->logDefault("In the middle of pairing. Will cancel after next failure.");
      return;
    }
    self->setPairingError();
    if (auto daemon = self->delegate()) daemon->startRecovery();
    self->setPairingMode(VKPairingModeFinish);
  });
}

// Derives the code from how far the attempt got, unless one is already recorded. With Bluetooth
// paired, 13 stands for an absent account and 14 for absent properties. Before that, and with no
// timer left, 7 follows a Bluetooth error and 32 a discovery that led to no pairing. In other
// cases nothing is recorded.
void VKExtensiblePair::setPairingError() {
  auto s = state();
  if (!s || s->pairingError()) return;
  platform::ErrorRef error;
  if (s->isBluetoothPairComplete()) {
    if (!s->MXRAccountAndDevicePresent()) error = vkGetPairingError(13);
    else if (!s->isInitialPropertiesReceived()) error = vkGetPairingError(14);
  } else if (!_timer) {
    if (_lastBluetoothPairingError) {
      auto base = vkGetPairingError(7);
      if (base) {
        // The user info is a copy, so changing it does not alter the error it came from; a new
        // error is made to carry the addition.
        auto userInfo = base->userInfo();
        userInfo[Value(platform::ErrorKey::kLocalizedRecoveryOptions)] = Value(base->description());
        error = platform::Error::make(base->domain(), base->code(), std::move(userInfo));
      }
    } else if (_discoverer) {
      error = vkGetPairingError(32);
    }
  }
  if (error) s->setPairingError(error);
}

// Turns three of the machine's events into pairing errors and ends the attempt. Other events
// change nothing, and after a recorded error this returns at once, so recovery is not started
// twice from here.
void VKExtensiblePair::stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>&,
                                                    const std::string& event) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto s = state();
  if (!s || s->pairingError()) return;
  if (event == "initialPropertiesSendFailure") recordPairingError(22);
  else if (event == "diskFull") recordPairingError(27);
  else if (event == "QLNAbortPairing") recordPairingError(29);
  if (s->pairingError()) {
    if (auto daemon = delegate()) daemon->startRecovery();
    setPairingMode(VKPairingModeFinish);
  }
}

// Queued, so the machine changes state after the current update has finished and cannot call back
// into the middle of it. The pair passes itself as delegate, which is how the machine's events
// reach stateMachine_didReceiveEvent().
void VKExtensiblePair::setStateMachineStateTo(const std::string& stateName) {
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  EPFactory::queue()->async([weak, stateName] {
    auto self = weak.lock();
    if (!self) return;
    if (auto machine = self->machine()) machine->setPuppetState_withDelegate(stateName, self);
  });
}

// Queued like the puppet states, and so behind those requested earlier; run directly, it could be
// undone by a state still waiting in the queue.
void VKExtensiblePair::exitPuppetStateMachineMode() {
  std::weak_ptr<VKExtensiblePair> weak = weak_from_this();
  EPFactory::queue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto machine = self->machine()) machine->exitPuppetModeWithEvent(kJumpToCheckStateEvent);
  });
}

// Without a daemon or recovery manager the steps are logged and dropped, and pairing goes on.
void VKExtensiblePair::addRecoverySteps(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& steps) {
  auto daemon = delegate();
  auto manager = daemon ? daemon->sharedRecoveryManagerInterface() : nullptr;
  if (!manager) {
    vk_daemon_log()->logError("ExtensiblePair: No recovery manager to add %d recovery steps to",
                              static_cast<int>(steps.size()));
    return;
  }
  manager->addRecoverySteps(steps);
}

// Registered before anything is created for the attempt, so a failure at an early stage can
// already be undone.
void VKExtensiblePair::addSetUpRecoverySteps() {
  auto factory = _stepFactory;
  auto daemon = delegate();
  if (!factory || !daemon) return;
  addRecoverySteps({factory->obliterate(daemon->_pathToVeskRegistryStateDirectory()), factory->resetNVRAM(),
                    factory->velmoraReset()});
}

// Added at the first pairing request of an attempt. It repeats just the step for the state
// directory; the NVRAM and velmoraReset() steps come from set-up alone.
void VKExtensiblePair::addFirstRequestRecoverySteps() {
  auto factory = _stepFactory;
  auto daemon = delegate();
  if (!factory || !daemon) return;
  addRecoverySteps({factory->obliterate(daemon->_pathToVeskRegistryStateDirectory())});
}
