/*
 * Runs one sync of the subscription state in three steps. The begin step checks the account,
 * fetches the status and derives from it the anchor this sync should end at. A change request
 * compares its own anchor with that one and either reports nothing new or builds a full
 * client-state object. The end step drops the fetched status and the anchor, so the next sync has
 * to begin with a fresh fetch.
 */
#include "plugins/assistant-media/QDAssistantSubscriptionStatusSyncHandler.h"

#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantSubscriptionState.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"

namespace ss = platform::store;
namespace sub = QDAssistantSubscriptionClass;
using platform::Value;

// The anchor is a readable fingerprint of the state, so comparing two strings tells whether
// anything in it changed. An active status that expires at 700000000 seconds with private
// listening on gives "BrasqEligibility_1_700000000.000000:PL_1". Without an expiration date and
// without a private-listening value, an inactive one gives
// "BrasqEligibility_0_0.000000:PL_(null)".
std::string QDAssistantSubscriptionAnchor(const QDAssistantFacilities& facilities,
                                          const ss::SubscriptionStatus& status) {
  const double expiration = status.expirationDate ? status.expirationDate->timeIntervalSinceReferenceDate() : 0.0;
  return platform::format("BrasqEligibility_%d_%f:PL_%@", QDAssistantSubscriptionIsActive(status) ? 1 : 0, expiration,
                          QDAssistantPrivateListeningText(facilities));
}

void QDAssistantSubscriptionStatusSyncHandler::beginSyncWithAnchor_validity_forKey_beginInfo(
    const std::string& anchor, const std::string& validity, const std::string& key,
    platform::assistanthost::SyncBeginInfo& beginInfo) {
  std::string workingAnchor = anchor;
  // When no account properties come back, the validity check is skipped and the host's anchor is
  // kept: a failed lookup must not cause a reset.
  if (const auto properties = QDAssistantActiveAccountProperties(facilities_)) {
    const std::string dsid = std::to_string(properties->dsid);
    // The validity is the DSID in decimal text, so a change of account makes the strings differ
    // and discards what the host holds for the earlier account.
    if (dsid != validity) {
      QDAssistantLog()->logError("[SubscriptionStatusSync] Resetting sync anchor with validity: %@", dsid);
      beginInfo.resetWithValidity(dsid);
      workingAnchor.assign(1, '0');  // the reset anchor "0"
    }
  }
  if (_loadSubscriptionStatus()) {
    _postAnchor = QDAssistantSubscriptionAnchor(facilities_, *_subscriptionStatus);
  } else {
    // With no status to describe, the target becomes the anchor the sync starts from. A change
    // request with that same anchor then ends without an object, and the host keeps what it has.
    _postAnchor = workingAnchor;
  }
}

bool QDAssistantSubscriptionStatusSyncHandler::_loadSubscriptionStatus() {
  const auto services = facilities_.storeServices;
  using Answer = std::pair<std::optional<ss::SubscriptionStatus>, platform::ErrorRef>;
  auto handoff = QDAssistantHandoff<Answer>::create();
  services->getSubscriptionStatus(platform::DispatchQueue::global(0), [handoff](auto status, auto error) { handoff->offer({status, error}); });
  const auto answer = handoff->wait(-1);
  // Three outcomes count as failure: no answer, an answer with an error, and an answer without a
  // status. None of them changes _subscriptionStatus.
  if (!answer || answer->second || !answer->first) {
    const std::string why = answer && answer->second ? answer->second->safeDescription() : "no status";
    QDAssistantLog()->logError("Error fetching subscription status: %{public}@", why);
    return false;
  }
  _subscriptionStatus = answer->first;
  return true;
}

void QDAssistantSubscriptionStatusSyncHandler::getChangeAfterAnchor_changeInfo(
    const std::string& anchor, platform::assistanthost::SyncChangeInfo& changeInfo) {
  const std::string postAnchor = _postAnchor.value_or("");
  // Equal anchors mean the host is up to date, so only the post anchor is set and no object. This
  // also ends a sync after a change was sent, once the host asks again with the anchor it was
  // given.
  if (_postAnchor && anchor == *_postAnchor) {
    changeInfo.setPostAnchor(postAnchor);
    return;
  }
  const auto status = _subscriptionStatus.value_or(ss::SubscriptionStatus{});
  platform::assistanthost::HostObject state(sub::kClientState, sub::kGroup);
  // A new identifier is made for each object sent, so it cannot be used to match this state with
  // an earlier one.
  const QDURL identifier = QDAssistantCreateUniqueObjectIdentifier();
  state.setProperty(sub::kIdentifier, Value(identifier.absoluteString()));
  if (status.expirationDate) {
    state.setProperty(sub::kExpirationDate, Value(QDAssistantMediaCalendar(*status.expirationDate).dictionary()));
  }
  const auto privateListening = QDAssistantPrivateListeningValue(facilities_);
  // Left out when there is no value, which keeps "not set" distinct from false.
  if (privateListening) state.setProperty(sub::kUserHistoryUnmodifiable, Value(*privateListening));
  const char* statusValue = QDAssistantSubscriptionIsActive(status) ? sub::kStatusActive : sub::kStatusNone;
  state.setProperty(sub::kStatus, Value(statusValue));

  platform::ErrorRef propertiesError;
  const auto properties = QDAssistantActiveAccountProperties(facilities_, &propertiesError);
  std::optional<std::string> cookie;
  // The cookie is looked up per account, so a DSID of 0 is treated like a missing account and the
  // state goes out without a cookie.
  if (properties && properties->dsid != 0) {
    cookie = facilities_.storeServices->cookieValue(QDAssistantXpAbCookieName, properties->dsid);
    if (cookie) state.setProperty(sub::kCookie, Value(*cookie));
  } else {
    QDAssistantLog()->logDefault(
        "[SubscriptionStatusSync] Failed to add xp_ab cookie because the active account has no DSID. error=%@",
        propertiesError);
  }
  QDAssistantLog()->logDefault(
      "[SubscriptionStatusSync] Syncing new kablo client state: identifier: %@, expiration: %@, status: %@, "
      "xpAbCookie: %@, userHistoryUnmodifiable: %@",
      identifier, status.expirationDate ? status.expirationDate->description() : std::string("(null)"), statusValue,
      cookie.value_or("(null)"), QDAssistantPrivateListeningText(facilities_));
  changeInfo.setObject(state.dictionary());
  // Storing the target anchor with the object is what lets the next request match and stop.
  changeInfo.setPostAnchor(postAnchor);
}

void QDAssistantSubscriptionStatusSyncHandler::syncDidEnd() {
  _postAnchor.reset();
  _subscriptionStatus.reset();
}
