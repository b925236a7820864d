#pragma once

#include <cstdint>

#include "platform/log/log.h"

inline constexpr const char* kVKLogSubsystem = "com.orvix.veskradio";

enum VKLoggingCategory : uint32_t {
  VKLoggingCategoryGeneral = 0,
  VKLoggingCategoryServer = 1,
  VKLoggingCategoryCount = 2,
};

// The app's log channel of a category. A category outside the table stops the process.
const platform::LogRef& VKLogForCategory(uint32_t category);

// The general category's channel, which most of the app logs to.
inline const platform::LogRef& VKGeneralLog() { return VKLogForCategory(VKLoggingCategoryGeneral); }
