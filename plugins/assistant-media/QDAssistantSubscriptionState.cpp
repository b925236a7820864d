#include "plugins/assistant-media/QDAssistantSubscriptionState.h"

#include "platform/medialibrary/playback_defaults.h"
#include "platform/runtime/uuid.h"
#include "plugins/assistant-media/handoff.h"

namespace ss = platform::store;

bool QDAssistantSubscriptionIsActive(const ss::SubscriptionStatus& status) {
  return status.statusType == 1 || status.carrierBundlingStatusType == 1 || status.carrierBundlingStatusType == 2;
}

QDURL QDAssistantCreateUniqueObjectIdentifier() {
  return *QDURL::parse("x-ace-object://" + platform::UUID::random().string());
}

std::optional<bool> QDAssistantPrivateListeningValue() {
  return platform::medialibrary::PlaybackDefaults::shared()->privateListeningEnabled();
}

std::string QDAssistantPrivateListeningText() {
  const auto value = QDAssistantPrivateListeningValue();
  if (!value) return "(null)";
  return *value ? "1" : "0";
}

std::optional<ss::AccountProperties> QDAssistantActiveAccountProperties(platform::ErrorRef* error) {
  const auto services = ss::StoreServices::shared();
  using Answer = std::pair<std::optional<ss::AccountProperties>, platform::ErrorRef>;
  auto handoff = QDAssistantHandoff<Answer>::create();
  services->getPropertiesForActiveAccount(platform::DispatchQueue::global(0), [handoff](auto properties, auto err) { handoff->offer({properties, err}); });
  const auto answer = handoff->wait(-1);
  if (!answer) return std::nullopt;
  if (error) *error = answer->second;
  return answer->first;
}
