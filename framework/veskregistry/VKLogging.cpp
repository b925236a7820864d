/*
 * Builds each log handle on the first call for it, in a function-local static that C++ initialises
 * once even when threads race, and reduces an error to its loggable description.
 */
#include "framework/veskregistry/VKLogging.h"

namespace {
constexpr const char* kSubsystem = "com.orvix.VeskRegistry";
}

platform::LogRef vk_daemon_log() {
  static const platform::LogRef log = platform::Log::create(kSubsystem, "daemon");
  return log;
}

platform::LogRef vk_framework_log() {
  static const platform::LogRef log = platform::Log::create(kSubsystem, "framework");
  return log;
}

platform::LogRef vk_pairing_reporter_log() {
  static const platform::LogRef log = platform::Log::create(kSubsystem, "pairingreporter");
  return log;
}

std::string vk_safeDescription(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : "(null)";
}
