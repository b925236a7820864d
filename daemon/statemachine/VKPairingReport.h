#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKStateMachineServices.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/error.h"

// Attempt types of a pairing report.
inline constexpr uint32_t kVKPairingReportAttemptTypeMagic = 1;  // out-of-band key
inline constexpr uint32_t kVKPairingReportAttemptTypePIN = 2;    // passcode

// The outcome of one pairing attempt. It starts as a success and turns into a failure at
// most once: the first outcome recorded stays, later ones are ignored.
class VKPairingReport : public platform::SecureCoding, public VKPairingReportInterface {
 public:
  static constexpr const char* kClassName = "VKPairingReport";

  VKPairingReport();

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};
  static void registerArchivedClass();

  // Records subreason S and its reason, unless an outcome is recorded already.
  void setSubreason(uint32_t subreason);
  // Records the counter name and subreason of a pairing error (its code only).
  void setSubreasonWithPairingError(const platform::ErrorRef& error);
  bool isErrorSet() const { return _subreason != 0; }
  // The error clients see: the original error's domain and code with the outcome added.
  platform::ErrorRef detailedError() const;
  std::string description() const;

  uint32_t reason() const { return _reason; }
  uint32_t subreason() const { return _subreason; }
  uint32_t incorrectPINcount() const { return _incorrectPINcount; }
  void setIncorrectPINcount(uint32_t v) { _incorrectPINcount = v; }
  uint32_t pairingType() const { return _pairingType; }
  void setPairingType(uint32_t v) override { _pairingType = v; }
  bool isAutomated() const { return _isAutomated; }
  void setIsAutomated(bool v) { _isAutomated = v; }
  const std::optional<std::string>& grumdReportString() const { return _grumdReportString; }
  // Kept only while the outcome is still the success counter.
  void setGrumdReportString(const std::string& v);
  const std::optional<std::string>& processName() const { return _processName; }
  void setProcessName(const std::string& v);          // kept only while none
  const std::optional<std::string>& abortPairingReason() const { return _abortPairingReason; }
  void setAbortPairingReason(const std::string& v);   // kept only while none
  bool submitted() const { return _submitted; }
  void setSubmitted(bool v) { _submitted = v; }
  const platform::ErrorRef& originalError() const { return _originalError; }
  void setOriginalError(platform::ErrorRef v) { _originalError = std::move(v); }
  const std::optional<std::string>& wobbetBuild() const { return _wobbetBuild; }
  void setWobbetBuild(std::optional<std::string> v) { _wobbetBuild = std::move(v); }
  const std::optional<std::string>& wobbetHardware() const { return _wobbetHardware; }
  void setWobbetHardware(std::optional<std::string> v) { _wobbetHardware = std::move(v); }
  int32_t wobbetMaxPairingVersion() const { return _wobbetMaxPairingVersion; }
  void setWobbetMaxPairingVersion(int32_t v) { _wobbetMaxPairingVersion = v; }
  bool shouldFilePairingReport() const { return _shouldFilePairingReport; }
  void setShouldFilePairingReport(bool v) { _shouldFilePairingReport = v; }
  int64_t lossOfMXRConnectivity() const { return _lossOfMXRConnectivity; }
  void setLossOfMXRConnectivity(int64_t v) { _lossOfMXRConnectivity = v; }

 private:
  uint32_t _reason = 0;
  uint32_t _subreason = 0;
  uint32_t _incorrectPINcount = 0;
  uint32_t _pairingType = kVKPairingReportAttemptTypeMagic;
  bool _isAutomated = false;
  std::optional<std::string> _grumdReportString;
  std::optional<std::string> _processName;
  std::optional<std::string> _abortPairingReason;
  bool _submitted = false;
  platform::ErrorRef _originalError;
  std::optional<std::string> _wobbetBuild;
  std::optional<std::string> _wobbetHardware;
  int32_t _wobbetMaxPairingVersion = 0;
  bool _shouldFilePairingReport = true;
  int64_t _lossOfMXRConnectivity = -1;
};

using VKPairingReportRef = std::shared_ptr<VKPairingReport>;

// Files nothing on this platform.
class VKPairingReporter {
 public:
  static void submitReport(const VKPairingReportRef& report) {}
};

// The shared tables of pairing outcomes.
namespace VKPairingReportTables {
// Reason of a subreason; 200 for subreasons not listed.
uint32_t reasonForSubreason(uint32_t subreason);
// Names used in detailed errors and descriptions; nullopt where a value has none.
std::optional<std::string> reasonName(uint32_t reason);
std::optional<std::string> subreasonName(uint32_t subreason);
std::string attemptTypeName(uint32_t pairingType);
// Counter name of a pairing error code; nullopt for codes without one (20, 39, unlisted).
std::optional<std::string> pairingErrorName(int64_t code);
// Subreason a pairing error code records; 200 for codes not listed.
uint32_t subreasonForPairingError(int64_t code);
}  // namespace VKPairingReportTables
