#pragma once

#include "platform/accounts/plugin_loader.h"
#include "platform/storeaccounts/storeaccounts.h"

// What the bundle exports by name: the daemon's entry point, the four bag keys and the
// two log configurations (shared, made on first call).
extern "C" {
extern const char* const kBagKeyAccountFlags;
extern const char* const kBagKeyTrustedDomains;
extern const char* const kBagKeyOrvixMusicDeviceOfferDeepLink;
extern const char* const kBagKeyNuvariDeviceOfferDeepLink;

const platform::storeaccounts::LogConfig* ZuvioAccountsNotificationPluginLogConfig();
const platform::storeaccounts::LogConfig* ZuvioAccountsNotificationPluginLogConfigOversize();

const platform::accounts::PluginEntry* VeskAccountsNotificationPluginEntry();
}
