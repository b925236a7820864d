// Arbitrary account properties (as the tagged JSON of a value tree: an array of two
// dictionaries, the previous state's and the new one's) into what the accounts plug-in
// reads of them: the privacy-acknowledgement merge, the changed-property names, the
// property deltas, the duplicate check, the hashed descriptions and bag URLs. Nothing may
// crash, and the merge must keep, per string key, the largest number of either side.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/runtime/value_json.h"
#include "platform/store/account.h"
#include "platform/store/store.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"
#include "plugins/store-accounts/zuq_property_delta.h"
#include "plugins/store-accounts/zuvio_accounts_notification_plugin.h"

namespace {

using platform::Value;
namespace accounts = platform::accounts;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_store_accounts: %s\n", what);
    std::abort();
  }
}

accounts::AccountRef accountWith(const Value& properties, const char* type) {
  auto account = accounts::Account::create(std::make_shared<accounts::AccountType>(type), "fuzz");
  if (const auto* dict = properties.asDictionary()) {
    for (const auto& [key, value] : *dict) {
      if (const auto* name = key.asString()) account->setAccountProperty_forKey(value, *name);
    }
  }
  return account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value tree;
  std::string reason;
  if (!platform::decodeValueJSON(text, tree, reason)) return 0;
  const auto* pair = tree.asArray();
  if (!pair || pair->size() != 2) return 0;
  const Value& first = (*pair)[0];
  const Value& second = (*pair)[1];

  auto merged =
      ZuvioAccountsNotificationPlugin::_mergePrivacyAcknowledgementDictionary_withDictionary(&first, &second);
  if (const auto* dict = second.asDictionary()) {
    for (const auto& [key, value] : *dict) {
      if (!key.isString() || !value.isNumber()) continue;
      auto it = merged.find(key);
      check(it != merged.end(), "a numeric entry of the second dictionary was lost");
      if (it->second.isNumber()) {
        check(it->second.asUInt64().value_or(0) >= value.asUInt64().value_or(0),
              "the merge kept a smaller value");
      }
    }
  }

  const bool sandbox = size % 2 == 1;
  auto old = accountWith(first, accounts::kAccountTypeZuvioStore);
  auto account = accountWith(second, sandbox ? accounts::kAccountTypeZuvioStoreSandbox
                                             : accounts::kAccountTypeZuvioStore);
  (void)ZuvioAccountsNotificationPlugin::_changedPropertiesBetweenAccount_oldAccount(account, old);
  (void)ZuvioAccountsNotificationPlugin::_changedPropertiesBetweenAccount_oldAccount(account, nullptr);
  (void)ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(account, old);
  (void)ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(nullptr, old);
  (void)platform::store::isDuplicateAccount(account, old);
  (void)ZuvioAccountsNotificationPlugin::_hashedDescriptionForAccount(account);
  auto cloud = accountWith(second, accounts::kAccountTypeNuvari);
  (void)ZuvioAccountsNotificationPlugin::_hashedDescriptionForAccount(cloud);
  if (const auto* dict = second.asDictionary()) {
    platform::store::URLBag bag(*dict);
    for (const auto& [key, value] : *dict) {
      if (const auto* name = key.asString()) (void)bag.urlForKey(*name);
    }
  }
  return 0;
}
