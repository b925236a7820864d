// Arbitrary bytes as an advertised name and as a strategy record. A name that decodes
// has a 5-character name part and three numbers of the alphabet; a record that decodes
// to a known strategy re-encodes to the same bytes; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::setStandardErrorLogging(false);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = VKAdvertisingInfoFromPayload(text);
  if (info) {
    if (info->size() != 4) std::abort();
    for (const char* key : {VKAdvertisingInfoVersionKey, VKAdvertisingInfoSecondKey, VKAdvertisingInfoThirdKey}) {
      auto value = VKAdvertisingInfoInteger(info, key);
      if (value < 0 || value >= static_cast<int64_t>(VKAdvertisingAlphabet.size())) std::abort();
    }
  }
  (void)VKAdvertisingDigitValue(text);
  (void)VKExtensiblePair::pairingStrategyFromAdvertisedName(text);

  platform::Data record(data, data + size);
  VKPairingStyle style = 0;
  VKPairingStrategy strategy = VKExtensiblePair::pairingStrategyFromData_andStyle(record, &style);
  if (strategy > 2 || style > 2) std::abort();
  if (strategy != 0 && style != 0 && VKExtensiblePair::dataFromPairingStrategy_andStyle(strategy, style) != record)
    std::abort();
  return 0;
}
