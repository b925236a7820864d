// Arbitrary text as a process's /proc/<pid>/stat and /proc/<pid>/status, which a local user
// shapes through the command name of a process of theirs. A name that reads is exactly
// what stands between the first '(' and the last ')'; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/process/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string name;
  uint64_t startTime = 0;
  if (platform::process::parseStat(text, name, startTime)) {
    const size_t open = text.find('(');
    if (open == std::string::npos || text.compare(open + 1, name.size(), name) != 0 ||
        text.rfind(')') != open + 1 + name.size()) {
      std::abort();
    }
  }
  uid_t uid = 0;
  if (platform::process::parseRealUid(text, uid) && text.find("Uid:") == std::string::npos) std::abort();
  return 0;
}
