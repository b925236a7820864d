#pragma once

#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/mediaservices/mediaservices.h"
#include "platform/runtime/format.h"
#include "platform/store/account.h"
#include "platform/store/store.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"

// The plug-in's log configurations and its log sites. A site writes to the system log
// when its configuration allows the level, and, for the plug-in's own configurations,
// also to the store's file log when the configuration asks for it.
platform::store::LogConfigRef ZuvioAccountsNotificationPluginLogConfigRef();
platform::store::LogConfigRef ZuvioAccountsNotificationPluginLogConfigOversizeRef();

namespace zuq {

// "%{public}@" becomes "%@": the file log has no privacy markers.
std::string formatWithoutPublic(std::string_view fmt);

void emit(const platform::store::LogConfigRef& config, bool toDisk, platform::LogLevel level,
          std::string_view fmt, const std::vector<platform::FormatArg>& args);

enum class Site { Plugin, Oversize, MediaServices, Storefront };

inline platform::store::LogConfigRef configFor(Site site) {
  switch (site) {
    case Site::Plugin: return ZuvioAccountsNotificationPluginLogConfigRef();
    case Site::Oversize: return ZuvioAccountsNotificationPluginLogConfigOversizeRef();
    case Site::MediaServices: return platform::mediaservices::logConfigForAccountsPlugin();
    case Site::Storefront: return platform::store::accountsStorefrontLogConfig();
  }
  return nullptr;
}

template <typename... Args>
void log(Site site, platform::LogLevel level, std::string_view fmt, const Args&... args) {
  const bool toDisk = site == Site::Plugin || site == Site::Oversize;
  emit(configFor(site), toDisk, level, fmt,
       std::vector<platform::FormatArg>{platform::toFormatArg(args)...});
}

}  // namespace zuq
