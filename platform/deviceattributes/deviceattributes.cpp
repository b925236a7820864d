/*
 * Answers device attributes by key and keeps the registrations of those who want to hear of
 * changes. The default backend looks up the host name, the serial number file and the machine
 * type, and gives nullopt for other keys. Registrations guards its table with one mutex and hands
 * reports to the queue given at registration, with a shared flag that lets cancel silence reports
 * still waiting there.
 */
#include "platform/deviceattributes/deviceattributes.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/device/health_product_versions.h"
#include "platform/deviceattributes/registrations.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace platform::deviceattributes {

namespace detail {

RegistrationToken Registrations::add(const std::vector<std::string>& keys,
                                     DispatchQueueRef queue, ChangeHandler handler) {
  if (!queue || !handler || keys.empty()) return kNoRegistration;
  std::lock_guard lock(mutex_);
  const RegistrationToken token = next_++;
  // The flag lives apart from the entry because queued blocks keep their own pointer to it and
  // still read it after cancel has erased the entry.
  entries_.emplace(token, Entry{keys, std::move(queue), std::move(handler),
                                std::make_shared<bool>(true)});
  return token;
}

void Registrations::cancel(RegistrationToken token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  *it->second.live = false;
  entries_.erase(it);
}

void Registrations::report(const std::vector<std::string>& keys) {
  // Held for the whole loop, which is why handlers are queued and not called here: one that
  // cancelled its own registration would lock the mutex twice.
  std::lock_guard lock(mutex_);
  for (const auto& [token, entry] : entries_) {
    // Keeps the reported order and drops repeats: for an entry on A and B, a report of B, C, B
    // gives just B.
    std::vector<std::string> watched;
    for (const auto& k : keys) {
      if (std::find(entry.keys.begin(), entry.keys.end(), k) != entry.keys.end() &&
          std::find(watched.begin(), watched.end(), k) == watched.end()) {
        watched.push_back(k);
      }
    }
    if (watched.empty()) continue;
    // The flag is read on the queue: a cancel between now and then drops the report.
    entry.queue->async([live = entry.live, handler = entry.handler, watched] {
      if (*live) handler(watched);
    });
  }
}

std::vector<std::vector<std::string>> Registrations::watchedKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& [token, entry] : entries_) out.push_back(entry.keys);
  return out;
}

}  // namespace detail

namespace {

// A Linux host knows its name and its processor, and its serial number when the system
// root holds one (a host has none of its own); everything else has no answer, and
// nothing here changes while the daemon runs.
class DefaultDeviceAttributes final : public DeviceAttributes {
 public:
  std::optional<Value> copyAnswer(std::string_view k) override {
    if (k == key::kUserAssignedDeviceName) {
      char name[256] = {};
      // gethostname may leave a cut name unterminated, so the last of the 256 zeroed bytes is
      // withheld from it.
      if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return Value(name);
      return std::nullopt;
    }
    if (k == key::kSerialNumber) {
      auto data = files::readFile(files::joinPath(paths::systemRootDirectory(), kSerialNumberPath));
      if (!data) return std::nullopt;
      std::string serial(data->begin(), data->end());
      // Only the first line counts; with no newline, find gives npos and substr keeps the whole
      // text. An empty first line means no answer.
      serial = serial.substr(0, serial.find('\n'));
      if (serial.empty()) return std::nullopt;
      return Value(serial);
    }
    if (k == key::kCPUArchitecture) {
      struct utsname u {};
      if (uname(&u) == 0) return Value(u.machine);
      return std::nullopt;
    }
    return std::nullopt;
  }
  RegistrationToken registerForBulkChanges(const std::vector<std::string>& keys,
                                           DispatchQueueRef queue,
                                           ChangeHandler handler) override {
    // The token can be cancelled like any other, but this class never calls report, so the handler
    // isn't run.
    return registrations_.add(keys, std::move(queue), std::move(handler));
  }
  void cancelBulkChanges(RegistrationToken token) override { registrations_.cancel(token); }

 private:
  detail::Registrations registrations_;
};

}  // namespace

Slot<DeviceAttributes>& DeviceAttributes::slot() {
  static Slot<DeviceAttributes> slot("DeviceAttributes", [] { return std::make_shared<DefaultDeviceAttributes>(); });
  return slot;
}

}  // namespace platform::deviceattributes
