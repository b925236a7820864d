/*
 * Compares two states of an account record and returns one immutable delta for each property that
 * differs. Record attributes are compared when either state lists them as dirty, while entries of
 * the account-properties dictionary are compared whether dirty or not. Either state may be null;
 * the other state's values then appear as added or removed.
 */
#include "plugins/store-accounts/zuq_property_delta.h"

#include <set>

using platform::Value;
using platform::accounts::AccountRef;

ZUQPropertyDeltaRef ZUQPropertyDelta::_initWithAccountIdentifier_key_value_oldValue_isAccountProperty(
    std::string accountIdentifier, std::string key, std::optional<Value> value,
    std::optional<Value> oldValue, bool isAccountProperty) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<ZUQPropertyDelta> delta(new ZUQPropertyDelta());
  delta->accountIdentifier_ = std::move(accountIdentifier);
  delta->key_ = std::move(key);
  delta->value_ = std::move(value);
  delta->oldValue_ = std::move(oldValue);
  delta->accountProperty_ = isAccountProperty;
  return delta;
}

namespace {

// A value that is present on one side alone counts as a difference; two absent values do not.
bool differs(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  return *a != *b;
}

std::optional<Value> propertyOf(const AccountRef& account, const Value& key) {
  if (!account) return std::nullopt;
  auto it = account->accountProperties().find(key);
  if (it == account->accountProperties().end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<ZUQPropertyDeltaRef> ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(
    const AccountRef& account, const AccountRef& oldAccount) {
  std::vector<ZUQPropertyDeltaRef> deltas;
  // Falls back to the old record, as for a deletion, and to an empty string when both are null.
  const std::string identifier =
      account ? account->identifier() : (oldAccount ? oldAccount->identifier() : std::string());

  std::set<std::string> names;
  for (const auto& record : {account, oldAccount}) {
    if (record) names.insert(record->dirtyProperties().begin(), record->dirtyProperties().end());
  }
  // The dictionary as a whole is left out, because its entries are compared one by one below.
  names.erase(platform::accounts::attribute::kAccountProperties);
  for (const auto& name : names) {
    auto value = account ? account->attributeForName(name) : std::nullopt;
    auto oldValue = oldAccount ? oldAccount->attributeForName(name) : std::nullopt;
    if (differs(value, oldValue)) {
      deltas.push_back(_initWithAccountIdentifier_key_value_oldValue_isAccountProperty(
          identifier, name, value, oldValue, false));
    }
  }

  // The set joins the keys of both records, so removed entries are found as well, and fixes the
  // order of the deltas.
  std::set<Value> keys;
  for (const auto& record : {account, oldAccount}) {
    if (!record) continue;
    for (const auto& [key, value] : record->accountProperties()) keys.insert(key);
  }
  for (const auto& key : keys) {
    auto value = propertyOf(account, key);
    auto oldValue = propertyOf(oldAccount, key);
    if (differs(value, oldValue)) {
      // A key that is not a string is named by its description.
      const std::string* name = key.asString();
      deltas.push_back(_initWithAccountIdentifier_key_value_oldValue_isAccountProperty(
          identifier, name ? *name : key.description(), value, oldValue, true));
    }
  }
  return deltas;
}
