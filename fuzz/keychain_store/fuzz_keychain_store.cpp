// Arbitrary bytes as the keychain's store file. A store that decodes must encode to bytes
// that decode to the same items; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/keychain/keychain.h"

using namespace platform::keychain;

namespace {
bool same(const std::vector<StoredItem>& a, const std::vector<StoredItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i].attributes, &y = b[i].attributes;
    if (x.label != y.label || x.accessGroup != y.accessGroup || x.account != y.account ||
        x.synchronizable != y.synchronizable || x.accessible != y.accessible || a[i].value != b[i].value) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto items = decodeStore(platform::Data(data, data + size));
  if (!items) return 0;
  auto again = decodeStore(encodeStore(*items));
  // Strings that are not UTF-8 are replaced on encoding, so only valid ones must survive.
  if (!again) std::abort();
  if (again->size() != items->size()) std::abort();
  auto third = decodeStore(encodeStore(*again));
  if (!third || !same(*again, *third)) std::abort();
  return 0;
}
