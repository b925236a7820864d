#pragma once

// The daemon's migration files in the registry state directory: the routing slip of a
// migration in process (so a restart can roll it back) and the class-A marker. Failures
// are log lines and a NO or absent result; nothing is thrown to the caller.

#include <memory>

#include "framework/veskregistry/VKDataFileHistoryHelpers.h"

class EPRoutingSlip;

class VKDataFileHistoryHelpersMigration : public VKDataFileHistoryHelpers {
 public:
  static constexpr const char* kClassAFileContents = "Class A file\n";

  // The slip's keyed archive, written atomically; YES when it is on disk.
  static bool archiveMigrationRoutingSlip(const std::shared_ptr<const EPRoutingSlip>& slip);
  // nullptr when there is no file or it does not hold a slip this program can walk.
  static std::shared_ptr<EPRoutingSlip> unarchiveMigrationRoutingSlip();
  // YES only when a file was there and is gone.
  static bool removeMigrationRoutingSlip();

  static bool createClassAFile();
  static bool hasClassAFile();
};
