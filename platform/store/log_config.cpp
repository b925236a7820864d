/*
 * Builds log configurations: one from a subsystem and category, one derived under another
 * category, and two function-local statics made at first use and shared from then on.
 */
#include "platform/store/log_config.h"

namespace platform::store {

// log_ is created from the members, because the parameters are already moved from by then;
// subsystem_ and category_ must stay declared before it.
LogConfig::LogConfig(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      log_(Log::create(subsystem_, category_)) {}

std::shared_ptr<LogConfig> LogConfig::copyWithCategory(std::string category) const {
  // The copy gets its own log handle and a snapshot of the three flags; later changes on either
  // side don't reach the other.
  auto copy = std::make_shared<LogConfig>(subsystem_, std::move(category));
  copy->setAllowsLogging(allowsLogging());
  copy->setDebugEnabled(debugEnabled());
  copy->setLogsToDisk(logsToDisk());
  return copy;
}

bool LogConfig::allowsLevel(LogLevel level) const {
  if (!allowsLogging_) return false;
  return level != LogLevel::Debug || debugEnabled_;
}

LogConfigRef sharedAccountsLogConfig() {
  static const LogConfigRef config = std::make_shared<LogConfig>(kLogSubsystem, "Accounts");
  return config;
}

LogConfigRef accountsStorefrontLogConfig() {
  static const LogConfigRef config = std::make_shared<LogConfig>(kLogSubsystem, "Storefront");
  return config;
}

}  // namespace platform::store
