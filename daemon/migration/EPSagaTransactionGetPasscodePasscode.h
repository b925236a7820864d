#pragma once

// The migration passcode, held in memory only, between the client's begin request (or the
// prompt) and the re-enabling of paired unlock. Used on the registry daemon queue. Never
// archived or logged; its description says only whether a passcode is held.

#include <optional>
#include <string>

class EPSagaTransactionGetPasscodePasscode {
 public:
  static constexpr const char* kServiceName = "EPSagaTransactionGetPasscodePasscode";

  const std::optional<std::string>& passcode() const { return passcode_; }
  void setPasscode(std::optional<std::string> passcode) { passcode_ = std::move(passcode); }
  void clearPasscode() { passcode_.reset(); }

  std::string className() const { return "EPSagaTransactionGetPasscodePasscode"; }
  std::string description() const { return passcode_ ? "<passcode held>" : "<no passcode>"; }

 private:
  std::optional<std::string> passcode_;
};
