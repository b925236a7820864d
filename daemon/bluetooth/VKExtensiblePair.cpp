#include "daemon/bluetooth/VKExtensiblePair.h"

#include <algorithm>
#include <string>

#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "framework/veskregistry/VKLogging.h"

const char* VKExtensiblePair::stringFromPairingStrategy(VKPairingStrategy strategy) {
  switch (strategy) {
    case VKPairingStrategyUnknown:
      return "VKPairingStrategyUnknown";
    case VKPairingStrategySimultaneous:
      return "VKPairingStrategySimultaneous";
    case VKPairingStrategySequential:
      return "VKPairingStrategySequential";
    default:
      return nullptr;
  }
}

platform::Data VKExtensiblePair::dataFromPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style) {
  platform::Data data(std::begin(kStrategyRecordMagic), std::end(kStrategyRecordMagic));
  data.push_back(static_cast<uint8_t>(strategy & 0xFF));
  data.push_back(static_cast<uint8_t>(style & 0xFF));
  return data;
}

VKPairingStrategy VKExtensiblePair::pairingStrategyFromData_andStyle(const platform::Data& data,
                                                                   VKPairingStyle* style) {
  if (style) *style = VKPairingStyleNone;
  if (data.size() != kStrategyRecordLength ||
      !std::equal(std::begin(kStrategyRecordMagic), std::end(kStrategyRecordMagic), data.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
    return VKPairingStrategyUnknown;
  auto known = [](uint8_t v) -> uint32_t { return v == 1 || v == 2 ? v : 0; };
  if (style) *style = known(data[5]);
  return known(data[4]);
}

VKPairingStrategy VKExtensiblePair::pairingStrategyFromAdvertisedName(std::string_view advertisedName) {
  auto info = VKAdvertisingInfoFromPayload(advertisedName);
  vk_daemon_log()->logDefault("VKAdvertisingInfoFromPayload pulled %@ out of %@",
                              info ? platform::Value(*info) : platform::Value(), std::string(advertisedName));
  int64_t version = VKAdvertisingInfoInteger(info, VKAdvertisingInfoVersionKey);
  if (version == 1) return VKPairingStrategySimultaneous;
  if (version >= 2) return VKPairingStrategySequential;
  return VKPairingStrategyUnknown;
}
