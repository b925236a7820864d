#include "daemon/core/VKStartUpMemory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "daemon/foundation/VKOSTransaction.h"

namespace {

// Only segments the loader maps without write access, and only whole pages inside them:
// their pages are always the file's, so dropping them loses nothing. Writable segments
// (relocated data included) hold the process's own copies and are left alone.
int releaseReadOnlySegmentsOfTheProgram(dl_phdr_info* info, size_t, void*) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    const uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 1;  // the program comes first; the libraries are not ours to drop
}

}  // namespace

void VKReleaseStartUpMemory() {
  ::dl_iterate_phdr(releaseReadOnlySegmentsOfTheProgram, nullptr);
  ::malloc_trim(0);
}

void VKReleaseStartUpMemoryWhenSettled() {
  VKOSTransactionLogger::sharedInstance()->setDroppedHandler([released = false]() mutable {
    if (released) return;
    released = true;
    VKReleaseStartUpMemory();
  });
}
