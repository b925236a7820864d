/*
 * Creates both log channels together on the first request, then serves them from a static table.
 */
#include "apps/radio/VKLogging.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

const platform::LogRef& VKLogForCategory(uint32_t category) {
  static std::once_flag once;
  static std::array<platform::LogRef, VKLoggingCategoryCount> channels;
  // Concurrent first callers wait here until both channels exist.
  std::call_once(once, [] {
    channels[VKLoggingCategoryGeneral] = platform::Log::create(kVKLogSubsystem, "VeskRadio");
    channels[VKLoggingCategoryServer] = platform::Log::create(kVKLogSubsystem, "Server");
  });
  // Checked before indexing, since 2 is already past the array's end.
  if (category >= VKLoggingCategoryCount) {
    std::fprintf(stderr, "Assertion failed: (category < VKLoggingCategoryCount), function VKLogForCategory, file VKLogging\n");
    std::abort();
  }
  return channels[category];
}
