#pragma once

// Devices and diffs the registry tests share.

#include <utility>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/uuid.h"

namespace registry_test {

inline const platform::UUID kWatchA = *platform::UUID::fromString("11111111-2222-3333-4444-555555555555");
inline const platform::UUID kWatchB = *platform::UUID::fromString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

inline VKDeviceCollectionDiff setProperties(const platform::UUID& id, VKDevicePropertyDiffs diffs) {
  return VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(diffs))}});
}

}  // namespace registry_test
