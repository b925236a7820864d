/*
 * Treats the process as busy while any token exists, by keeping the live tokens' names in one
 * process-wide map under a mutex. Creating a token adds an entry, destroying it removes that
 * entry, and the static queries read the map.
 */
#include "platform/files/keep_alive.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  // Only counts up, so tokens with equal names keep separate entries.
  uint64_t nextId = 1;
  std::map<uint64_t, std::string> live;  // by id, so oldest first
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives tokens destroyed during exit
  return *r;
}

}  // namespace

KeepAliveTransaction::KeepAliveTransaction(std::string name, uint64_t id)
    : name_(std::move(name)), id_(id) {}

std::shared_ptr<KeepAliveTransaction> KeepAliveTransaction::create(std::string name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t id = r.nextId++;
  // The map takes a copy, as the name is moved into the token next.
  r.live.emplace(id, name);
  return std::shared_ptr<KeepAliveTransaction>(new KeepAliveTransaction(std::move(name), id));
}

KeepAliveTransaction::~KeepAliveTransaction() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(id_);
}

std::vector<std::string> KeepAliveTransaction::holders() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.live.size());
  for (const auto& [id, name] : r.live) names.push_back(name);
  return names;
}

bool KeepAliveTransaction::isBusy() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.live.empty();
}

}  // namespace platform
