#pragma once

#include <memory>

namespace platform::accounts {
class AccountStore;
}
namespace platform::aggregatemetrics {
class AggregateMetrics;
}
namespace platform::powerlog {
class PowerLog;
}

// The platform facilities daemon/statemachine uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKStateMachineFacilities {
  // Where the pairing step durations go (VKJoulex).
  std::shared_ptr<platform::powerlog::PowerLog> powerLog;
  // The pairing counters (VKAggregateReporter).
  std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> aggregateMetrics;
  // The accounts VKAccountsManager signs out. None is allowed: this host runs no accounts
  // daemon, so until a store is installed there are no accounts to sign out.
  std::shared_ptr<platform::accounts::AccountStore> accountStore;

  static VKStateMachineFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
