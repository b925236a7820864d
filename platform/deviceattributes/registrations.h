#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/deviceattributes/deviceattributes.h"

namespace platform::deviceattributes::detail {

// The live bulk change registrations of one service, shared by its backends.
class Registrations {
 public:
  RegistrationToken add(const std::vector<std::string>& keys, DispatchQueueRef queue,
                        ChangeHandler handler);
  void cancel(RegistrationToken token);
  // Queues, for each registration watching any of `keys`, one report of the watched ones.
  void report(const std::vector<std::string>& keys);
  std::vector<std::vector<std::string>> watchedKeys() const;

 private:
  struct Entry {
    std::vector<std::string> keys;
    DispatchQueueRef queue;
    ChangeHandler handler;
    std::shared_ptr<bool> live;  // cleared on cancel, so a queued report is dropped
  };
  mutable std::mutex mutex_;
  RegistrationToken next_ = 1;
  std::map<RegistrationToken, Entry> entries_;
};

}  // namespace platform::deviceattributes::detail
