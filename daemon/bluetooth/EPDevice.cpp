/*
 * Tracks how recently one remote device was seen and runs its pairing attempts. Sightings and
 * pairing requests stamp dates, which the expiry tests compare with the current time. An attempt
 * moves in updateAndEnterState() from Idle through WaitForAgent, Connect and StartToPair; each
 * step forward is posted to the factory queue and checks the phase again when it runs. Completion,
 * failure and timeout go through cancelPairingWithError() and reset() goes its own way, but all
 * end in _reset(), which clears the state and reports the result.
 */
#include "daemon/bluetooth/EPDevice.h"

#include <cmath>
#include <limits>

#include "daemon/bluetooth/EPCharacteristicWriter.h"
#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPPairer.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

using platform::Value;
namespace bt = platform::bluetooth;

// The constant has to parse as a UUID, since the optional is dereferenced without a check. The
// same holds for the next function.
platform::UUID EPPairingServiceUUID() { return *platform::UUID::fromString(EPPairingServiceUUIDString); }
platform::UUID EPPairingCharacteristicUUID() { return *platform::UUID::fromString(EPPairingCharacteristicUUIDString); }

namespace {

// How far a date may lie behind now and still count as fresh.
constexpr double kPresenceWindow = 5.0;
// A pairing request counts for much longer than a sighting: it is made once, while a device in
// range is expected to be seen again and again.
constexpr double kPairingRequestWindow = 60.0;
// Only a default; a timeout given in the pairing parameters replaces it. The passcode timeout has
// no such override.
constexpr double kOOBPairingTimeout = 14.0;
constexpr double kPasscodePairingTimeout = 120.0;

// Wall time can be set back, which would leave stored dates in the future. stale() counts those as
// old, so a clock change cannot keep a device fresh.
double now() { return platform::Clock::wallNow(); }

// Later than now, or more than `window` seconds before it.
bool stale(double date, double at, double window) { return date > at || (date - at) < -window; }

// Accepts an integer or a double and truncates toward zero, so -61.7 becomes -61. Values that are
// not numbers, and NaN, become 0.
int64_t rssiInteger(const Value& rssi) {
  if (auto i = rssi.asInt64()) return *i;
  if (auto d = rssi.asDouble()) {
    if (std::isnan(*d)) return 0;
    // Converting a double outside the int64_t range is undefined in C++, so large values are
    // clamped first. The bound lies a little under the true maximum of about 9.22e18.
    if (*d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return 0;
}

int64_t thresholdPreference(const char* key, int64_t fallback) {
  auto value = VKPreferences::initWithDomain(EPDevice::kThresholdPreferencesDomain)->objectForKeyedSubscript(key);
  if (!value) return fallback;
  // The type is tested first because rssiInteger() would turn a string into 0, and 0 would then be
  // used as the threshold instead of the fallback.
  if (value->asInt64() || value->asDouble()) return rssiInteger(*value);
  return fallback;
}

std::string errorText(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}

platform::ErrorRef timeoutError() {
  return platform::Error::make(EPPairingTimeoutErrorDomain, EPPairingTimeoutErrorCode,
                               {{Value("string"), Value("pairing timeout")}});
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and identity

EPDevice::EPDevice(std::shared_ptr<EPDeviceInfo> info)
    : _info(std::move(info)), _sequence("EPDevice", EPFactory::queue()) {}

// A device is returned even when the signal is out of range. The update then records nothing, both
// dates stay 0, and isExpired() is true unless the device is connected.
EPDeviceRef EPDevice::newDeviceWithInfo_withAdvertisementData_withRSSI(const std::shared_ptr<EPDeviceInfo>& info,
                                                                      const Value::Dictionary& advertisementData,
                                                                      const Value& rssi) {
  auto device = std::make_shared<EPDevice>(info);
  // Null for a peer that is not a peripheral; the name can then come only from the advertisement.
  auto peripheral = std::dynamic_pointer_cast<bt::Peripheral>(info ? info->peer() : nullptr);
  device->updateWithPeripheral_withAdvertisementData_withRSSI(peripheral, advertisementData, rssi);
  return device;
}

// For a peer known without an advertisement. It stamps the pairing request date, not the sighting
// date, so the 60-second window applies instead of the 5-second one.
EPDeviceRef EPDevice::newDeviceWithInfo(const std::shared_ptr<EPDeviceInfo>& info) {
  auto device = std::make_shared<EPDevice>(info);
  device->updateWithPeer(info ? info->peer() : nullptr);
  return device;
}

EPDevice::~EPDevice() {
  epLifeLog()->logDefault("dealloc %@[%p]", className(), this);
  EPCancelTimer(_pairingTimer);
}

bt::PeerRef EPDevice::peer() const { return _info ? _info->peer() : nullptr; }
platform::UUID EPDevice::uuid() const { return _info ? _info->uuid() : platform::UUID(); }
std::optional<std::string> EPDevice::btAddress() const { return _info ? _info->btAddress() : std::nullopt; }
// The device's info object is also its delegate, so both accessors lead to the same object.
std::shared_ptr<EPDeviceDeviceInfoDelegate> EPDevice::delegate() const { return _info; }

bool EPDevice::isPeripheral() const {
  auto p = peer();
  return p && p->isPeripheral();
}

// Identity is the UUID alone; name, signal and pairing state play no part.
bool EPDevice::isEqual(const EPDevice* other) const {
  if (other == this) return true;
  return other && uuid() == other->uuid();
}

// Built from the UUID only, so that devices equal under isEqual() hash alike.
size_t EPDevice::hash() const { return std::hash<std::string>()(uuid().string()) + 31; }

std::string EPDevice::description() const {
  return platform::format("%@[%p] %@ name=%@", className(), this, uuid().string(), _name ? *_name : "(null)");
}

// ---------------------------------------------------------------------------------------
// Range and presence

int64_t EPDevice::minRSSIInteger() {
  // A function-local static, so the preference is read on first use and a later change takes
  // effect only in a new process. proxRSSIInteger() works the same way.
  static const int64_t value = thresholdPreference(kMinimumRSSIPreferenceKey, kDefaultMinimumRSSI);
  return value;
}

int64_t EPDevice::proxRSSIInteger() {
  static const int64_t value = thresholdPreference(kMinimumProxRSSIPreferenceKey, kDefaultMinimumProxRSSI);
  return value;
}

// The lower bound is exclusive and the upper one inclusive. With a minimum of -80, a reading of
// -79 is in range, while -80 and 21 are not.
bool EPDevice::isInRangeWithRSSI(const Value& rssi) {
  int64_t v = rssiInteger(rssi);
  return v <= 20 && v > minRSSIInteger();
}

bool EPDevice::isProximateWithRSSI(const Value& rssi) {
  int64_t v = rssiInteger(rssi);
  return v <= 20 && v > proxRSSIInteger();
}

// Needs a non-empty name. The signal test applies only to peripherals; other peers pass on their
// name alone.
bool EPDevice::displayable() const {
  return _name && !_name->empty() && (isInRangeWithRSSI(_RSSI) || !isPeripheral());
}

bool EPDevice::proximate() const {
  return _name && !_name->empty() && (isProximateWithRSSI(_RSSI) || !isPeripheral());
}

// Also has an effect: finding the device connected refreshes its sighting date. Both dates must be
// fresh when both are set. Seen 6 seconds ago is expired even with a request 30 seconds old, and
// seen 3 seconds ago is expired if the request is 61 seconds old.
bool EPDevice::isExpired() {
  VESK_CHECK_SEQUENCE(_sequence);
  double at = now();
  if (!peer()) return true;
  if (isPairing()) return false;
  if (EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->isConnected(uuid())) {
    // The 5-second window thus starts at the last check that found the device connected, not at
    // its last advertisement.
    _lastDiscoveredDate = at;
    return false;
  }
  // Zero means not set: the device was never recorded, or _reset() cleared its dates.
  if (_lastDiscoveredDate == 0 && _lastPairingRequestDate == 0) return true;
  if (_lastDiscoveredDate != 0 && stale(_lastDiscoveredDate, at, kPresenceWindow)) return true;
  if (_lastPairingRequestDate == 0) return false;
  return stale(_lastPairingRequestDate, at, kPairingRequestWindow);
}

// Builds on isExpired(), so an expired device is never displayable. It can also expire earlier,
// for instance when the device is still seen but has had no name for more than 5 seconds.
bool EPDevice::isDisplayabilityExpired() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (isExpired()) return true;
  if (isPairing()) return false;
  if (_lastDisplayableDate == 0) return true;
  return stale(_lastDisplayableDate, now(), kPresenceWindow);
}

// The narrowest of the three tests: a device still on display drops out of proximity once it was
// last near more than 5 seconds ago.
bool EPDevice::isProximateExpired() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (isDisplayabilityExpired()) return true;
  if (isPairing()) return false;
  if (_lastProximateDate == 0) return true;
  return stale(_lastProximateDate, now(), kPresenceWindow);
}

void EPDevice::updateWithPeripheral_withAdvertisementData_withRSSI(const bt::PeripheralRef& peripheral,
                                                                   const Value::Dictionary& advertisementData,
                                                                   const Value& rssi) {
  VESK_CHECK_SEQUENCE(_sequence);
  std::optional<std::string> name;
  // The advertised name wins over the one the peripheral object holds, which is used only when the
  // advertisement has no string name.
  auto local = advertisementData.find(Value(bt::AdvertisementKey::kLocalName));
  if (local != advertisementData.end() && local->second.asString()) {
    name = *local->second.asString();
  } else if (peripheral) {
    name = peripheral->name();
  }
  // An out-of-range reading is ignored as a whole. The previous name, signal and dates stay, and
  // the device ages out if no better reading follows.
  if (!isInRangeWithRSSI(rssi)) return;
  _name = name;
  _RSSI = rssi;
  _lastDiscoveredDate = now();
  if (displayable()) {
    _lastDisplayableDate = _lastDiscoveredDate;
    // Kept apart from _name, which the next sighting may replace with nothing. These hold the last
    // values that were fit for display.
    _displayableName = _name;
    _displayableRSSI = _RSSI;
  }
  if (proximate()) _lastProximateDate = _lastDiscoveredDate;
}

// Carries no signal strength, so the range tests here use the last recorded _RSSI. A peer that is
// not a peripheral leaves the name as it was.
bool EPDevice::updateWithPeer(const bt::PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto peripheral = std::dynamic_pointer_cast<bt::Peripheral>(peer)) _name = peripheral->name();
  _lastPairingRequestDate = now();
  if (displayable()) {
    _lastDisplayableDate = _lastPairingRequestDate;
    _displayableName = _name;
    _displayableRSSI = _RSSI;
  }
  if (proximate()) _lastProximateDate = _lastPairingRequestDate;
  return true;
}

// Null when the peer is not a peripheral or has no factory; callers must check.
std::shared_ptr<EPPeripheralObserver> EPDevice::newObserverWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!isPeripheral() || !_info) return nullptr;
  auto factory = _info->peripheralFactory();
  return factory ? factory->newObserverWithDelegate(owner) : nullptr;
}

void EPDevice::writeData_begin_completion(const platform::Data& data, std::function<void()> begin,
                                          std::function<void(const platform::ErrorRef&)> completion) {
  VESK_CHECK_SEQUENCE(_sequence);
  // No delegate is passed because the writer's init makes the writer the observer's delegate.
  auto observer = newObserverWithDelegate(nullptr);
  if (!observer) {
    // Only a peripheral peer has characteristics to write.
    if (completion) {
      // Posted, so the completion is never called from inside this method, whether the write can
      // start or not. begin is not called in this case.
      EPFactory::queue()->async([completion] {
        completion(platform::bluetooth::makeError(platform::bluetooth::ErrorCode::kNotConnected, "Not a peripheral"));
      });
    }
    return;
  }
  // Each call gets its own writer and so its own queue; order between two calls is not enforced
  // here. The local reference may go, as the queued write holds the writer.
  auto writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
      observer, EPPairingServiceUUID(), EPPairingCharacteristicUUID());
  writer->writeData_begin_completion(data, std::move(begin), std::move(completion));
}

// ---------------------------------------------------------------------------------------
// Pairing

const char* EPDevice::stringFromPairingPhase(EPPairingPhase phase) {
  switch (phase) {
    case EPPairingPhaseIdle:
      return "EPPairingPhaseIdle";
    case EPPairingPhaseWaitForAgent:
      return "EPPairingPhaseWaitForAgent";
    case EPPairingPhaseConnect:
      return "EPPairingPhaseConnect";
    case EPPairingPhaseStartToPair:
      return "EPPairingPhaseStartToPair";
    default:
      // Callers must handle null for an unknown value; updateAndEnterState() logs "(null)"
      // instead.
      return nullptr;
  }
}

const char* EPDevice::stringFromPairingType(int32_t type) {
  switch (type) {
    case bt::PairingType::JustWorks:
      return "JustWorks";
    case bt::PairingType::PasskeyDisplay:
      return "PasskeyDisplay";
    case bt::PairingType::PasskeyEntry:
      return "PasskeyEntry";
    case bt::PairingType::Reserved:
      return "Reserved";
    case bt::PairingType::NumericComparison:
      return "NumericComparison";
    case bt::PairingType::PasskeyOutOfBand:
      return "PasskeyOutOfBand";
    default:
      return nullptr;
  }
}

const std::shared_ptr<EPPairerList>& EPDevice::pairers() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Created on first use because shared_from_this() does not work inside the constructor.
  if (!_pairers) _pairers = EPPairerList::initWithDeviceInfo_withDelegate(_info, shared_from_this());
  return _pairers;
}

// Looks without creating the list, so a query leaves the device unchanged.
bool EPDevice::hasPairer() const { return _pairers && _pairers->hasPairer(); }

std::shared_ptr<EPPairer> EPDevice::newPairerWithDelegate(const std::shared_ptr<EPPairerDelegate>& delegate) {
  VESK_CHECK_SEQUENCE(_sequence);
  return newPairerWithDelegate_withParameters(delegate, std::nullopt);
}

std::shared_ptr<EPPairer> EPDevice::newPairerWithDelegate_withParameters(
    const std::shared_ptr<EPPairerDelegate>& delegate, const std::optional<Value::Dictionary>& parameters) {
  VESK_CHECK_SEQUENCE(_sequence);
  // One pairer at a time, so a caller gets null until the earlier pairer is gone.
  if (hasPairer()) {
    epLibraryLog()->logDefault("newPairer called when pairing or ending pairing");
    return nullptr;
  }
  auto pairer = pairers()->newPairerWithDelegate_withParameters(delegate, parameters);
  // The start is posted, so the caller already holds the pairer when the first phase begins. If an
  // attempt is already running, no new one is started.
  if (!isPairing()) {
    // Only for a pairer that still lives: one released or reset meanwhile must not start
    // an attempt nobody waits for.
    queue([](EPDevice& device) {
      if (!device.isPairing() && device.hasPairer()) device.updateAndEnterState(EPPairingPhaseWaitForAgent);
    });
  }
  return pairer;
}

void EPDevice::setEnableOOBPairing(bool enable) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (enable == _enableOOBPairing) return;
  _enableOOBPairing = enable;
  // Makes the next Connect phase pass the new setting to the agent, which is otherwise told only
  // once.
  _enableOOBPairingIsSet = false;
  update();
}

// The block owns the device, so it lives until the step has run. Other events may come first, so a
// step has to check that it still applies.
void EPDevice::queue(std::function<void(EPDevice&)> step) {
  auto self = shared_from_this();
  EPFactory::queue()->async([self, step = std::move(step)] { step(*self); });
}

// Both must be up before pairing starts: the endpoint pipe for the pairer and the connection to
// the peer.
bool EPDevice::connectionAndEndpointAvailable() const {
  return _pipe && _pipe->availability() == EPResourceAvailabilityResourceIsAvailable && _pairingConnector &&
         _pairingConnector->availability() == EPResourceAvailabilityResourceIsAvailable;
}

// With a target it performs the transition first; with none it only re-evaluates. The second half
// then brings pipe, agent and pending request in line with the phase. Follow-up transitions are
// queued and not called directly, so one pass finishes before the next changes the phase.
void EPDevice::updateAndEnterState(std::optional<EPPairingPhase> target) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  if (target && *target != _pairingPhase) {
    const char* from = stringFromPairingPhase(_pairingPhase);
    const char* to = stringFromPairingPhase(*target);
    epLibraryLog()->logDefault("%@: EPDevice updateAndEnterState %@ --> %@", uuid().string(), from ? from : "(null)",
                               to ? to : "(null)");
    if (_pairingPhase == EPPairingPhaseIdle) {
      // One timer covers the attempt from leaving Idle to its end, not each phase. Without
      // out-of-band pairing it is 120 seconds whatever the parameters say; with it, 14 seconds, or
      // 20 if the parameter holds 20, as an integer or a double.
      double seconds = kPasscodePairingTimeout;
      if (_enableOOBPairing) {
        seconds = kOOBPairingTimeout;
        auto it = _parameters.find(Value(kBluetoothTimeoutParameter));
        if (it != _parameters.end()) {
          if (auto d = it->second.asDouble()) seconds = *d;
          else if (auto i = it->second.asInt64()) seconds = static_cast<double>(*i);
        }
      }
      resetPairingTimeout(seconds);
    }
    if (*target == EPPairingPhaseStartToPair) {
      // For a peer that is not a peripheral, this phase sends nothing to the agent.
      if (isPeripheral()) {
        epLibraryLog()->logDefault("Asking the pairing agent to pair peer %@", uuid().string());
        if (auto agent = _agent ? _agent->agent() : nullptr) agent->pairPeer(peer());
        if (_pairers) _pairers->pairerDidBeginToPair();
      }
    } else if (*target == EPPairingPhaseConnect) {
      if (isPeripheral()) {
        // Sent once per agent. The flag is cleared when a new agent is created or the setting
        // changes.
        if (!_enableOOBPairingIsSet) {
          _enableOOBPairingIsSet = true;
          epLibraryLog()->logDefault("%@: out-of-band pairing %@", uuid().string(),
                                     _enableOOBPairing ? "enabled" : "disabled");
          if (auto agent = _agent ? _agent->agent() : nullptr) agent->setOOBPairingEnabled(_enableOOBPairing, peer());
        }
        _pairingConnector = _info ? _info->newConnectorWithDelegate(shared_from_this()) : nullptr;
      } else {
        // There is no connection to make towards such a peer, but connectionAndEndpointAvailable()
        // needs a resource to test, so this one takes the connector's place.
        _pairingConnector = EPFactory::sharedFactory()->newNullResourceWithDelegate(shared_from_this());
      }
      if (_pairingConnector) {
        epLibraryLog()->logDefault("Grabbed pairing connector %@[%p]", _pairingConnector->className(),
                                   _pairingConnector.get());
      }
    } else if (*target == EPPairingPhaseIdle && _pairingPhase != EPPairingPhaseIdle) {
      EPCancelTimer(_pairingTimer);
      _endingPairing = true;
      // Runs while _pairingPhase still holds the old phase; Idle is stored only afterwards.
      _reset();
    }
    _pairingPhase = *target;
  }

  // A reference to itself keeps the device alive while an attempt runs or a pairer exists, even if
  // others let go of it. It must be cleared afterwards, or the device would never be freed.
  if (isPairing() || hasPairer()) me = keep;
  else me.reset();

  if (!hasPairer()) dropConnectionAndEndpoint();

  if (_pairingPhase != EPPairingPhaseIdle) {
    // Normally created in WaitForAgent, because the Connect phase cannot end until the pipe is
    // available.
    if (!_pipe && hasPairer() && _pairingPhase != EPPairingPhaseConnect) {
      _pipe = _pairers->pairer_newEndpointWithDelegate(keep);
      if (!_pipe) {
        // Posted because cancelling enters this method again.
        queue([](EPDevice& device) {
          device.cancelPairingWithError(platform::Error::withDescription(
              EPExtensiblePairErrorDomain, EPPipeCreationFailedErrorCode, "Pipe creation failed"));
        });
      }
    }
    if (!hasPairer() && _pipe) {
      _pipe->invalidate();
      _pipe.reset();
    }
    if (!_agent) {
      // A new agent knows nothing of the out-of-band setting, so it has to be sent again.
      _enableOOBPairingIsSet = false;
      _agent = EPFactory::sharedFactory()->agentManager()->newAgentWithDelegate_fromCentral(keep, isPeripheral());
    }
    bool agentAvailable = _agent->availability() == EPResourceAvailabilityResourceIsAvailable;
    // Losing the agent is fatal only once pairing has started. In the earlier phases the device
    // simply waits until the agent is available again.
    if (!agentAvailable && _pairingPhase == EPPairingPhaseStartToPair) {
      _pairingError = platform::Error::withDescription(EPExtensiblePairErrorDomain, EPBluetoothRestartedErrorCode,
                                                       "Bluetooth restarted");
      queue([](EPDevice& device) { device.cancelPairingWithError(device._pairingError); });
    }
    if (agentAvailable) {
      // A step queued from one phase applies only if the device is still in it: an attempt
      // that ended meanwhile must not be started again.
      if (_pairingPhase == EPPairingPhaseWaitForAgent) {
        // Without the phase check, a step left over from a finished attempt would move an idle
        // device to Connect and start the timer again.
        queue([](EPDevice& device) {
          if (device._pairingPhase == EPPairingPhaseWaitForAgent) device.updateAndEnterState(EPPairingPhaseConnect);
        });
      } else if (_pairingPhase == EPPairingPhaseConnect && connectionAndEndpointAvailable()) {
        queue([](EPDevice& device) {
          if (device._pairingPhase == EPPairingPhaseConnect) device.updateAndEnterState(EPPairingPhaseStartToPair);
        });
      }
    }
    if (_pairingPhase == EPPairingPhaseStartToPair && _pairers) _pairers->update();
  } else {
    // An agent is held only during an attempt.
    _agent.reset();
    if (!hasPairer() && _pipe) {
      _pipe->invalidate();
      _pipe.reset();
    }
  }

  if (hasPairer()) {
    // A request that arrives before the agent is available or a pairer exists stays pending and is
    // delivered by a later pass.
    if (_agent && _agent->availability() == EPResourceAvailabilityResourceIsAvailable && _pendingPairingRequest) {
      // Cleared before posting, so another pass does not deliver the same request twice. The type
      // and passkey are copied because a new request may overwrite the fields before the block
      // runs.
      _pendingPairingRequest = false;
      int32_t type = _lastPairingRequestType;
      auto passkey = _lastPairingRequestPasskey;
      queue([type, passkey](EPDevice& device) {
        if (device._pairers) device._pairers->pairer_requestWithType_passkey(type, passkey);
      });
    }
  } else if (isPairing()) {
    // The attempt has lost its pairer, so nobody is left to answer or receive the result.
    queue([](EPDevice& device) {
      device.cancelPairingWithError(platform::Error::withDescription(
          EPPairerDeallocatedErrorDomain, EPPairerDeallocatedErrorCode,
          "Pairing aborted because the EPPairer object deallocated"));
    });
  }
}

void EPDevice::resetPairingTimeout(double seconds) {
  EPCancelTimer(_pairingTimer);
  // Weak, so that a pending timeout does not keep the device alive.
  std::weak_ptr<EPDevice> weak = weak_from_this();
  _pairingTimer = EPNewOneShotTimer(EPFactory::queue(), seconds, [weak] {
    auto device = weak.lock();
    if (!device) return;
    EPCancelTimer(device->_pairingTimer);
    device->cancelPairingWithError(timeoutError());
  });
}

void EPDevice::forceDisconnectOfPeripheralConnector() {
  if (auto connector = std::dynamic_pointer_cast<EPPeripheralConnector>(_pairingConnector)) {
    connector->setPeripheralConnectorShouldForceDisconnect();
    connector->peripheralWasInvalidated();
  }
}

// Each pointer is cleared after invalidation, so calling this repeatedly is harmless; several
// paths do.
void EPDevice::dropConnectionAndEndpoint() {
  if (_pairingConnector) {
    _pairingConnector->invalidate();
    _pairingConnector.reset();
  }
  if (_pipe) {
    _pipe->invalidate();
    _pipe.reset();
  }
}

void EPDevice::cancelPairingWithError(const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The first outcome wins. If the timeout has already ended the attempt, a completion arriving
  // later finds Idle and is ignored.
  if (_endingPairing || _pairingPhase == EPPairingPhaseIdle) return;
  auto keep = shared_from_this();
  if (error) {
    epLibraryLog()->logError("Call to cancelPairingWithError: %@", errorText(error));
  } else {
    epLibraryLog()->logDefault("Call to cancelPairingWithError: with no error");
  }
  _pairingError = error;
  _endingPairing = true;
  if (error) {
    // Only a failure forces the disconnect. On success a peripheral peer is tagged with the agent
    // instead.
    forceDisconnectOfPeripheralConnector();
  } else if (isPeripheral()) {
    if (auto agent = _agent ? _agent->agent() : nullptr) agent->tagPeer(peer(), kWatchPeerTag);
  }
  updateAndEnterState(EPPairingPhaseIdle);
}

// Takes the outcome from _pairingError, where null means success. The state is cleared before
// anyone is told, so a callback that enters this device again does not meet leftovers of the
// finished attempt.
void EPDevice::_reset() {
  auto keep = shared_from_this();
  EPCancelTimer(_pairingTimer);
  bool wasPairing = isPairing();
  // Moved out first, so the next attempt starts without an old error.
  auto error = std::move(_pairingError);
  _pairingError.reset();
  if (error) {
    forceDisconnectOfPeripheralConnector();
    dropConnectionAndEndpoint();
  }
  _pendingPairingRequest = false;
  // With the dates at 0 the device counts as expired until it is seen or asks again, unless it is
  // connected.
  _lastDisplayableDate = _lastProximateDate = _lastDiscoveredDate = _lastPairingRequestDate = 0;
  _endingPairing = false;
  // May drop the last other reference; keep holds the device to the end of this method.
  me.reset();
  if (wasPairing && _pairers) _pairers->pairer_completedWithError(error);
  // Reported even when no attempt was running, unlike the pairing result.
  if (_info) _info->device_peerDidInvalidate(keep, _info->peer());
  if (wasPairing) {
    auto info = _info;
    // The pairers heard the result directly above, while the info object hears it in a later step.
    // The block holds both objects until then.
    EPFactory::queue()->async([info, keep, error] {
      if (!info) return;
      if (error) info->devicePairingFailure(keep);
      else info->devicePairingSuccess(keep);
    });
  }
}

// Unlike cancelPairingWithError() it also acts on an idle device, and it always ends in failure:
// an error already recorded is kept, otherwise the reset error is used.
void EPDevice::reset() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  if (!_pairingError) {
    _pairingError = platform::Error::make(EPPairerResetErrorDomain, EPPairerResetErrorCode,
                                          {{Value("localizedString"), Value("EPPairer reset")}});
  }
  // Set directly and not through updateAndEnterState(), so no transition work runs; the teardown
  // is done explicitly below.
  _pairingPhase = EPPairingPhaseIdle;
  _endingPairing = true;
  forceDisconnectOfPeripheralConnector();
  dropConnectionAndEndpoint();
  _reset();
}

// ---------------------------------------------------------------------------------------
// Owner events

void EPDevice::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}
void EPDevice::pairerListDidBecomeEmpty(const std::shared_ptr<EPPairerList>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}
void EPDevice::pairerListDidBecomeNonEmpty(const std::shared_ptr<EPPairerList>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

// Compares identifiers and not pointers, as the agent may pass another object for the same peer. A
// null peer never matches.
bool EPDevice::isOurPeer(const bt::PeerRef& peer) const { return peer && peer->identifier() == uuid(); }

// Only records the request; updateAndEnterState() passes it to the pairers once an agent and a
// pairer are there. A second request before that replaces the first.
void EPDevice::pairingAgentPeerDidRequestPairing(const bt::PairingAgentRef&, const bt::PeerRef& peer, int32_t type,
                                                 std::optional<uint32_t> passkey) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!isOurPeer(peer)) return;
  _lastPairingRequestDate = now();
  _pendingPairingRequest = true;
  _lastPairingRequestType = type;
  _lastPairingRequestPasskey = passkey;
  update();
}

void EPDevice::pairingAgentPeerDidCompletePairing(const bt::PairingAgentRef&, const bt::PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Success takes the same path as a cancel, with a null error as the sign that nothing failed.
  if (isOurPeer(peer)) cancelPairingWithError(nullptr);
}

void EPDevice::pairingAgentPeerDidFailToCompletePairing(const bt::PairingAgentRef&, const bt::PeerRef& peer,
                                                        const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The agent reports on any peer, so results for other devices must be filtered out or they would
  // end this attempt.
  if (isOurPeer(peer)) cancelPairingWithError(error);
}
