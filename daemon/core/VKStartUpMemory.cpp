#include "daemon/core/VKStartUpMemory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "daemon/foundation/VKOSTransaction.h"

namespace {

// An object whose code the loader patched in place (text relocations) holds its own copies
// of those pages; dropping them would bring back the unpatched file.
bool hasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

// Only segments the loader maps without write access, and only whole pages inside them:
// their pages are always the file's, so dropping them loses nothing. Writable segments
// (relocated data included) hold the process's own copies and are left alone. The
// libraries' pages go as well as the program's: what the settled daemon runs of them comes
// back from the page cache at its next use. The kernel's own image (vDSO) is not a file's.
int releaseReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (name.find("linux-vdso") != std::string_view::npos || name.find("linux-gate") != std::string_view::npos ||
      hasTextRelocations(info)) {
    return 0;
  }
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    const uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void VKReleaseStartUpMemory() {
  ::dl_iterate_phdr(releaseReadOnlySegments, nullptr);
  ::malloc_trim(0);
}

void VKReleaseStartUpMemoryWhenSettled() {
  // The process's one transaction logger, which every module's transactions report to.
  VKOSTransactionLogger::sharedInstance()->setDroppedHandler([released = false]() mutable {
    if (released) return;
    released = true;
    VKReleaseStartUpMemory();
  });
}
