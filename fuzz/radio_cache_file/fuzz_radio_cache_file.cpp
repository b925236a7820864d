// Arbitrary bytes as the radio app's response cache file, at its ordinary place and, in demo
// mode, at the demo location: a fresh cache reads it, answers a lookup for every kind,
// stores a page and writes the file again. A damaged file must count as an empty cache;
// nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apps/radio/VKRadioFacilities.h"
#include "apps/radio/VKStoreModelRadioRequest.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/store/json.h"
#include "platform/system/system.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

// One directory for the whole run, on a memory file system where there is one: the cache
// flushes every write to disk, and on a disk those flushes (with a directory made and
// removed per input) held the target to a few dozen inputs a second.
struct Directories {
  std::string documents;
  std::string demo;  // where the cache lives in demo mode
};

const Directories& directories() {
  static const Directories dirs = [] {
    platform::setStandardErrorLogging(false);
    if (platform::files::isDirectory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    static auto* tmp = new platform::testing::TempDir;  // kept: the process ends with the run
    tmp->usePlatformDirectories();
    ::setenv(kVKSharedCachesDirectoryVariable, tmp->file("Caches").c_str(), 1);
    Directories made{tmp->file("Documents"), VKStoreRequestCache::demoCacheLocation()};
    platform::files::createDirectories(made.documents);
    platform::files::createDirectories(made.demo);
    return made;
  }();
  return dirs;
}

void readAndRewrite(const std::string& directory, const uint8_t* data, size_t size) {
  platform::testing::TaskEnvironment env;
  const std::string file = platform::files::joinPath(directory, kVKCacheFileName);
  platform::files::writeFileAtomically(file, platform::Data(data, data + size));

  // The target is a process entry of its own: it hands the cache the facilities in force.
  const VKRadioFacilities facilities = VKRadioFacilities::inForce();
  auto cache = VKStoreRequestCache::create(facilities.store, facilities.preferences, facilities.notificationCenter,
                                           directories().documents);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Directories& dirs = directories();
  readAndRewrite(dirs.documents, data, size);
  // In demo mode the same file is read from the demo location.
  ::setenv(platform::system::kDemoModeVariable, "1", 1);
  readAndRewrite(dirs.demo, data, size);
  ::unsetenv(platform::system::kDemoModeVariable);
  return 0;
}
