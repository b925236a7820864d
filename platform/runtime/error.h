#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/value.h"

namespace platform {

// Well-known user-info keys.
namespace ErrorKey {
inline constexpr const char* kLocalizedDescription = "LocalizedDescription";
inline constexpr const char* kLocalizedFailureReason = "LocalizedFailureReason";
inline constexpr const char* kLocalizedRecoveryOptions = "LocalizedRecoveryOptions";
inline constexpr const char* kUnderlyingError = "UnderlyingError";
}  // namespace ErrorKey

// An expected failure: domain, code and user info. Errors are immutable and shared.
class Error {
 public:
  Error(std::string domain, int64_t code, Value::Dictionary userInfo = {});

  static ErrorRef make(std::string domain, int64_t code, Value::Dictionary userInfo = {});
  // Shorthand for an error whose user info holds only a localized description.
  static ErrorRef withDescription(std::string domain, int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Value::Dictionary& userInfo() const { return userInfo_; }
  const Value* userInfoValue(std::string_view key) const;

  // The localized description from user info, or "The operation couldn't be completed.
  // (<domain> error <code>.)" when there is none.
  std::string localizedDescription() const;
  ErrorRef underlyingError() const;

  // "Error Domain=<domain> Code=<code> \"<localized description>\" UserInfo={...}"
  std::string description() const;
  // What a log may show of any error: domain and code, and the same of each underlying
  // error, never user-info values (they may hold identifiers or peer-supplied text):
  // "<domain>:<code>" or "<domain>:<code> <- <underlying safe description>".
  std::string safeDescription() const;

  bool is(std::string_view domain, int64_t code) const { return domain_ == domain && code_ == code; }

 private:
  std::string domain_;
  int64_t code_;
  Value::Dictionary userInfo_;
};

}  // namespace platform
