#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/runtime/slot.h"

// The paired-sync service's session state, as seen by a client: whether a sync with the
// companion runs and which sync activities are active.
namespace platform::pairedsync {

inline constexpr int64_t kSessionStateIdle = 0;
inline constexpr int64_t kSessionStateSyncing = 2;

// The kind of sync: the first after pairing, or a reunion after the two were apart.
inline constexpr int64_t kSessionTypeInitial = 0;
inline constexpr int64_t kSessionTypeReunion = 1;

struct SessionState {
  int64_t sessionState = kSessionStateIdle;
  std::vector<std::string> activeSyncActivityLabels;
  int64_t sessionType = kSessionTypeInitial;
  bool operator==(const SessionState&) const = default;
};

class SessionStateObserverDelegate {
 public:
  virtual ~SessionStateObserverDelegate() = default;
  // On a thread of the observer's choosing, after each change.
  virtual void syncClientStateDidChange(const SessionState& state) = 0;
};

class SessionStateObserver : public SlotAccessors<SessionStateObserver> {
 public:
  virtual ~SessionStateObserver() = default;

  // The observer in force: the installed simulation, else the default backend (a host
  // without a paired-sync service: idle, never changes).
  // Installs a backend in place of the default; returns the one it replaces.
  static platform::Slot<SessionStateObserver>& slot();

  virtual SessionState currentState() const = 0;
  // Delegates are held weakly; adding one twice adds it once.
  virtual void addObserver(std::weak_ptr<SessionStateObserverDelegate> delegate) = 0;
  virtual void removeObserver(const SessionStateObserverDelegate* delegate) = 0;
};

}  // namespace platform::pairedsync
