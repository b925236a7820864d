/*
 * Answers what entitlements a peer process holds, through a replaceable service. The table backend
 * finds the peer's executable path and looks it up in a property list; the simulated one looks up
 * the process ID in a map that tests fill. Both report a missing grant as nullopt, and
 * hasEntitlement() turns either backend's answer into yes or no.
 */
#include "platform/entitlements/entitlements.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/device/health_product_versions.h"
#include "platform/device/property_list.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace platform::entitlements {
Slot<EntitlementService>& EntitlementService::slot() {
  static Slot<EntitlementService> slot(
      "EntitlementService",
      [] { return std::make_shared<TableEntitlementService>(TableEntitlementService::defaultTablePath()); },
      Slot<EntitlementService>::Default::RemadeAfterInstall);
  return slot;
}

bool EntitlementService::hasEntitlement(const ipc::PeerCredentials& peer, const std::string& entitlement) {
  auto value = valueForEntitlement(peer, entitlement);
  // A string "true" or a number 1 is no grant; the type is checked before the value is read.
  return value && value->isBool() && *value->asBool();
}

TableEntitlementService::TableEntitlementService(std::string tablePath) : tablePath_(std::move(tablePath)) {}

std::string TableEntitlementService::defaultTablePath() {
  return files::joinPath(paths::systemRootDirectory(), kEntitlementsTablePath);
}

std::string TableEntitlementService::executablePath(const ipc::PeerCredentials& peer) {
  // The path the connection took at accept: the process was checked to be still that one.
  if (!peer.executablePath.empty()) return peer.executablePath;
  // Such an ID names no single process, so there is no /proc entry to read.
  if (peer.pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  char buffer[4096];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  // readlink() does not terminate the buffer, so the length comes from its result.
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<Value> TableEntitlementService::valueForEntitlement(const ipc::PeerCredentials& peer,
                                                                  const std::string& entitlement) {
  std::string path = executablePath(peer);
  // A replaced executable reads "<path> (deleted)": it is no longer the installed one.
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
  // A table that cannot be read, or whose root is not a dictionary, grants nothing.
  auto table = device::readPropertyListFile(tablePath_);
  if (!table || !table->asDictionary()) return std::nullopt;
  // The path has to match a key exactly; there is no prefix or pattern matching.
  auto entry = table->asDictionary()->find(Value(path));
  if (entry == table->asDictionary()->end() || !entry->second.asDictionary()) return std::nullopt;
  auto granted = entry->second.asDictionary()->find(Value(entitlement));
  if (granted == entry->second.asDictionary()->end()) return std::nullopt;
  return granted->second;
}

namespace sim {

// Stands in for the table with a map from process ID to path and entitlements. Its mutex covers
// both the lookups and the changes made through SimulatedEntitlements, so a test may change a
// process while queues are asking.
class SimulatedEntitlements::Backend : public EntitlementService {
 public:
  struct Process {
    std::string path;
    Value::Dictionary entitlements;
  };
  std::string executablePath(const ipc::PeerCredentials& peer) override {
    std::lock_guard lock(mutex);
    auto it = processes.find(peer.pid);
    return it == processes.end() ? std::string() : it->second.path;
  }
  std::optional<Value> valueForEntitlement(const ipc::PeerCredentials& peer, const std::string& entitlement) override {
    std::lock_guard lock(mutex);
    auto it = processes.find(peer.pid);
    if (it == processes.end()) return std::nullopt;
    auto granted = it->second.entitlements.find(Value(entitlement));
    if (granted == it->second.entitlements.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller's value does not depend on the map entry
    // staying there.
    return granted->second;
  }
  std::mutex mutex;
  std::map<pid_t, Process> processes;
};

SimulatedEntitlements::SimulatedEntitlements() : backend_(std::make_shared<Backend>()) {}

void SimulatedEntitlements::setProcess(pid_t pid, std::string executablePath, Value::Dictionary entitlements) {
  std::lock_guard lock(backend_->mutex);
  // Replaces the whole record of a known process: entitlements set earlier are dropped, not
  // merged.
  backend_->processes[pid] = Backend::Process{std::move(executablePath), std::move(entitlements)};
}

void SimulatedEntitlements::removeProcess(pid_t pid) {
  std::lock_guard lock(backend_->mutex);
  // Removing an unknown process does nothing.
  backend_->processes.erase(pid);
}

}  // namespace sim
}  // namespace platform::entitlements
