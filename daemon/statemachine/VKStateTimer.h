#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/foundation/VKQueue.h"
#include "platform/dispatch/persistent_timer.h"

// A named timer that survives sleep and can be suspended and resumed; it fires once.
// Lives on its queue (its machine's); the machine's destructor also invalidates it, from
// wherever the machine's last reference goes, so its entries are not checked.
class VKStateTimer : public std::enable_shared_from_this<VKStateTimer> {
 public:
  // The duration doubles when the preference "extendedPairingTimers" is set.
  static std::shared_ptr<VKStateTimer> initWithDuration_withName_withQueue(double duration,
                                                                          const std::string& name,
                                                                          VKQueueRef queue);
  ~VKStateTimer();

  void resume();
  void suspend();
  void invalidate();
  // The platform timer's callback.
  void fire();
  std::string description() const;
  std::string className() const { return "VKStateTimer"; }

  const VKQueueRef& queue() const { return _queue; }
  const std::string& name() const { return _name; }
  double duration() const { return _duration; }
  double remaining() const { return _remaining; }
  double startTime() const { return _startTime; }
  bool isRunning() const { return _timer != nullptr; }
  bool fired() const { return _fired; }
  bool firstResumeComplete() const { return _firstResumeComplete; }
  void setBlock(std::function<void()> block) { _block = std::move(block); }
  bool hasBlock() const { return static_cast<bool>(_block); }

 private:
  VKStateTimer(double duration, std::string name, VKQueueRef queue);
  // Seconds run since the platform timer was scheduled.
  double elapsed() const;

  VKQueueRef _queue;
  std::string _name;
  double _duration;
  double _remaining;
  double _startTime = 0;
  platform::PersistentTimerRef _timer;
  std::function<void()> _block;
  bool _fired = false;
  bool _firstResumeComplete = false;
};

using VKStateTimerRef = std::shared_ptr<VKStateTimer>;
