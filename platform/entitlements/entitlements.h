#pragma once

// Entitlements: the rights the system grants to an installed executable. A service asks
// what the process at the other end of a connection holds, by its kernel credentials,
// and never by anything the client says about itself.

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/ipc.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::entitlements {

// The default backend's table: an XML property list, a dictionary from absolute
// executable paths to dictionaries of entitlements, at this path under the system root
// (VESK_SYSTEM_ROOT, "/" by default).
inline constexpr const char* kEntitlementsTablePath = "etc/vesk/entitlements.plist";

class EntitlementService : public SlotAccessors<EntitlementService> {
 public:
  virtual ~EntitlementService() = default;
  // The installed one (a simulation), else the default backend.
  // Installs a backend in place of the current one (nullptr: back to the default);
  // returns the one it replaces.
  static Slot<EntitlementService>& slot();

  // The executable the process runs; empty when it cannot be told.
  virtual std::string executablePath(const ipc::PeerCredentials& peer) = 0;
  // The value the process's executable holds for the entitlement; nullopt for none.
  virtual std::optional<Value> valueForEntitlement(const ipc::PeerCredentials& peer,
                                                   const std::string& entitlement) = 0;

  // Held means granted with the boolean true; any other value is no grant.
  bool hasEntitlement(const ipc::PeerCredentials& peer, const std::string& entitlement);
};

// The default: the executable from /proc/<pid>/exe, its entitlements from the table.
// The table is read at each question, so a change applies to the next connection.
class TableEntitlementService : public EntitlementService {
 public:
  explicit TableEntitlementService(std::string tablePath);
  std::string executablePath(const ipc::PeerCredentials& peer) override;
  std::optional<Value> valueForEntitlement(const ipc::PeerCredentials& peer,
                                           const std::string& entitlement) override;
  static std::string defaultTablePath();

 private:
  std::string tablePath_;
};

namespace sim {
// While it lives, EntitlementService::shared() answers from what the test set here,
// by process ID; an unknown process holds nothing and has no path.
class SimulatedEntitlements {
 public:
  SimulatedEntitlements();

  void setProcess(pid_t pid, std::string executablePath, Value::Dictionary entitlements);
  void removeProcess(pid_t pid);

  class Backend;

 private:
  platform::InstalledBackend<EntitlementService, Backend> backend_;
};
}  // namespace sim

}  // namespace platform::entitlements
