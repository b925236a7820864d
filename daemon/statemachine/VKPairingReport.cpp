/*
 * Classifies how a pairing ended and carries that result through logs, archives and error objects.
 * A pairing error code is looked up to get a counter name and a subreason, and the subreason in
 * turn selects a broader reason. The report's setters keep the first cause they are given, so
 * follow-up failures do not hide it. Decoding writes the fields directly instead, and
 * detailedError and description turn the numbers back into text through the same tables.
 */
#include "daemon/statemachine/VKPairingReport.h"

#include <array>
#include <map>

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

namespace {

constexpr uint32_t kSubreasonOther = 200;
constexpr uint32_t kReasonOther = 200;
constexpr const char* kSuccessCounter = "pairSuccess";

// Gives absent text a visible form, so a log line keeps all its columns.
std::string orNull(const std::optional<std::string>& v) { return v ? *v : "(null)"; }

const std::map<uint32_t, std::string>& reasonNames() {
  static const std::map<uint32_t, std::string> names{
      {0, "VKPairingReportReasonSuccessOrUserAbort"},
      {1, "VKPairingReportReasonInitialTimeout"},
      {2, "VKPairingReportReasonMessageSendFailure"},
      {3, "VKPairingReportReasonActivationFailure"},
      {4, "VKPairingReportReasonCrashWriteFailure"},
      {5, "VKPairingReportReasonNonuserAbort"},
      {200, "VKPairingReportReasonOther"},
  };
  return names;
}

const std::map<uint32_t, std::string>& subreasonNames() {
  static const std::map<uint32_t, std::string> names = [] {
    // The position in this array is the code, 0 to 38: entry 5 is CompanionBluetoothTurnedOff and
    // entry 38 is CompanionBluetoothBadPIN. Inserting or reordering names would shift the codes
    // that the other tables and existing archives use.
    static constexpr std::array<const char*, 39> kFirst{
        "Success", "CompanionUserAbort", "WobbetUserAbort", "VarloResigned", "SetupResigned",
        "CompanionBluetoothTurnedOff", "CompanionVersionOld", "SoftwareUpdateAbort",
        "ManagedConfigRestriction", "WobbetTroubleConnectingAbort",
        "CompanionTroubleConnectingAbort", "ParloDMissingInfo", "ParloDKeyStorage",
        "ParloDKeyCreation", "ParloDSendRequest", "ParloDSendResponse", "ParloDResponseTimeout",
        "ParloDResponseCreation", "CompanionBluetoothDiscoveryTimeout",
        "CompanionBluetoothConnectTimeout", "CompanionMXRConnectTimeout",
        "CompanionInitialPropertyReceiveTimeout", "WobbetInitialPropertyReceiveTimeout",
        "VeskRegistryCompanionMessageSendFailure", "VeskRegistryWobbetMessageSendFailure",
        "VarloCompanionMessageSendFailure", "SetupWobbetSendFailure",
        "CompanionActivationFailure", "WobbetActivationFailure", "CompanionPairingClientDied",
        "WobbetPairingClientDied", "CompanionVeskRegistryDied", "WobbetVeskRegistryDied",
        "CompanionFileWriteError", "WobbetFileWriteError", "CompanionClientAbort",
        "WobbetClientAbort", "CompanionBluetoothConnectFailure", "CompanionBluetoothBadPIN"};
    std::map<uint32_t, std::string> m;
    for (uint32_t i = 0; i < kFirst.size(); ++i)
      m.emplace(i, std::string("VKPairingReportSubreason") + kFirst[i]);
    // These two codes lie outside the unbroken run, so they are added by hand.
    m.emplace(43, "VKPairingReportSubreasonAlreadyPairedWithDevice");
    m.emplace(200, "VKPairingReportSubreasonOther");
    return m;
  }();
  return names;
}

// Built once from inclusive ranges: {18, 22} adds five entries, 18 through 22. Because emplace
// does not overwrite, a subreason listed under two reasons would keep the earlier one.
const std::map<uint32_t, uint32_t>& reasonOfSubreason() {
  static const std::map<uint32_t, uint32_t> table = [] {
    std::map<uint32_t, uint32_t> m;
    auto add = [&](uint32_t reason, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
      for (auto [from, to] : ranges)
        for (uint32_t s = from; s <= to; ++s) m.emplace(s, reason);
    };
    // Reason 0 covers more than success: user aborts, a bad PIN (38) and an already paired device
    // (43) share it. A reason of 0 alone therefore does not show that pairing succeeded.
    add(0, {{0, 10}, {38, 38}, {43, 43}});
    add(1, {{18, 22}, {37, 37}, {39, 39}});
    add(2, {{23, 26}});
    add(3, {{27, 28}});
    add(4, {{29, 34}});
    add(5, {{11, 17}, {35, 36}});
    add(200, {{200, 200}});
    return m;
  }();
  return table;
}

// Links a pairing error code to the text used for its counter and to the subreason stored in the
// report.
struct PairingErrorRow {
  const char* name;  // nullptr: the code has no name
  uint32_t subreason;
};

// Keyed by pairing error code, with several codes sharing a subreason: 6, 12 and 31 all lead to
// 19. As a full trace, code 27 is "diskFullError" with subreason 33, which falls in the range 29
// to 34 and so has reason 4.
const std::map<int64_t, PairingErrorRow>& pairingErrors() {
  static const std::map<int64_t, PairingErrorRow> table{
      {0, {"qlnError", 29}},
      {1, {"alreadyPairedError", 43}},
      {2, {"multiplePairError", 200}},
      {3, {"notInIdleStateError", 200}},
      {4, {"unknownDeviceError", 200}},
      {5, {"internalError", 200}},
      {6, {"connectTimeoutError", 19}},
      {7, {"btPairError", 37}},
      {8, {"lostQLNError", 29}},
      {9, {"btTurnedOffError", 5}},
      {10, {"pairRequestTimeoutError", 200}},
      {11, {"restartedError", 31}},
      {12, {"btPairTimeoutError", 19}},
      {13, {"mxrConnectTimeoutError", 20}},
      {14, {"ipsTimeoutError", 21}},
      {15, {"mxrUnpairRequestError", 2}},
      {16, {"qlnPairUnpairRequestError", 200}},
      {17, {"activationError", 27}},
      {18, {"daemonEnableError", 200}},
      {19, {"pairingAborted", 35}},
      {20, {nullptr, 200}},
      {21, {"busyPairingOrUnpairing", 200}},
      {22, {"initialPropertySendFailure", 23}},
      {23, {"bluetoothUnpairTimeout", 200}},
      {24, {"wobbetStateChangeRequestFailedToSend", 23}},
      {25, {"companionVersionTooOldForWobbet", 6}},
      {26, {"pairingClientTerminated", 29}},
      {27, {"diskFullError", 33}},
      {28, {"badPINError", 38}},
      {29, {"abortPairingUserRequested", 1}},
      {30, {"restriction", 8}},
      {31, {"passcodeEntryTimeout", 19}},
      {32, {"bluetoothDiscoveryTimeout", 18}},
      {33, {"mxrLocalPairingAPIFailure", 39}},
      {34, {"switchFailedDueToActiveAssertion", 40}},
      {35, {"configureStateRequestedDevicesNotCompatible", 41}},
      {36, {"pairedDeviceNotCompatibleWithQuickSwitch", 42}},
      {39, {nullptr, 200}},
  };
  return table;
}

}  // namespace

namespace VKPairingReportTables {

// A subreason outside the table is reported as 200 rather than as a failure; 40, for example,
// takes this path.
uint32_t reasonForSubreason(uint32_t subreason) {
  auto it = reasonOfSubreason().find(subreason);
  return it == reasonOfSubreason().end() ? kReasonOther : it->second;
}

std::optional<std::string> reasonName(uint32_t reason) {
  auto it = reasonNames().find(reason);
  if (it == reasonNames().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> subreasonName(uint32_t subreason) {
  auto it = subreasonNames().find(subreason);
  if (it == subreasonNames().end()) return std::nullopt;
  return it->second;
}

std::string attemptTypeName(uint32_t pairingType) {
  switch (pairingType) {
    case kVKPairingReportAttemptTypeMagic: return "VKPairingReportAttemptTypeMagic";
    case kVKPairingReportAttemptTypePIN: return "VKPairingReportAttemptTypePIN";
    default: return "(null)";
  }
}

// An unknown code and a row with a null name look the same to the caller. Codes 37 and 20 both
// give nullopt, and callers then build a name from the number.
std::optional<std::string> pairingErrorName(int64_t code) {
  auto it = pairingErrors().find(code);
  if (it == pairingErrors().end() || !it->second.name) return std::nullopt;
  return std::string(it->second.name);
}

// The fallback applies only to codes without a row. Code 20 also yields 200, but from its own row.
uint32_t subreasonForPairingError(int64_t code) {
  auto it = pairingErrors().find(code);
  return it == pairingErrors().end() ? kSubreasonOther : it->second.subreason;
}

}  // namespace VKPairingReportTables

// A new report counts as a success until told otherwise. This exact text is also what
// setGrumdReportString looks for before it accepts a replacement.
VKPairingReport::VKPairingReport() : _grumdReportString(kSuccessCounter) {}

void VKPairingReport::registerArchivedClass() {
  platform::ClassTable::shared().registerClass(kDescriptor);
}

// The keys must match those in decode. Unset optional strings are left out, so they come back
// unset. The unsigned fields pass through int32 and are cast back on reading, which preserves
// their bits.
void VKPairingReport::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt32_forKey(static_cast<int32_t>(_reason), "reason");
  coder.encodeInt32_forKey(static_cast<int32_t>(_subreason), "subreason");
  coder.encodeInt32_forKey(static_cast<int32_t>(_incorrectPINcount), "incorrectPINcount");
  coder.encodeInt32_forKey(static_cast<int32_t>(_pairingType), "pairingType");
  coder.encodeBool_forKey(_isAutomated, "isAutomated");
  if (_grumdReportString) coder.encodeString_forKey(*_grumdReportString, "grumdReportString");
  if (_processName) coder.encodeString_forKey(*_processName, "processName");
  if (_abortPairingReason) coder.encodeString_forKey(*_abortPairingReason, "abortPairingReason");
  coder.encodeBool_forKey(_submitted, "submitted");
  coder.encodeError_forKey(_originalError, "originalError");
  if (_wobbetBuild) coder.encodeString_forKey(*_wobbetBuild, "wobbetBuild");
  if (_wobbetHardware) coder.encodeString_forKey(*_wobbetHardware, "wobbetHardware");
  coder.encodeInt32_forKey(_wobbetMaxPairingVersion, "wobbetMaxPairingVersion");
  coder.encodeBool_forKey(_shouldFilePairingReport, "shouldFilePairingReport");
  coder.encodeInt64_forKey(_lossOfMXRConnectivity, "lossOfMXRConnectivity");
}

std::shared_ptr<platform::SecureCoding> VKPairingReport::decode(platform::KeyedUnarchiver& coder) {
  auto report = std::make_shared<VKPairingReport>();
  vk_pairing_reporter_log()->logDefault("Initialized new VKPairingReport");
  // Absent keys keep the initial values: an archive of an older report stays readable.
  auto readU32 = [&](const char* key, uint32_t& field) {
    if (coder.containsValueForKey(key)) field = static_cast<uint32_t>(coder.decodeInt32ForKey(key));
  };
  auto readString = [&](const char* key, std::optional<std::string>& field) {
    if (coder.containsValueForKey(key)) field = coder.decodeStringForKey(key);
  };
  readU32("reason", report->_reason);
  readU32("subreason", report->_subreason);
  readU32("incorrectPINcount", report->_incorrectPINcount);
  readU32("pairingType", report->_pairingType);
  if (coder.containsValueForKey("isAutomated")) report->_isAutomated = coder.decodeBoolForKey("isAutomated");
  readString("grumdReportString", report->_grumdReportString);
  readString("processName", report->_processName);
  readString("abortPairingReason", report->_abortPairingReason);
  if (coder.containsValueForKey("submitted")) report->_submitted = coder.decodeBoolForKey("submitted");
  report->_originalError = coder.decodeErrorForKey("originalError");
  readString("wobbetBuild", report->_wobbetBuild);
  readString("wobbetHardware", report->_wobbetHardware);
  if (coder.containsValueForKey("wobbetMaxPairingVersion"))
    report->_wobbetMaxPairingVersion = coder.decodeInt32ForKey("wobbetMaxPairingVersion");
  if (coder.containsValueForKey("shouldFilePairingReport"))
    report->_shouldFilePairingReport = coder.decodeBoolForKey("shouldFilePairingReport");
  if (coder.containsValueForKey("lossOfMXRConnectivity"))
    report->_lossOfMXRConnectivity = coder.decodeInt64ForKey("lossOfMXRConnectivity");
  // Checked once after all the reads, so one failed read discards the whole report instead of
  // returning it half filled.
  if (coder.hasFailed()) return nullptr;
  return report;
}

void VKPairingReport::setSubreason(uint32_t subreason) {
  // Both fields are tested because a real cause can have reason 0. After subreason 5 the reason is
  // still 0, and only the subreason blocks a later overwrite. Setting 0 on a fresh report leaves
  // it open for a later cause.
  if (_subreason != 0 || _reason != 0) return;
  _subreason = subreason;
  _reason = VKPairingReportTables::reasonForSubreason(subreason);
  if (!_grumdReportString)
    _grumdReportString = platform::format("missingMTXError%ld", static_cast<long>(subreason));
  vk_pairing_reporter_log()->logDefault("Set subreason: %{public}@", description());
}

// Code 7 sets the string to "btPairError" and the subreason to 37, which gives reason 1. The two
// setters guard their own fields, so a report whose subreason is already fixed can still take the
// string if it holds the success text.
void VKPairingReport::setSubreasonWithPairingError(const platform::ErrorRef& error) {
  if (!error) return;
  const int64_t code = error->code();
  auto name = VKPairingReportTables::pairingErrorName(code);
  // Set before the subreason because setSubreason logs the description, which includes this
  // string.
  setGrumdReportString(name ? *name : platform::format("missingError%ld", static_cast<long>(code)));
  setSubreason(VKPairingReportTables::subreasonForPairingError(code));
}

void VKPairingReport::setGrumdReportString(const std::string& v) {
  // Only the initial success text can be replaced, so the first failure name stays.
  if (_grumdReportString == kSuccessCounter) _grumdReportString = v;
}

void VKPairingReport::setProcessName(const std::string& v) {
  // The first name is kept, even if it is empty, because the test is for presence and not for
  // content.
  if (!_processName) _processName = v;
}

void VKPairingReport::setAbortPairingReason(const std::string& v) {
  if (!_abortPairingReason) _abortPairingReason = v;
}

// Returns nullptr while there is neither an original error nor a nonzero code. Otherwise it adds
// the classification to a copy of the original's user info, leaving that error unchanged.
platform::ErrorRef VKPairingReport::detailedError() const {
  if (!_originalError && _reason == 0 && _subreason == 0) return nullptr;
  platform::Value::Dictionary info = _originalError ? _originalError->userInfo() : platform::Value::Dictionary{};
  info[platform::Value("reason")] = platform::Value(_reason);
  info[platform::Value("subreason")] = platform::Value(_subreason);
  info[platform::Value("reasonString")] = platform::Value(orNull(VKPairingReportTables::reasonName(_reason)));
  // A subreason without a name removes the key, so text inherited from the original error cannot
  // contradict the number. The reason text, by contrast, is always written, as "(null)" if it has
  // no name.
  if (auto name = VKPairingReportTables::subreasonName(_subreason))
    info[platform::Value("subreasonString")] = platform::Value(*name);
  else
    info.erase(platform::Value("subreasonString"));
  // The original's domain and code are kept, so callers can still match on them; only a report
  // without an original error uses the registry's domain with code 0.
  if (_originalError)
    return platform::Error::make(_originalError->domain(), _originalError->code(), std::move(info));
  return platform::Error::make("com.orvix.VeskRegistry", 0, std::move(info));
}

// Fields are separated by tabs. Codes without a name print as "(null)", so the number itself is
// not visible here, and the automated flag prints as 0 or 1.
std::string VKPairingReport::description() const {
  return platform::format(
      "Reason: %@\tSubreason: %@\tIncorrect PIN Count: %d\tPairing Type: %@\tIs Automated: %x\t"
      "GRUMD ReportString: %@\tProcess Name: %@\tAbort Pairing Reason: %@",
      orNull(VKPairingReportTables::reasonName(_reason)),
      orNull(VKPairingReportTables::subreasonName(_subreason)), _incorrectPINcount,
      VKPairingReportTables::attemptTypeName(_pairingType), _isAutomated ? 1 : 0,
      orNull(_grumdReportString), orNull(_processName), orNull(_abortPairingReason));
}
