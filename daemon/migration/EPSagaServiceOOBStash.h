#pragma once

// Holds the out-of-band Bluetooth pairing key of a migration between the moment the watch
// hands it to the new phone and the phone's pairing request, for at most 300 seconds, so
// an abandoned migration leaves no pairing material behind. Lives in memory only. The key
// is never logged.
//
// Every public call runs synchronously on the stash's own queue: call it from any queue
// but that one.

#include <optional>

#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"

class EPSagaServiceOOBStash : public std::enable_shared_from_this<EPSagaServiceOOBStash> {
 public:
  static constexpr const char* kServiceName = "EPSagaServiceNameEPSagaServiceOOBStash";
  static constexpr const char* kQueueLabel = "com.orvix.veskregistry.saga.service.oobstashexpiration";
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.veskregistry.saga.service.oobstashexpiration";
  static constexpr double kKeyLifetimeSeconds = 300.0;

  EPSagaServiceOOBStash();
  ~EPSagaServiceOOBStash();
  EPSagaServiceOOBStash(const EPSagaServiceOOBStash&) = delete;
  EPSagaServiceOOBStash& operator=(const EPSagaServiceOOBStash&) = delete;

  // Stores the key and restarts its 300-second life; none only clears.
  void storeOOBKeyWithTimeout(const std::optional<platform::Data>& key);
  // Neither removes the key nor extends its life.
  std::optional<platform::Data> recallOOBKey();
  void clearOOBKey();

  std::optional<platform::Data> oobKey() { return recallOOBKey(); }
  void setOobKey(const std::optional<platform::Data>& key) { storeOOBKeyWithTimeout(key); }

  // Whether an expiry is pending (it is exactly while a key is held).
  bool hasExpirationTimer();

  std::string className() const { return "EPSagaServiceOOBStash"; }
  // Says only whether a key is held.
  std::string description();

 private:
  void _oobKeyExpired();
  void _clearOOBKey();

  platform::DispatchQueueRef queue_;
  // Touched on queue_ only.
  std::optional<platform::Data> keyData_;
  platform::PersistentTimerRef keyExpirationTimer_;
};
