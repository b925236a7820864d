/*
 * Answers questions about a pairing attempt from the committed state name, archives the lasting
 * fields and turns failures into pairing report entries. The predicates and the compatibility
 * state compare that one name with fixed lists, so a new or renamed state has to be entered in
 * each list it belongs to. The three failure setters share a gate: they act only while isPairing()
 * holds and the report has neither reason nor subreason. A failure must therefore be recorded
 * before the name leaves the pairing states. Client and remote aborts take their subreason from
 * the tables at the top.
 */
#include "daemon/statemachine/VKStateMachineState.h"

#include <map>
#include <set>

#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/runtime/format.h"

namespace {

// A missing name matches nothing, so callers that treat it as unpaired test for it themselves. The
// comparison is exact and case-sensitive.
bool nameIn(const std::optional<std::string>& name, std::initializer_list<const char*> names) {
  if (!name) return false;
  for (const char* n : names)
    if (*name == n) return true;
  return false;
}

std::string orNull(const std::optional<std::string>& v) { return v ? *v : "(null)"; }

// Accepts null because setPairingError() logs an already recorded failure before it checks its
// argument.
std::string safeDescription(const platform::ErrorRef& e) { return e ? e->safeDescription() : "(null)"; }

// Subreason of an abort, by the aborting client's process name and its reason.
const std::map<std::string, std::map<std::string, uint32_t>>& clientAbortTable() {
  // The process comes first because one reason can map differently by client:
  // VKPairedDeviceRegistryAbortPairingUserRequested gives 1 for Varlo and 2 for Setup. The table
  // is built once, on first use.
  static const std::map<std::string, std::map<std::string, uint32_t>> table{
      {"Varlo",
       {{"FailureExpiredInBackground", 3},
        {"FailureInActivation", 27},
        {"FailureInDiscovery", 18},
        {"FailureMessageFailedToSend", 25},
        {"FailurePairing", 3},
        {"VKPairedDeviceRegistryAbortPairingUserRequested", 1},
        {"UserDismissedSetupBecauseOfTroubleConnecting", 10},
        {"FailureInActivationUserActionable", 27}}},
      {"Setup",
       {{"BackgroundAssertionExpired", 4},
        {"ExpiredInBackground", 4},
        {"FailureWobbetVersionWasAhead", 6},
        {"PBAggEventUserTriggeredUnpair", 2},
        {"VKPairedDeviceRegistryAbortPairingUserRequested", 2}}},
      {"parlod",
       {{"com.orvix.parlod.abort-reason.missing-info", 11},
        {"com.orvix.parlod.abort-reason.key.storage", 12},
        {"com.orvix.parlod.abort-reason.key.creation", 13},
        {"com.orvix.parlod.abort-reason.send.request", 14},
        {"com.orvix.parlod.abort-reason.send.response", 15},
        {"com.orvix.parlod.abort-reason.response.timeout", 16},
        {"com.orvix.parlod.abort-reason.response.creation", 17}}},
  };
  return table;
}

// Subreason of a failure the companion reported, by its pairing error code and reason.
uint32_t remoteErrorSubreason(uint64_t code, const std::optional<std::string>& reason) {
  // These codes settle the subreason alone: 14 gives 22 whatever reason came with it.
  static const std::map<uint64_t, uint32_t> anyReason{{29, 2}, {22, 24}, {14, 22},
                                                      {11, 32}, {0, 30},  {27, 34}};
  // Consulted for code 19 only. The numbers are not those of the client table: FailureInActivation
  // gives 28 here but 27 when Varlo aborts locally.
  static const std::map<std::string, uint32_t> aborted{
      {"ExpiredInBackground", 4},
      {"FailureExpiredInBackground", 4},
      {"BackgroundAssertionExpired", 4},
      {"FailureWobbetVersionWasAhead", 7},
      {"FailurePairing", 36},
      {"FailureInActivation", 28},
      {"RemoteFailedActivation", 28},
      {"FailureInActivationUserActionable", 28},
      {"FailureMessageFailedToSend", 26},
      {"PBAggEventUserTriggeredUnpair", 2},
      {"UserDismissedSetupBecauseOfTroubleConnecting", 9},
  };
  if (auto it = anyReason.find(code); it != anyReason.end()) return it->second;
  if (code == 19) {
    // A missing reason, an unlisted one and FailurePairing all end as 36.
    if (!reason) return 36;
    auto it = aborted.find(*reason);
    return it == aborted.end() ? 36 : it->second;
  }
  // Codes outside both cases, such as 5, share this value, and their reason does not affect it.
  return 200;
}

// Reduces a client path to the process name that keys the abort table: "/a/b/Setup/" loses its
// trailing slash and becomes "Setup", and a bare "Setup" is returned as it is.
std::string lastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // The size test keeps "/" whole; without it the substring after the slash would be empty.
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

}  // namespace

// The queue starts present but empty, which is distinct from nullopt: present means the machine
// has not started. The report exists from the start because the failure methods use it without a
// null check.
VKStateMachineState::VKStateMachineState()
    : _pairingReport(std::make_shared<VKPairingReport>()), _startupEventQueue(std::deque<std::string>{}) {}

void VKStateMachineState::registerArchivedClass() {
  platform::ClassTable::shared().registerClass(kDescriptor);
  // The record archives its report as a nested object, so both classes have to be registered
  // before decoding.
  VKPairingReport::registerArchivedClass();
}

// An optional field without a value writes no key. The delegate, the startup queue, the Bluetooth
// request fields and the pairing secrets are left out, so a decoded record starts with their
// defaults. Each key string must match the one in decode().
void VKStateMachineState::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (_currentStateName) coder.encodeString_forKey(*_currentStateName, "currentStateName");
  if (_deviceID) coder.encodeUUID_forKey(*_deviceID, "deviceID");
  if (_advertisedName) coder.encodeString_forKey(*_advertisedName, "advertisedName");
  coder.encodeBool_forKey(_isPairingVersionMismatched, "pairingVersionMismatched");
  coder.encodeInt32_forKey(_remotePairingVersion, "remotePairingVersion");
  coder.encodeBool_forKey(_isPairingClientProcessMonitoringDisabled, "pairingClientProcessMonitoringDisabled");
  coder.encodeInt32_forKey(_wobbetCompatibilityState, "wobbetCompatibilityState");
  if (_lastCompatibilityDialogDisplayDate)
    coder.encodeDate_forKey(*_lastCompatibilityDialogDisplayDate, "lastCompatibilityDialogDisplayDate");
  if (_pairingStartEventName) coder.encodeString_forKey(*_pairingStartEventName, "pairingStartEventName");
  coder.encodeObject_forKey(_pairingReport, "pairingReport");
  if (_remoteDeviceBuild) coder.encodeString_forKey(*_remoteDeviceBuild, "remoteDeviceBuild");
  if (_screenName) coder.encodeString_forKey(*_screenName, "screenName");
  if (_pairingStartTime) coder.encodeDate_forKey(*_pairingStartTime, "pairingStartTime");
}

std::shared_ptr<platform::SecureCoding> VKStateMachineState::decode(platform::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VKStateMachineState>();
  s->_currentStateName = coder.decodeStringForKey("currentStateName");
  s->_deviceID = coder.decodeUUIDForKey("deviceID");
  s->_advertisedName = coder.decodeStringForKey("advertisedName");
  s->_isPairingVersionMismatched = coder.decodeBoolForKey("pairingVersionMismatched");
  s->_remotePairingVersion = coder.decodeInt32ForKey("remotePairingVersion");
  s->_isPairingClientProcessMonitoringDisabled = coder.decodeBoolForKey("pairingClientProcessMonitoringDisabled");
  // Archived as a 32-bit integer and narrowed back; values written by encodeWithCoder() fit in 16
  // bits and survive unchanged.
  s->_wobbetCompatibilityState = static_cast<uint16_t>(coder.decodeInt32ForKey("wobbetCompatibilityState"));
  s->_lastCompatibilityDialogDisplayDate = coder.decodeDateForKey("lastCompatibilityDialogDisplayDate");
  s->_pairingStartEventName = coder.decodeStringForKey("pairingStartEventName");
  // A record without a report keeps the fresh one, so failures can still be recorded.
  if (auto report = coder.decodeObjectOfClasses_forKey<VKPairingReport>(
          {VKPairingReport::kClassName}, "pairingReport"))
    s->_pairingReport = std::move(report);
  s->_remoteDeviceBuild = coder.decodeStringForKey("remoteDeviceBuild");
  s->_screenName = coder.decodeStringForKey("screenName");
  s->_pairingStartTime = coder.decodeDateForKey("pairingStartTime");
  // Checked once after all the reads, so a failure flagged by the coder discards the whole record
  // instead of returning a half-filled one.
  if (coder.hasFailed()) return nullptr;
  return s;
}

// bluetoothAdvertising also counts as pairing, yet a new attempt may replace it; from
// bluetoothDiscovering or any later pairing state the answer is no.
bool VKStateMachineState::isOkayToStartOrRestartPairing() const {
  return !_currentStateName || nameIn(_currentStateName, {"bluetoothAdvertising", "unpaired"});
}

// Also the gate of the failure setters: a state missing from this list has its errors dropped
// silently. finalizePairing is listed here and in isPaired(), so both hold during that state.
bool VKStateMachineState::isPairing() const {
  return nameIn(_currentStateName,
                {"bluetoothDiscovering", "bluetoothAdvertising", "completeBTMXRPairing", "configure",
                 "enablingDaemons", "finalizePairing", "compatibilityCheckState",
                 "compatibilityUpdateState"});
}

// A subset of the isPairing() states; the Bluetooth stages, enablingDaemons and finalizePairing
// are excluded.
bool VKStateMachineState::shouldAllowConnectionDuringPairing() const {
  return nameIn(_currentStateName, {"compatibilityCheckState", "compatibilityUpdateState", "configure"});
}

bool VKStateMachineState::isPaired() const {
  return nameIn(_currentStateName, {"paired", "migrationCheckState", "pairedCompatibilityUpdateState",
                                    "pairedConfigureState", "finalizePairing"});
}

// A fresh record has no name yet and counts as unpaired.
bool VKStateMachineState::isUnpaired() const {
  return !_currentStateName || *_currentStateName == "unpaired";
}

// No name appears in two of the lists, so the order of the tests does not matter. Paired states do
// not all give Normal: migrationCheckState gives 1 and pairedConfigureState gives 3. A missing or
// unlisted name, such as bluetoothAdvertising, gives 0.
uint16_t VKStateMachineState::compatibilityStateWithStateName(const std::optional<std::string>& name) {
  if (nameIn(name, {"compatibilityCheckState", "migrationCheckState", "completeBTMXRPairing"}))
    return kVKCompatibilityStateCheck;
  if (nameIn(name, {"compatibilityUpdateState", "pairedCompatibilityUpdateState"}))
    return kVKCompatibilityStateUpdate;
  if (nameIn(name, {"configure", "pairedConfigureState"})) return kVKCompatibilityStateConfigure;
  if (nameIn(name, {"paired", "enablingDaemons", "finalizePairing"})) return kVKCompatibilityStateNormal;
  return kVKCompatibilityStateNone;
}

platform::ErrorRef VKStateMachineState::pairingError() const { return _pairingReport->detailedError(); }

// Either number is enough, since the remote error path sets a subreason without setting a reason
// itself.
bool VKStateMachineState::isPairingErrorSet() const {
  return _pairingReport->reason() != 0 || _pairingReport->subreason() != 0;
}

// Narrower than isPairingErrorSet(): with reason 0, subreason 1 blocks later errors but is not
// counted as a failure here, while subreason 6 is.
bool VKStateMachineState::didPairingReportRecordAFailure() const {
  static const std::set<uint32_t> failingSubreasons{6, 8, 38, 43};
  return failingSubreasons.count(_pairingReport->subreason()) || _pairingReport->reason() != 0;
}

void VKStateMachineState::setPairingError(const platform::ErrorRef& error) {
  if (!isPairing()) return;
  // Keeps a follow-on error from replacing the first one, which is the one the report should
  // explain.
  if (isPairingErrorSet()) {
    vk_pairing_reporter_log()->logDefault(
        "Not setting pairing error %{public}@ because pairing report has already recorded a failure reason: %{public}@",
        safeDescription(error), _pairingReport->description());
    return;
  }
  if (!error) return;
  vk_pairing_reporter_log()->logError("Setting pairing error: %{public}@", error->safeDescription());
  _pairingReport->setOriginalError(error);
  _pairingReport->setSubreasonWithPairingError(error);
}

// Changes nothing. It tells a listed pair from an unlisted one, which the report would otherwise
// only show as subreason 35.
bool VKStateMachineState::isKnownPairingClientAbortReason(const std::string& clientPath, const std::string& reason) {
  const auto known = clientAbortTable().find(lastPathComponent(clientPath));
  return known != clientAbortTable().end() && known->second.count(reason) != 0;
}

void VKStateMachineState::setPairingReportErrorForPairingClient_reason(const std::string& clientPath,
                                                                      const std::string& reason) {
  if (!isPairing()) return;
  if (isPairingErrorSet()) {
    vk_pairing_reporter_log()->logDefault(
        "Not setting pairing report error because pairing report has already recorded a failure reason: %{public}@",
        _pairingReport->description());
    return;
  }
  vk_pairing_reporter_log()->logDefault("Setting pairing report with client: %{public}@\treason: %{public}@",
                                        clientPath, reason);
  // The table, the process name and the report string all use this short form, so the install
  // location of the client does not matter.
  const std::string process = lastPathComponent(clientPath);
  _pairingReport->setProcessName(process);
  _pairingReport->setAbortPairingReason(reason);
  _pairingReport->setGrumdReportString(platform::format("pairingAborted.%@.%@", process, reason));

  // Stays 35 when either the process or its reason is not in the table.
  uint32_t subreason = 35;
  if (auto p = clientAbortTable().find(process); p != clientAbortTable().end()) {
    if (auto r = p->second.find(reason); r != p->second.end()) subreason = r->second;
  }
  _pairingReport->setSubreason(subreason);
  // Read back from the report after setting it, so the error follows what the report holds. An
  // abort by Setup with PBAggEventUserTriggeredUnpair records 2 and gets error 29; parlod's
  // missing-info reason records 11 and gets 19.
  const uint32_t recorded = _pairingReport->subreason();
  _pairingReport->setOriginalError(vkGetPairingError(recorded == 1 || recorded == 2 ? 29 : 19));
}

// Unlike the client path, this sets neither a process name nor an original error; the code
// survives through the report string and the subreason.
void VKStateMachineState::setPairingReportErrorForRemoteError_withReason(
    uint64_t code, const std::optional<std::string>& reason) {
  if (!isPairing()) return;
  if (isPairingErrorSet()) {
    vk_pairing_reporter_log()->logDefault(
        "Not setting pairing remote error because pairing report has already recorded a failure reason: %{public}@",
        _pairingReport->description());
    return;
  }
  vk_pairing_reporter_log()->logDefault("Setting pairing error with error code: %lu\treason: %{public}@",
                                        code, orNull(reason));
  if (reason) _pairingReport->setAbortPairingReason(*reason);
  // A code without a name is spelled out: if 999 has none and no reason came, the string is
  // "remoteUnpair.missingError999.(null)".
  auto name = VKPairingReportTables::pairingErrorName(static_cast<int64_t>(code));
  _pairingReport->setGrumdReportString(platform::format(
      "remoteUnpair.%@.%@", name ? *name : platform::format("missingError%ld", static_cast<long>(code)),
      orNull(reason)));
  _pairingReport->setSubreason(remoteErrorSubreason(code, reason));
}

std::string VKStateMachineState::description() const {
  return platform::format("Current State:%@ Error:%@ BTID:%@", orNull(_currentStateName), pairingError(),
                          _deviceID ? _deviceID->string() : std::string("(null)"));
}
