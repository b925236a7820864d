#pragma once

#include <string>
#include <string_view>

namespace platform::testing {

// A fresh, empty temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;  // path() joined with name

  // Points the state, preferences and run directories at new, empty "state", "prefs"
  // and "run" folders in this directory until destruction, then restores the previous
  // settings.
  void usePlatformDirectories();

  std::string stateDirectory() const { return file("state"); }
  std::string preferencesDirectory() const { return file("prefs"); }
  std::string runDirectory() const { return file("run"); }

 private:
  std::string path_;
  bool redirected_ = false;
  std::string savedState_, savedPrefs_, savedRun_;
};

}  // namespace platform::testing
