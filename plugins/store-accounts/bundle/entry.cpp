// The bundle's entry point: the accounts daemon asks it for the principal class.
#include "plugins/store-accounts/exports.h"
#include "plugins/store-accounts/zuvio_accounts_notification_plugin.h"

namespace {

platform::accounts::NotificationPluginRef createPrincipal() {
  const auto facilities = ZUQFacilities::inForce();
  facilities.requireAll();
  return ZuvioAccountsNotificationPlugin::init(facilities);
}

const platform::accounts::PluginEntry kEntry = {
    platform::accounts::kPluginABIVersion,
    ZuvioAccountsNotificationPlugin::className(),
    &createPrincipal,
};

}  // namespace

extern "C" const platform::accounts::PluginEntry* VeskAccountsNotificationPluginEntry() {
  return &kEntry;
}
