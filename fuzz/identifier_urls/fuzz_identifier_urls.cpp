// Arbitrary text as a command's metrics context (JSON) and as an identifier URL: parsed, its host mapped to a content origin, its
// last path component read as a number and as coded universal-identifier data, and the
// data as a library universal identifier. A URL built back from the parts must parse
// again to the same parts; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/medialibrary/medialibrary.h"
#include "plugins/assistant-media/QDAssistantPlaybackQueue.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)QD_RMXMetricsInfo(std::string(text));
  (void)QDLongLongValue(text);
  (void)QDPercentDecode(text);
  const auto url = QDURL::parse(text);
  if (!url) return 0;
  (void)QDAssistantProtocolContentOriginFromEntityIdentifier(*url);
  (void)QDAssistantIdentifierNumber(*url);
  const std::string last = url->lastPathComponent();
  if (const auto bytes = QDAssistantDecodeURLData(last)) {
    // What decodes must encode back to a component that decodes the same.
    if (QDAssistantDecodeURLData(QDAssistantEncodeURLData(*bytes)) != bytes) std::abort();
    if (const auto identifier = platform::medialibrary::UniversalIdentifier::fromData(*bytes)) {
      if (platform::medialibrary::UniversalIdentifier::fromData(identifier->data()) != identifier) std::abort();
    }
  }
  if (url->host()) {
    const auto rebuilt = QDURL::fromComponents(url->scheme(), *url->host(), url->path());
    const auto again = QDURL::parse(rebuilt.absoluteString());
    if (!again || again->scheme() != url->scheme() || again->path() != url->path()) std::abort();
  }
  return 0;
}
