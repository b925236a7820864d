/*
 * Gives a test a directory of its own and deletes it afterwards. The constructor makes it under
 * the system's temporary directory, and usePlatformDirectories() can point the platform's global
 * paths into it. The destructor puts those paths back before it deletes the tree.
 */
#include "platform/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace platform::testing {

TempDir::TempDir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string templ = files::joinPath(base, "vesk-test-XXXXXX");
  // mkdtemp() writes the chosen name over the X's in templ, so path_ is set from templ afterwards.
  if (!::mkdtemp(templ.data())) {
    std::perror("TempDir: mkdtemp");
    std::abort();  // a test without its directory would write elsewhere
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (redirected_) {
    paths::setStateDirectory(savedState_);
    paths::setPreferencesDirectory(savedPrefs_);
    paths::setRunDirectory(savedRun_);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return files::joinPath(path_, name); }

void TempDir::usePlatformDirectories() {
  for (const std::string& dir : {stateDirectory(), preferencesDirectory(), runDirectory()}) {
    files::createDirectories(dir, 0700);
  }
  std::string state = paths::setStateDirectory(stateDirectory());
  std::string prefs = paths::setPreferencesDirectory(preferencesDirectory());
  std::string run = paths::setRunDirectory(runDirectory());
  // A second call gets this directory's own paths as the previous ones, so just the first set is
  // saved for the destructor.
  if (!redirected_) {
    savedState_ = std::move(state);
    savedPrefs_ = std::move(prefs);
    savedRun_ = std::move(run);
    redirected_ = true;
  }
}

}  // namespace platform::testing
