#include "plugins/store-accounts/logging.h"

#include "plugins/store-accounts/exports.h"

platform::storeaccounts::LogConfigRef ZuvioAccountsNotificationPluginLogConfigRef() {
  // Made once, also under concurrent first calls (static initialisation).
  static const platform::storeaccounts::LogConfigRef config =
      platform::storeaccounts::sharedAccountsLogConfig()->copyWithCategory("plugins.notification");
  return config;
}

platform::storeaccounts::LogConfigRef ZuvioAccountsNotificationPluginLogConfigOversizeRef() {
  static const platform::storeaccounts::LogConfigRef config =
      platform::storeaccounts::sharedAccountsLogConfig()->copyWithCategory("plugins.notification-oversize");
  return config;
}

const platform::storeaccounts::LogConfig* ZuvioAccountsNotificationPluginLogConfig() {
  return ZuvioAccountsNotificationPluginLogConfigRef().get();
}

const platform::storeaccounts::LogConfig* ZuvioAccountsNotificationPluginLogConfigOversize() {
  return ZuvioAccountsNotificationPluginLogConfigOversizeRef().get();
}

namespace zuq {

std::string formatWithoutPublic(std::string_view fmt) {
  static constexpr std::string_view kMarker = "{public}";
  std::string out;
  out.reserve(fmt.size());
  size_t i = 0;
  while (i < fmt.size()) {
    if (fmt.compare(i, kMarker.size(), kMarker) == 0) {
      i += kMarker.size();
    } else {
      out.push_back(fmt[i++]);
    }
  }
  return out;
}

void emit(const platform::storeaccounts::LogConfigRef& given, bool toDisk, platform::LogLevel level,
          std::string_view fmt, const std::vector<platform::FormatArg>& args) {
  auto config = given ? given : platform::storeaccounts::sharedAccountsLogConfig();
  if (!config->allowsLevel(level)) return;
  config->log()->emit(level, fmt, args);
  if (toDisk && config->logsToDisk()) {
    platform::storeaccounts::StoreServices::shared()->writeFileLog(
        level, config->category(), platform::formatArgs(formatWithoutPublic(fmt), args));
  }
}

}  // namespace zuq
