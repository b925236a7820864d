#pragma once

#include <string>

#include "platform/log/log.h"
#include "platform/runtime/error.h"

// The registry framework's shared log handles, created once per process.
platform::LogRef vk_daemon_log();
platform::LogRef vk_framework_log();
platform::LogRef vk_pairing_reporter_log();

// What a log line may show of an error: its domain and code chain, never user-info
// values. A null error reads "(null)".
std::string vk_safeDescription(const platform::ErrorRef& error);
