#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/log/log.h"

namespace platform::store {

// A log configuration: the system-log handle, whether it logs at all and at debug level,
// and whether lines also go to the store's file log.
class LogConfig {
 public:
  LogConfig(std::string subsystem, std::string category);
  // A copy with another category.
  std::shared_ptr<LogConfig> copyWithCategory(std::string category) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  const LogRef& log() const { return log_; }
  bool allowsLogging() const { return allowsLogging_.load(); }
  bool debugEnabled() const { return debugEnabled_.load(); }
  bool logsToDisk() const { return logsToDisk_.load(); }
  void setAllowsLogging(bool on) { allowsLogging_ = on; }
  void setDebugEnabled(bool on) { debugEnabled_ = on; }
  void setLogsToDisk(bool on) { logsToDisk_ = on; }
  // Debug, when not enabled, is dropped.
  bool allowsLevel(LogLevel level) const;

 private:
  std::string subsystem_;
  std::string category_;
  LogRef log_;
  // Read from any thread while a setting may change them.
  std::atomic<bool> allowsLogging_{true};
  std::atomic<bool> debugEnabled_{false};
  std::atomic<bool> logsToDisk_{false};
};
using LogConfigRef = std::shared_ptr<LogConfig>;

inline constexpr const char* kLogSubsystem = "com.orvix.zuviostore";
// The shared accounts configuration ("Accounts") and the storefront one ("Storefront").
// Both made once; tests may change their flags.
LogConfigRef sharedAccountsLogConfig();
LogConfigRef accountsStorefrontLogConfig();

}  // namespace platform::store
