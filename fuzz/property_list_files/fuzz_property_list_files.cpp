// Arbitrary bytes as the property lists that reach the XML reader from disk: a health
// product's version file, the daemon's "tests.plist" and the entitlements table. Each
// reader answers what the file holds or nothing, within its own rules; nothing may crash.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/core/VKDaemonProcess.h"
#include "daemon/foundation/VKWXProductVersions.h"
#include "platform/device/health_product_versions.h"
#include "platform/entitlements/entitlements.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/files/paths.h"

namespace {

// A plain write: the readers only need the bytes there, and a flush per input would make
// the target crawl.
void put(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// The directory goes on a memory file system where there is one, as files are written per input.
bool onMemoryFileSystem() {
  if (platform::files::isDirectory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}

struct Directories {
  Directories() {
    platform::setStandardErrorLogging(false);
    temp.usePlatformDirectories();
    platform::paths::setSystemRootDirectory(temp.file("root"));
    products = platform::device::healthProductVersionsDirectory();
    platform::files::createDirectories(products);
    platform::files::createDirectories(temp.stateDirectory());
  }
  const bool onMemory = onMemoryFileSystem();  // before the directory is made
  platform::testing::TempDir temp;
  std::string products;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Directories* dirs = new Directories;

  const std::string product = VKWXProductVersions::kElectrocardiogramRecording;
  put(platform::files::joinPath(dirs->products, product + ".plist"), data, size);
  platform::ErrorRef error;
  auto info = VKWXProductVersions::_infoDictionaryForProductWithName_error(product, &error);
  if (info ? !info->isDictionary() : !error) std::abort();
  for (auto version : {VKWXProductVersions::versionForProductWithName_error(product, nullptr),
                       VKWXProductVersions::UDIDeviceIdentifierForProductWithName_error(product, nullptr),
                       VKWXProductVersions::dateOfManufactureForProductWithName_error(product, nullptr)}) {
    if (version && !info) std::abort();
  }

  const std::string tests = VKTestsFilePath();
  put(tests, data, size);
  auto sleep = VKBootSleepDurationFromTestsFile(tests);
  if (sleep && *sleep == 0) std::abort();  // only a positive duration is ever asked for

  const std::string table = dirs->temp.file("entitlements.plist");
  put(table, data, size);
  platform::entitlements::TableEntitlementService service(table);
  platform::ipc::PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
  (void)service.valueForEntitlement(self, "com.orvix.veskregistry.pairing");
  return 0;
}
