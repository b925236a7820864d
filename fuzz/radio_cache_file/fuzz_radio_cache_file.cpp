// Arbitrary bytes as the radio app's response cache file: a fresh cache reads it, answers a
// lookup for every kind, stores a page and writes the file again. A damaged file must count
// as an empty cache; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apps/radio/VKStoreModelRadioRequest.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/store/json.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (platform::setStandardErrorLogging(false), true);
  (void)quiet;
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir tmp;
  tmp.usePlatformDirectories();
  const std::string documents = tmp.file("Documents");
  platform::files::createDirectories(documents);
  const std::string file = platform::files::joinPath(documents, kVKCacheFileName);
  platform::files::writeFileAtomically(file, platform::Data(data, data + size));

  auto cache = VKStoreRequestCache::create(documents);
  env.runUntilIdle();
  auto stored = std::make_shared<VKStoreModelRadioRequest>();
  stored->setType(VKStoreModelRadioRequestTypeStationsMain);
  for (uint32_t type = 0; type <= 4; ++type) {
    auto request = std::make_shared<VKStoreModelRadioRequest>();
    request->setType(type);
    auto page = cache->cachedResponseForRequest(request.get());
    if (page && !page->isDictionary() && !page->isArray() && !page->isString() && !page->isNumber() &&
        !page->isBool() && !page->isNull()) {
      std::abort();  // only JSON values come out of the file
    }
  }
  cache->storeResponse_forRequest(platform::Value(platform::Value::Dictionary{}), stored.get());
  cache->waitForPendingWork();
  env.runUntilIdle();
  auto written = platform::files::readFile(file);
  if (!written) std::abort();
  auto json = platform::store::decodeJSON(std::string_view(reinterpret_cast<const char*>(written->data()), written->size()));
  if (!json || !json->isDictionary()) std::abort();  // the rewritten file is always a JSON object
  return 0;
}
