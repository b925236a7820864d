#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The process entry of veskregistryd: applies the directory settings of the command
// line and environment, on internal installs honours the test file's start-up sleep,
// logs the restart line and the build configuration, creates the daemon object and
// serves the main queue until SIGINT or SIGTERM. Returns the process exit status.
int veskregistrydMain(int argc, char** argv);

// The internal test file, "tests.plist" in the registry state directory.
std::string VKTestsFilePath();
// The start-up sleep the test file asks for: its "BootSleepDuration" when that is a
// number above 0; nullopt for a missing or unreadable file, another type, or 0 and less.
std::optional<uint32_t> VKBootSleepDurationFromTestsFile(const std::string& path);
// On internal installs, sleeps as the test file asks, between its two log lines.
void VKRunBootSleepIfRequested(bool internalInstall, const std::string& path,
                               const std::function<void(uint32_t seconds)>& sleeper);
void VKLogRestartLine(bool internalInstall);
// The fixed build configuration, logged on internal installs only.
void logBuildConfiguration(bool internalInstall);
