/*
 * Gives registry tests two fixed watch ids, a builder for diffs of one device and a fixture that
 * runs servers over a temporary directory. Opening and writing both run the task environment until
 * idle before they return, so their effects are in place for the next statement. The directory
 * lasts for the whole test, so opening again reads back what earlier servers wrote.
 */
#pragma once

// Devices and diffs the registry tests share.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/keybag/keybag.h"
#include "platform/runtime/uuid.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace registry_test {

inline const platform::UUID kWatchA = *platform::UUID::fromString("11111111-2222-3333-4444-555555555555");
inline const platform::UUID kWatchB = *platform::UUID::fromString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

inline VKDeviceCollectionDiff setProperties(const platform::UUID& id, VKDevicePropertyDiffs diffs) {
  return VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(diffs))}});
}

// A registry server on a fresh state directory, opened and written on virtual time.
class RegistryServerTest : public ::testing::Test {
 protected:
  void SetUp() override { temp_.usePlatformDirectories(); }

  std::shared_ptr<VKRegistryServer> open() {
    auto server = VKRegistryServer::create(platform::keybag::KeyBag::shared());
    env_.runUntilIdle();
    return server;
  }
  // The diffs in one write, in order.
  void write(const std::shared_ptr<VKRegistryServer>& server, std::vector<VKDeviceCollectionDiff> diffs) {
    // The diffs are captured by value because the block is queued. It applies them in place, so it
    // has no further diff to return.
    server->grabRegistryWithWriteBlockAsync([diffs](const auto& collection, const auto&) {
      for (const auto& diff : diffs) collection->applyDiff(diff);
      return std::nullopt;
    });
    env_.runUntilIdle();
  }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
};

}  // namespace registry_test
