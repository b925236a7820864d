/*
 * Turns store and playback settings into the values that the subscription client state is built
 * from. The account lookup makes the store's asynchronous call synchronous: the callback offers
 * its answer to a handoff on which the caller blocks. The other functions compute their result
 * directly.
 */
#include "plugins/assistant-media/QDAssistantSubscriptionState.h"

#include "platform/medialibrary/playback_defaults.h"
#include "platform/runtime/uuid.h"
#include "plugins/assistant-media/handoff.h"

namespace ss = platform::store;

bool QDAssistantSubscriptionIsActive(const ss::SubscriptionStatus& status) {
  return status.statusType == 1 || status.carrierBundlingStatusType == 1 || status.carrierBundlingStatusType == 2;
}

// Dereferencing the parse result relies on the text being a valid URL: the scheme holds only
// letters and hyphens, and a UUID only hex digits and hyphens.
QDURL QDAssistantCreateUniqueObjectIdentifier() {
  return *QDURL::parse("x-ace-object://" + platform::UUID::random().string());
}

std::optional<bool> QDAssistantPrivateListeningValue(const QDAssistantFacilities& facilities) {
  return facilities.playbackDefaults->privateListeningEnabled();
}

std::string QDAssistantPrivateListeningText(const QDAssistantFacilities& facilities) {
  const auto value = QDAssistantPrivateListeningValue(facilities);
  if (!value) return "(null)";
  return *value ? "1" : "0";
}

std::optional<ss::AccountProperties> QDAssistantActiveAccountProperties(const QDAssistantFacilities& facilities,
                                                                        platform::ErrorRef* error) {
  const auto services = facilities.storeServices;
  using Answer = std::pair<std::optional<ss::AccountProperties>, platform::ErrorRef>;
  auto handoff = QDAssistantHandoff<Answer>::create();
  // The callback is requested on a global queue, so it does not need the thread that blocks below.
  services->getPropertiesForActiveAccount(platform::DispatchQueue::global(0), [handoff](auto properties, auto err) { handoff->offer({properties, err}); });
  const auto answer = handoff->wait(-1);
  // Without an answer the caller's error is left untouched; otherwise it is overwritten, even with
  // an empty one.
  if (!answer) return std::nullopt;
  if (error) *error = answer->second;
  return answer->first;
}
