/*
 * Keeps an account record's fields together with the set of attribute names touched since that set
 * was last cleared. Each setter stores its value and adds the attribute's name without comparing
 * old and new, so setting an equal value still counts as a change. Values are read through typed
 * getters, by property key or by attribute name. Nothing here locks, so a record used from several
 * threads needs ordering from outside.
 */
#include "platform/accounts/account.h"

#include "platform/runtime/format.h"
#include "platform/runtime/uuid.h"

namespace platform::accounts {

// Writes the fields directly and not through the setters, so a new record starts with an empty
// dirty set.
AccountRef Account::create(AccountTypeRef type, std::string identifier) {
  AccountRef account(new Account());
  account->accountType_ = std::move(type);
  account->identifier_ = identifier.empty() ? UUID::random().string() : std::move(identifier);
  return account;
}

AccountRef Account::copy() const { return AccountRef(new Account(*this)); }

void Account::setIdentifier(std::string identifier) {
  identifier_ = std::move(identifier);
  dirty_.insert(attribute::kIdentifier);
}
void Account::setAccountType(AccountTypeRef type) {
  accountType_ = std::move(type);
  dirty_.insert(attribute::kAccountType);
}
void Account::setUsername(std::optional<std::string> username) {
  username_ = std::move(username);
  dirty_.insert(attribute::kUsername);
}
void Account::setActive(bool active) {
  active_ = active;
  dirty_.insert(attribute::kActive);
}
void Account::setAccountDescription(std::optional<std::string> text) {
  accountDescription_ = std::move(text);
  dirty_.insert(attribute::kAccountDescription);
}
void Account::setCredential(std::optional<std::string> credential) {
  credential_ = std::move(credential);
  dirty_.insert(attribute::kCredential);
}
void Account::setAuthenticated(bool authenticated) {
  authenticated_ = authenticated;
  dirty_.insert(attribute::kAuthenticated);
}

const Value* Account::accountPropertyForKey(const std::string& key) const {
  // The pointer handed back refers into the record's own dictionary, so it dangles once the key is
  // removed or the record is destroyed.
  auto it = properties_.find(Value(key));
  return it == properties_.end() ? nullptr : &it->second;
}

void Account::setAccountProperty_forKey(const Value& value, const std::string& key) {
  if (value.isNull()) {
    properties_.erase(Value(key));
  } else {
    properties_[Value(key)] = value;
  }
  // The dictionary is tracked as a whole: changing one key, or removing one that was absent, adds
  // the single name "accountProperties".
  dirty_.insert(attribute::kAccountProperties);
}

std::optional<Value> Account::attributeForName(const std::string& name) const {
  auto optionalString = [](const std::optional<std::string>& s) -> std::optional<Value> {
    if (!s) return std::nullopt;
    return Value(*s);
  };
  if (name == attribute::kIdentifier) return Value(identifier_);
  if (name == attribute::kAccountType) {
    if (!accountType_) return std::nullopt;
    return Value(accountType_->identifier());
  }
  if (name == attribute::kUsername) return optionalString(username_);
  // The two flags have no unset state, so an inactive account reads as a false value and not as
  // nullopt.
  if (name == attribute::kActive) return Value(active_);
  if (name == attribute::kAccountDescription) return optionalString(accountDescription_);
  if (name == attribute::kCredential) return optionalString(credential_);
  if (name == attribute::kAuthenticated) return Value(authenticated_);
  if (name == attribute::kAccountProperties) return Value(properties_);
  return std::nullopt;
}

std::string Account::description() const {
  return format("<Account identifier = %@ | type = %@>", identifier_,
                accountType_ ? accountType_->identifier() : std::string("(null)"));
}

}  // namespace platform::accounts
