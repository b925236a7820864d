#pragma once

#include "platform/accounts/plugin_loader.h"
#include "platform/store/account.h"
#include "platform/store/store.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"

// What the bundle exports by name: the daemon's entry point, the four bag keys and the
// two log configurations (shared, made on first call).
extern "C" {
extern const char* const kBagKeyAccountFlags;
extern const char* const kBagKeyTrustedDomains;
extern const char* const kBagKeyOrvixMusicDeviceOfferDeepLink;
extern const char* const kBagKeyNuvariDeviceOfferDeepLink;

const platform::store::LogConfig* ZuvioAccountsNotificationPluginLogConfig();
const platform::store::LogConfig* ZuvioAccountsNotificationPluginLogConfigOversize();

const platform::accounts::PluginEntry* VeskAccountsNotificationPluginEntry();
}
