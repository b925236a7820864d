/*
 * Carries out assistant commands that add an item to the store wish list, add one to the acoustic
 * recognition history, or report the subscription state, and answers each through the host's
 * completion. A wish-list add uses the given store ID, or else asks the now-playing info for the
 * current radio track. The first case goes through a store lookup and a store request, the second
 * through a command to the system media app. Both refuse an item that is already in the library.
 * The store and media-remote callbacks are asked for on a global queue, so replies may arrive on
 * another thread than the caller's.
 */
#include "plugins/assistant-media/QDAssistantStoreActions.h"

#include <algorithm>

#include "platform/medialibrary/medialibrary.h"
#include "platform/notify/notify.h"
#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantSubscriptionState.h"
#include "plugins/assistant-media/QDAssistantURL.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/sending.h"

namespace ml = platform::medialibrary;
namespace ss = platform::store;
namespace mr = platform::mediaremote;
namespace sub = QDAssistantSubscriptionClass;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::assistanthost::commandFailed;
using platform::assistanthost::commandSucceeded;

namespace {

// Shared by the wish-list and history commands, so both refuse a missing account with the same
// text.
constexpr const char* kNotSignedIn = "User is not signed into an Zuvio account.";

// An item counts as owned if the ID matches either its store ID or its subscription store ID. Zero
// means no ID and returns before the query, so it cannot match items that carry a zero in one of
// those properties.
bool isInLibrary(int64_t storeID) {
  if (storeID == 0) return false;
  auto query = ml::MediaQuery::create({ml::MediaPredicate::either(
      {ml::MediaPredicate::equalTo(ml::property::kStoreID, storeID),
       ml::MediaPredicate::equalTo(ml::property::kSubscriptionStoreItemID, storeID)})});
  // Without this the library's system filters would also apply, and an item they hide would be
  // taken as not owned.
  query->setIgnoresSystemFilterPredicates(true);
  return !query->items().empty();
}

// Wraps the reply object in the value form the host expects; an empty completion is skipped rather
// than called.
void finish(const platform::assistanthost::ReplyCompletion& completion, const HostObject& reply) {
  if (completion) completion(QDAssistantReplyValue(reply));
}

}  // namespace

// Splits on "&" and keeps the parts that hold exactly one "=". For "a=1&b=&c=x=y&d" the result is
// a → "1" and b → "", while c (two signs) and d (none) are dropped. Values are percent-decoded but
// keys are kept as written, and a repeated key keeps its last value.
std::map<std::string, std::string> QDAssistantWishlistParametersFromBuyParameters(const std::string& buyParameters) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= buyParameters.size()) {
    // The clamp to the size ends the loop: after the last part, start becomes size + 1. Unclamped,
    // npos + 1 would wrap to 0 and parsing would begin again.
    const size_t end = std::min(buyParameters.find('&', start), buyParameters.size());
    const std::string part = buyParameters.substr(start, end - start);
    // Advanced before the checks below, since their continue would otherwise revisit the same part
    // forever.
    start = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string::npos || part.find('=', eq + 1) != std::string::npos) continue;
    const std::string key = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    if (!value.empty()) {
      auto decoded = QDPercentDecode(value);
      // A value that cannot be decoded drops its whole pair; the remaining parts are still read.
      if (!decoded) continue;
      value = *decoded;
    }
    out[key] = value;
  }
  return out;
}

void QDAssistantAddMediaEntityToWishList::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  auto done = [completion](const HostObject& reply) { finish(completion, reply); };
  if (storeItemID) {
    _addTrackToWishListWithStoreID_completion(*storeItemID, done);
    return;
  }
  _fetchCurrentRadioTrackInfoWithCompletion([this, done](int64_t trackID, std::optional<std::string> stationHash) {
    // Zero is what the fetch reports when the now-playing info has no usable identifier. A track
    // without a station hash is refused too, as it is not taken to be a radio track.
    if (trackID != 0 && stationHash) {
      _addRadioTrackToWishListWithStoreID_stationHash_completion(trackID, *stationHash, done);
    } else {
      done(commandFailed(std::nullopt, platform::assistanthost::ErrorCode::kCannotAddToWishlist));
    }
  });
}

// The lookup comes first because the wish-list request is built from the item's own buy
// parameters. Each path calls the completion once.
void QDAssistantAddMediaEntityToWishList::_addTrackToWishListWithStoreID_completion(
    int64_t storeID, QDAssistantReplyObjectCompletion completion) {
  if (isInLibrary(storeID)) {
    return completion(commandFailed(std::nullopt, platform::assistanthost::ErrorCode::kCannotAddToWishlist));
  }
  const auto services = facilities_.storeServices;
  const auto dsid = services->activeAccountDSID();
  if (!dsid) return completion(commandFailed(std::string(kNotSignedIn)));
  // The account ID read above is captured and reused for the request, so both steps concern the
  // same account even if the active one changes meanwhile.
  services->lookupItem(static_cast<uint64_t>(storeID), platform::DispatchQueue::global(0), [services, storeID, dsid, completion](
                                                           std::vector<ss::StoreItem> items, platform::ErrorRef error) {
    // Tested by items, not by error: an error that comes with items does not stop the add, and an
    // empty answer without an error gets a fixed text.
    if (items.empty()) {
      return completion(commandFailed(error ? error->localizedDescription() : std::string("No item found.")));
    }
    const auto& item = items.front();
    auto parameters = QDAssistantWishlistParametersFromBuyParameters(item.defaultOfferBuyParameters);
    // Set after parsing so that it wins: with "id=5" in the buy parameters and a store ID of 42,
    // "42" is sent. Title and kind replace parsed values only when they are not empty.
    parameters["id"] = std::to_string(storeID);
    if (!item.title.empty()) parameters["wishlistItemName"] = item.title;
    if (!item.kind.empty()) parameters["kind"] = item.kind;
    services->performStoreRequest(QDAssistantWishlistBagKey, parameters, *dsid, platform::DispatchQueue::global(0), [completion](platform::ErrorRef error) {
      completion(error ? commandFailed(error->localizedDescription()) : commandSucceeded());
    });
  });
}

void QDAssistantAddMediaEntityToWishList::_addRadioTrackToWishListWithStoreID_stationHash_completion(
    int64_t storeID, const std::string& stationHash, QDAssistantReplyObjectCompletion completion) {
  if (isInLibrary(storeID)) {
    return completion(commandFailed(std::nullopt, platform::assistanthost::ErrorCode::kCannotAddToWishlist));
  }
  const Value::Dictionary options{{Value(QDAssistantTrackIDOptionKey), Value(static_cast<uint64_t>(storeID))}};
  // The outcome is judged by the returned statuses alone; one successful status is enough for a
  // success reply.
  QDAssistantSendCommandToSystemMediaApp(facilities_, QDAssistantCommandAddTrackToWishList, options,
                                         [completion](mr::SendError, const mr::ReturnStatuses& statuses) {
                                           if (QDAssistantCastrelContainsSuccessfulStatus(statuses)) {
                                             completion(commandSucceeded());
                                           } else {
                                             completion(commandFailed(std::string(
                                                 "System media app reported failure adding track to wishlist.")));
                                           }
                                         });
}

void QDAssistantAddMediaEntityToWishList::_fetchCurrentRadioTrackInfoWithCompletion(
    std::function<void(int64_t, std::optional<std::string>)> completion) {
  facilities_.mediaRemote->getNowPlayingInfo(
      nullptr, false, platform::DispatchQueue::global(0), [completion](const Value::Dictionary& info) {
        int64_t trackID = 0;
        std::optional<std::string> hash;
        const Value dictionary(info);
        // A missing or non-integer identifier leaves 0, which the caller treats as no track.
        if (const Value* id = dictionary.get(mr::InfoKey::kUniqueIdentifier)) trackID = id->asInt64().value_or(0);
        if (const Value* h = dictionary.get(mr::InfoKey::kRadioStationIdentifier); h && h->asString()) {
          hash = *h->asString();
        }
        completion(trackID, hash);
      });
}

void QDAssistantAddMediaEntityToAcousticIDHistory::performWithCompletion(
    platform::assistanthost::ReplyCompletion completion) {
  const auto services = facilities_.storeServices;
  const auto dsid = services->activeAccountDSID();
  if (!dsid) return finish(completion, commandFailed(std::string(kNotSignedIn)));
  services->addToAcousticRecognitionHistory(*dsid, storeItemID, affiliateID, platform::DispatchQueue::global(0), [completion](platform::ErrorRef error) {
    finish(completion, error ? commandFailed(error->localizedDescription()) : commandSucceeded());
  });
}

void QDAssistantGetKabloClientState::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  HostObject reply(sub::kSetClientState, sub::kGroup);
  HostObject state(sub::kClientState, sub::kGroup);
  const auto privateListening = QDAssistantPrivateListeningValue(facilities_);
  // Left out of the state when the setting is unknown, so the host can tell unknown from false.
  if (privateListening) state.setProperty(sub::kUserHistoryUnmodifiable, Value(*privateListening));
  QDAssistantLog()->logDefault(
      "[QDAssistantGetKabloClientState] Tickos: using synced subscription state from the companion.");
  const bool subscriber = facilities_.mediaLibrary->companionActiveStoreAccountIsSubscriber();
  QDAssistantLog()->logDefault("[QDAssistantGetKabloClientState] Tickos: companion's active store account %s a subscriber",
                               subscriber ? "IS" : "IS NOT");
  const char* status = subscriber ? sub::kStatusActive : sub::kStatusNone;
  state.setProperty(sub::kStatus, Value(status));
  // Logged before the token is added to the state; moved below the fetch, this line would write
  // the token out.
  QDAssistantLog()->logDefault("[QDAssistantGetKabloClientState] Tickos: calling completion block with client state: %{public}@",
                               state);
  QDAssistantLog()->logDefault("[QDAssistantGetKabloClientState] fetching store client token...");
  {
    const auto services = facilities_.storeServices;
    using Answer = std::pair<std::optional<std::string>, platform::ErrorRef>;
    // Turns the asynchronous token request into a blocking step, so the reply can include the
    // token. The callback holds its own copy of the handoff handle.
    auto handoff = QDAssistantHandoff<Answer>::create();
    services->requestClientToken(platform::DispatchQueue::global(0), [handoff](std::optional<std::string> token, platform::ErrorRef error) {
      handoff->offer({std::move(token), error});
    });
    const auto answer = handoff->wait(-1);
    // The token itself never reaches a log; only whether fetching it failed.
    if (answer && answer->second) {
      // A failed fetch does not fail the command: the reply still goes out, with the status but no
      // token.
      QDAssistantLog()->logError("[QDAssistantGetKabloClientState] Failed to fetch store client token: %{public}@",
                                 answer->second->safeDescription());
    } else if (answer && answer->first) {
      state.setProperty(sub::kUserToken, Value(*answer->first));
    }
  }
  QDAssistantLog()->logDefault(
      "[QDAssistantGetKabloClientState] Setting kablo client state: identifier: %@, expiration: %@, status: %@, "
      "xpAbCookie: %@, userHistoryUnmodifiable: %@",
      nullptr, nullptr, status, nullptr, QDAssistantPrivateListeningText(facilities_));
  // Nested only now, when status and token have been stored in the state.
  reply.setProperty(sub::kClientStateProperty, Value(state.dictionary()));
  finish(completion, reply);
  // Posted after the reply has been handed over, and also when the token could not be fetched.
  platform::notify::post(QDAssistantSubscriptionClientStateDidChangeNotification);
}

bool QDAssistantAddMediaEntityToWishList::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(*this, field, value,
                                                                 QDAssistantFieldNamed("storeItemID", storeItemID));
}

// Binds the two members that performWithCompletion passes to the history request to their host
// field names.
bool QDAssistantAddMediaEntityToAcousticIDHistory::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(*this, field, value,
                                                                 QDAssistantFieldNamed("storeItemID", storeItemID),
                                                                 QDAssistantFieldNamed("affiliateID", affiliateID));
}
