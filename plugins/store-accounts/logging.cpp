/*
 * Provides the plug-in's two shared log configurations and the one function through which its log
 * lines pass. Both configurations are copies of the store's accounts configuration under their own
 * categories. emit checks the level, writes to the system log and then, if asked, to the file log.
 */
#include "plugins/store-accounts/logging.h"

#include "plugins/store-accounts/exports.h"

platform::store::LogConfigRef ZuvioAccountsNotificationPluginLogConfigRef() {
  // Made once, also under concurrent first calls (static initialisation).
  static const platform::store::LogConfigRef config =
      platform::store::sharedAccountsLogConfig()->copyWithCategory("plugins.notification");
  return config;
}

platform::store::LogConfigRef ZuvioAccountsNotificationPluginLogConfigOversizeRef() {
  static const platform::store::LogConfigRef config =
      platform::store::sharedAccountsLogConfig()->copyWithCategory("plugins.notification-oversize");
  return config;
}

const platform::store::LogConfig* ZuvioAccountsNotificationPluginLogConfig() {
  // The raw pointer stays valid after the temporary reference is gone, because the static one
  // keeps the configuration alive.
  return ZuvioAccountsNotificationPluginLogConfigRef().get();
}

const platform::store::LogConfig* ZuvioAccountsNotificationPluginLogConfigOversize() {
  return ZuvioAccountsNotificationPluginLogConfigOversizeRef().get();
}

namespace zuq {

std::string formatWithoutPublic(std::string_view fmt) {
  static constexpr std::string_view kMarker = "{public}";
  std::string out;
  out.reserve(fmt.size());
  size_t i = 0;
  while (i < fmt.size()) {
    // compare stops at the end of the string, so a cut-off tail such as "{pub" is unequal and
    // copied unchanged.
    if (fmt.compare(i, kMarker.size(), kMarker) == 0) {
      i += kMarker.size();
    } else {
      out.push_back(fmt[i++]);
    }
  }
  return out;
}

void emit(const platform::store::LogConfigRef& given, bool toDisk, platform::LogLevel level,
          std::string_view fmt, const std::vector<platform::FormatArg>& args) {
  auto config = given ? given : platform::store::sharedAccountsLogConfig();
  // This gate covers both logs: a level refused here does not reach the file either.
  if (!config->allowsLevel(level)) return;
  config->log()->emit(level, fmt, args);
  if (toDisk && config->logsToDisk()) {
    // Kept on the slot: every log site, static helpers included, would carry it otherwise.
    platform::store::StoreServices::shared()->writeFileLog(
        level, config->category(), platform::formatArgs(formatWithoutPublic(fmt), args));
  }
}

}  // namespace zuq
