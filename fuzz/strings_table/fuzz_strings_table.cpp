// Arbitrary bytes as a bundle's strings table. A table that decodes holds only string keys
// and string values; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bundle/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ErrorRef error;
  auto table = platform::Bundle::stringsTableFromData(
      std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!table) {
    if (!error) std::abort();
    return 0;
  }
  for (const auto& [key, value] : *table) {
    if (!key.isString() || !value.isString()) std::abort();
  }
  return 0;
}
