#pragma once

// The pairing coordinator's vocabularies: pairing modes, strategies and styles, and the
// 6-byte strategy record the discovering side writes to the pairing characteristic.

#include <cstdint>
#include <string_view>

#include "platform/runtime/data.h"

// Pairing mode: which side this device plays and how the key is exchanged.
enum : uint32_t {
  VKPairingModeInactive = 0,
  VKPairingModeCompanionOOB = 1,
  VKPairingModeCompanionPasscode = 2,
  VKPairingModeWatchOOB = 3,
  VKPairingModeWatchPasscode = 4,
  VKPairingModeFinish = 5,
};
using VKPairingMode = uint32_t;

// Whether the messaging service's local pairing runs during Bluetooth pairing
// (simultaneous) or after it (sequential).
enum : uint32_t {
  VKPairingStrategyUnknown = 0,
  VKPairingStrategySimultaneous = 1,
  VKPairingStrategySequential = 2,
};
using VKPairingStrategy = uint32_t;

enum : uint32_t {
  VKPairingStyleNone = 0,
  VKPairingStyleOOB = 1,
  VKPairingStylePasscode = 2,
};
using VKPairingStyle = uint32_t;

// Bluetooth timeout of a simultaneous-strategy pairer, in seconds.
inline constexpr double VKSimultaneousPairingBluetoothTimeout = 35.0;

class VKExtensiblePair {
 public:
  static constexpr size_t kStrategyRecordLength = 6;
  static constexpr char kStrategyRecordMagic[4] = {'V', 'E', 'S', 'K'};

  // "VKPairingStrategyUnknown" and the like; nullptr for other values.
  static const char* stringFromPairingStrategy(VKPairingStrategy strategy);
  // The magic, then the low 8 bits of each number.
  static platform::Data dataFromPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style);
  // The strategy of a record (0 unless exactly 6 bytes with the magic and a strategy of
  // 1 or 2); *style, when given, likewise.
  static VKPairingStrategy pairingStrategyFromData_andStyle(const platform::Data& data, VKPairingStyle* style);
  // From the pairing version of an advertised name: 1 simultaneous, 2 or more sequential,
  // anything else (a name that does not decode included) unknown.
  static VKPairingStrategy pairingStrategyFromAdvertisedName(std::string_view advertisedName);
};
