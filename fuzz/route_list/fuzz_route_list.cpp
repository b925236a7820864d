// Arbitrary text as a request's hashed route list and as what the host's security service
// answers: the text up to the first line break is the list (split at commas), the rest is
// what the service answers for the list's first entry. A decoded map holds only UTF-8
// keys, each naming an entry of the list; the hashing way back answers base64 only.
// Nothing may crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assistanthost/sim/simulated_security_service.h"
#include "platform/log/log.h"
#include "platform/runtime/base64.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/routes.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_route_list: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

void decodeRouteList(std::string_view text) {
  static auto* service = [] {
    platform::setStandardErrorLogging(false);
    return new platform::assistanthost::sim::SimulatedSecurityService;  // kept for the whole run
  }();
  const size_t lineBreak = text.find('\n');
  const auto list = splitAtCommas(text.substr(0, lineBreak));
  if (lineBreak != std::string_view::npos && !list.empty()) {
    if (auto bytes = platform::base64Decode(list.front())) {
      service->setRecoveredBytes(platform::stringFromData(*bytes),
                                 platform::dataFromString(std::string(text.substr(lineBreak + 1))));
    }
  }
  if (auto decoded = QDAssistantDecodeHashedRouteUIDs(list)) {
    for (const auto& [identifier, hashed] : *decoded) {
      check(QDAssistantIsValidUTF8(identifier), "a decoded route identifier is not UTF-8");
      check(std::find(list.begin(), list.end(), hashed) != list.end(), "a decoded route names no entry");
    }
  }
  for (const auto& hashed : QDAssistantEncodeHashedRouteUIDs(list)) {
    check(platform::base64Decode(hashed).has_value(), "a hashed route identifier is not base64");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decodeRouteList(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
