#pragma once

#include <string>
#include <utility>

#include "platform/dispatch/queue.h"

namespace platform {

// Names the serial queue that owns an object's state. Each public entry of the object
// checks it (VESK_CHECK_SEQUENCE), and a call from anywhere else stops the process with
// the object's name, the entry and the queue: a race found where it starts, not later as
// damaged state.
class SequenceChecker {
 public:
  SequenceChecker(std::string owner, DispatchQueueRef queue) : owner_(std::move(owner)), queue_(std::move(queue)) {}

  void check(const char* entry) const {
    if (queue_ && !queue_->isCurrent()) queue_->assertCurrent((owner_ + "::" + entry).c_str());
  }
  const DispatchQueueRef& queue() const { return queue_; }

 private:
  std::string owner_;
  DispatchQueueRef queue_;
};

}  // namespace platform

// At the top of each public entry of a class that owns a SequenceChecker.
#define VESK_CHECK_SEQUENCE(checker) (checker).check(__func__)
