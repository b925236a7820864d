#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

// An owner that records each availability call with the handle's state at that moment.
class RecordingOwner : public EPResourceOwnerDelegate {
 public:
  struct Call {
    EPResourceAvailability availability;
    platform::ErrorRef error;
  };
  std::string className() const override { return "RecordingOwner"; }
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override {
    calls.push_back({resource->availability(), resource->error()});
  }
  std::vector<Call> calls;
};

// Runs `block` on the factory queue (the registry daemon queue) and waits for it.
inline void onFactoryQueue(platform::testing::TaskEnvironment& env, std::function<void()> block) {
  VKQueue::registryDaemonQueue()->dispatchAsync(std::move(block));
  env.runUntilIdle();
}

// The process's one factory, made on the registry daemon queue.
inline std::shared_ptr<EPFactory> theFactory(platform::testing::TaskEnvironment& env) {
  std::shared_ptr<EPFactory> factory;
  onFactoryQueue(env, [&] { factory = EPFactory::sharedFactoryWithQueue(VKQueue::registryDaemonQueue()->queue()); });
  return factory;
}

// A fresh air for each test, installed while the test runs.
class AirFixtureBase {
 protected:
  AirFixtureBase() {
    // Power activities keep the keep-alive marker in the state directory.
    dir.usePlatformDirectories();
    platform::bluetooth::Stack::install(air);
  }
  ~AirFixtureBase() { platform::bluetooth::Stack::install(nullptr); }
  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  std::shared_ptr<platform::bluetooth::sim::Air> air = platform::bluetooth::sim::Air::create();
};
