#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/runtime/value.h"

// One changed property of an account record: a record attribute named in the dirty set,
// or an entry of the account-properties dictionary.
class ZUQPropertyDelta {
 public:
  static std::shared_ptr<const ZUQPropertyDelta> _initWithAccountIdentifier_key_value_oldValue_isAccountProperty(
      std::string accountIdentifier, std::string key, std::optional<platform::Value> value,
      std::optional<platform::Value> oldValue, bool isAccountProperty);

  // Attributes first, then account properties, each in key order.
  static std::vector<std::shared_ptr<const ZUQPropertyDelta>> propertyDeltasForAccount_oldAccount(
      const platform::accounts::AccountRef& account,
      const platform::accounts::AccountRef& oldAccount);

  const std::string& accountIdentifier() const { return accountIdentifier_; }
  const std::string& key() const { return key_; }
  const std::optional<platform::Value>& value() const { return value_; }
  const std::optional<platform::Value>& oldValue() const { return oldValue_; }
  bool isAccountProperty() const { return accountProperty_; }

  static const char* className() { return "ZUQPropertyDelta"; }

 private:
  ZUQPropertyDelta() = default;
  std::string accountIdentifier_;
  std::string key_;
  std::optional<platform::Value> value_;
  std::optional<platform::Value> oldValue_;
  bool accountProperty_ = false;
};
using ZUQPropertyDeltaRef = std::shared_ptr<const ZUQPropertyDelta>;
