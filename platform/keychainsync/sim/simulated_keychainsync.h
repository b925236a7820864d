#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychainsync/keychainsync.h"
#include "platform/runtime/slot.h"

namespace platform::keychainsync::sim {

// A scriptable keychain-sync service: while it lives it is the shared service. Views are
// not-member until set. Every query and backup is recorded; replies and completions go
// asynchronously to the caller's queue, or, while held, only when the test releases them
// (a held query is answered with the membership in force at release).
class SimulatedKeychainSync {
 public:
  SimulatedKeychainSync();

  // Sets the answer for the view (an error makes it Unknown) and, when it changed, posts
  // kViewMembershipChangedNotification.
  void setMembership(const std::string& view, ViewMembership membership, ErrorRef error = nullptr);

  std::vector<std::string> queries() const;  // the views asked for, in order
  void setHoldQueries(bool hold);
  size_t pendingQueries() const;
  void releaseQueries();

  size_t backupCount() const;
  void setBackupError(ErrorRef error);
  void setHoldBackups(bool hold);
  size_t pendingBackups() const;
  void releaseBackups();

  class Backend;

 private:
  platform::InstalledBackend<KeychainSync, Backend> backend_;
};

}  // namespace platform::keychainsync::sim
