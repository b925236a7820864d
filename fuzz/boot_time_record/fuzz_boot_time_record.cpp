// Arbitrary text as the boot-time record of the run directory, read for the boot named by
// its own first word (so that matching records are reached) and for another boot. What
// reads is a time after the epoch with its microseconds in range, and writes back to a
// record that reads the same; a record of another boot never reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/system/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace detail = platform::system::detail;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream words(text);
  std::string bootID;
  words >> bootID;
  if (auto time = detail::parseBootTimeRecord(text, bootID)) {
    if (time->seconds <= 0 || time->microseconds < 0 || time->microseconds >= 1000000) std::abort();
    if (detail::parseBootTimeRecord(detail::bootTimeRecord(bootID, *time), bootID) != time) std::abort();
    if (detail::parseBootTimeRecord(text, bootID + "x")) std::abort();
  }
  return 0;
}
