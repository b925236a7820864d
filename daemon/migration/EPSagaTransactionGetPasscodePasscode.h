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
  void setPasscode(std::optional<std::string> passcode) {
    clearPasscode();
    passcode_ = std::move(passcode);
  }
  // Overwrites the characters before letting them go, so no copy stays in freed memory.
  void clearPasscode() {
    if (passcode_) {
      volatile char* bytes = passcode_->data();
      for (size_t i = 0; i < passcode_->size(); ++i) bytes[i] = 0;
      passcode_->clear();
      passcode_->shrink_to_fit();
    }
    passcode_.reset();
  }
  ~EPSagaTransactionGetPasscodePasscode() { clearPasscode(); }

  std::string className() const { return "EPSagaTransactionGetPasscodePasscode"; }
  std::string description() const { return passcode_ ? "<passcode held>" : "<no passcode>"; }

 private:
  std::optional<std::string> passcode_;
};
