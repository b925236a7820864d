#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/value.h"

// The accounts daemon's account records. A record is a plain mutable object: the
// daemon hands it to its plug-ins, which may change it in place before it is saved.
// Every setter marks the attribute (or "accountProperties") dirty until the record is
// saved, so a plug-in can tell what a change touched.
namespace platform::accounts {

// Account type identifiers of the records the daemon keeps.
inline constexpr const char* kAccountTypeZuvioStore = "com.orvix.account.ZuvioStore";
inline constexpr const char* kAccountTypeZuvioStoreSandbox = "com.orvix.account.ZuvioStoreSandbox";
inline constexpr const char* kAccountTypeNuvari = "com.orvix.account.Nuvari";
inline constexpr const char* kAccountTypeKelm = "com.orvix.account.Kelm";

// Names of the record attributes, as they appear in the dirty-property set.
namespace attribute {
inline constexpr const char* kIdentifier = "identifier";
inline constexpr const char* kAccountType = "accountType";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kActive = "active";
inline constexpr const char* kAccountDescription = "accountDescription";
inline constexpr const char* kCredential = "credential";
inline constexpr const char* kAuthenticated = "authenticated";
inline constexpr const char* kAccountProperties = "accountProperties";
}  // namespace attribute

class AccountType {
 public:
  explicit AccountType(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  std::string description() const { return identifier_; }

 private:
  std::string identifier_;
};
using AccountTypeRef = std::shared_ptr<const AccountType>;

class Account;
using AccountRef = std::shared_ptr<Account>;

class Account {
 public:
  // A new record with a fresh identifier (a random UUID) when none is given.
  static AccountRef create(AccountTypeRef type, std::string identifier = {});
  // An independent copy, dirty set included.
  AccountRef copy() const;

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier);
  const AccountTypeRef& accountType() const { return accountType_; }
  void setAccountType(AccountTypeRef type);
  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> username);
  bool isActive() const { return active_; }
  void setActive(bool active);
  const std::optional<std::string>& accountDescription() const { return accountDescription_; }
  void setAccountDescription(std::optional<std::string> text);
  // The secret that signs the account in; never part of a description or a log.
  const std::optional<std::string>& credential() const { return credential_; }
  void setCredential(std::optional<std::string> credential);
  bool isAuthenticated() const { return authenticated_; }
  void setAuthenticated(bool authenticated);

  const Value::Dictionary& accountProperties() const { return properties_; }
  const Value* accountPropertyForKey(const std::string& key) const;
  // A null value removes the key.
  void setAccountProperty_forKey(const Value& value, const std::string& key);

  const std::set<std::string>& dirtyProperties() const { return dirty_; }
  void clearDirtyProperties() { dirty_.clear(); }

  // The value of a record attribute by its name (see `attribute`), nullopt when the
  // record has no such attribute or it is unset. The credential reads as a string too,
  // so a caller must not log it as it stands.
  std::optional<Value> attributeForName(const std::string& name) const;

  // Identifier and type only: no username, identity or credential.
  std::string description() const;

 private:
  Account() = default;
  std::string identifier_;
  AccountTypeRef accountType_;
  std::optional<std::string> username_;
  bool active_ = false;
  std::optional<std::string> accountDescription_;
  std::optional<std::string> credential_;
  bool authenticated_ = false;
  Value::Dictionary properties_;
  std::set<std::string> dirty_;
};

}  // namespace platform::accounts
