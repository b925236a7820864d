// Arbitrary bytes as a store page: decoded as JSON, asked every question of the radio data
// source for every request kind, written back and read again; also read as a URL the app
// would route or load. Nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/radio/VKStoreModelRadioDefaultSectionedCollectionDataSource.h"
#include "apps/radio/VKStoreModelRadioRequest.h"
#include "platform/store/json.h"
#include "platform/store/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = platform::store::URLComponents::parse(text)) {
    (void)url->lastPathComponent();
    (void)url->string();
  }
  auto value = platform::store::decodeJSON(text);
  if (!value) return 0;
  auto encoded = platform::store::encodeJSON(*value);
  if (!encoded) std::abort();  // whatever was read as JSON must write as JSON
  auto again = platform::store::decodeJSON(*encoded);
  if (!again || !(*again == *value)) std::abort();
  if (!value->isDictionary()) return 0;
  for (uint32_t type = 0; type <= 5; ++type) {
    auto request = std::make_shared<VKStoreModelRadioRequest>();
    request->setType(type);
    VKStoreModelRadioDefaultSectionedCollectionDataSource source(request, *value);
    uint64_t sections = source.numberOfSections();
    for (uint64_t s = 0; s < sections && s < 64; ++s) {
      uint64_t items = source.numberOfItemsInSection(s);
      for (uint64_t i = 0; i < items && i < 64; ++i) {
        auto item = source.itemAtIndexPath({static_cast<int64_t>(s), static_cast<int64_t>(i)});
        if (auto station = std::dynamic_pointer_cast<platform::mediaplayer::RadioStation>(item)) {
          (void)station->artworkCatalog();
        }
      }
      (void)source.itemAtIndexPath({static_cast<int64_t>(s), static_cast<int64_t>(items)});
    }
  }
  return 0;
}
