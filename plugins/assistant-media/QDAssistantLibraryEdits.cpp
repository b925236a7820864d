/*
 * Carries out two assistant commands: adding items to a playlist and adding an item to the cloud
 * library. The playlist command resolves and checks its target, then edits either the local
 * library or the cloud playlist, where a single appended item is sent by ID and other edits
 * rewrite the track list. The library command adds the item through this device's store services
 * or, when the cloud library is off here, asks the companion device to do it. Store and library
 * calls answer through callbacks, so a reply may come after the perform method has returned.
 */
#include "plugins/assistant-media/QDAssistantLibraryEdits.h"

#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/QDAssistantStoreActions.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"
#include "plugins/assistant-media/sending.h"

namespace ml = platform::medialibrary;
namespace ss = platform::store;
namespace code = platform::assistanthost::ErrorCode;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::assistanthost::commandFailed;
using platform::assistanthost::commandSucceeded;

namespace {

// Decides how a collection's items are found: those of a store collection are named by the numbers
// in their identifiers, those of other collections are looked up in the media library.
bool isStoreCollection(const HostObject& collection) {
  return QDAssistantProtocolContentOriginFromEntityIdentifier(QDAssistantIdentifierOf(collection)) ==
         QDAssistantContentOriginStore;
}

// Gives 0 for an item without an identifier; the single-item cloud append reads 0 as having no
// usable ID.
int64_t storeIDOf(const HostObject& item) {
  const auto url = QDAssistantIdentifierOf(item);
  return url ? QDAssistantIdentifierNumber(*url) : 0;
}

// A collection that the library cannot resolve gives an empty list, so it contributes no items
// instead of failing the command.
std::vector<ml::MediaItemRef> libraryItemsOf(const QDAssistantFacilities& facilities, const HostObject& collection) {
  const auto library = QDMediaItemCollectionRepresentation(facilities, collection);
  return library ? library->items() : std::vector<ml::MediaItemRef>{};
}

}  // namespace

// --- adding to a playlist ---

void QDAssistantAddMediaItemsToPlaylist::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  // Must come first: the target playlist and the items are looked up in the library afterwards,
  // and those lookups should run under the settings made here.
  _prepare();
  // The callback captures only the completion, not the command, and turns the reply object into
  // the value the host expects. A null completion is accepted; the edit still takes place.
  _appendToPlaylistWithCompletion([completion](const HostObject& reply) {
    if (completion) completion(QDAssistantReplyValue(reply));
  });
}

void QDAssistantAddMediaItemsToPlaylist::_prepare() {
  ml::MediaQuery::setFilteringDisabled(true);
  facilities_.mediaLibrary->setCloudFilteringType(0);
}

void QDAssistantAddMediaItemsToPlaylist::_appendToPlaylistWithCompletion(QDAssistantReplyObjectHandler completion) {
  QDAssistantLog()->logDefault("Asked to add items to a playlist.");
  // A target that was not given and one that cannot be resolved both become null here, so they
  // fail with the same reply as a collection of another kind.
  const auto target = targetPlaylist ? QDMediaItemCollectionRepresentation(facilities_, *targetPlaylist) : nullptr;
  if (!target || !target->isPlaylist()) {
    const std::string reason =
        "Collection object was not a playlist. Unable to add tracks to something that is not a playlist.";
    QDAssistantLog()->logError("Failed to append to playlist with error: %{public}@", reason);
    return completion(commandFailed(reason));
  }
  // The cast relies on the isPlaylist() check just above; keep the two together.
  const auto playlist = std::static_pointer_cast<const ml::MediaPlaylist>(target);
  // This failure is told by its code alone, without a text, and comes before either library is
  // touched.
  if (!playlist->isUserEditable()) return completion(commandFailed(std::nullopt, code::kContentNotUserEditable));
  if (_isSagaAuthenticated()) {
    QDAssistantLog()->logDefault("Nuvari music library available.");
    _addItemsToCloudLibrary(playlist, std::move(completion));
  } else {
    QDAssistantLog()->logDefault("Using local library only.");
    _addItemsToLocalLibrary(playlist, std::move(completion));
  }
}

// Takes a non-zero revision of the on-disk database as the sign that the cloud library is in use.
// No account is asked, and a revision of 0 sends the edit to the local library.
bool QDAssistantAddMediaItemsToPlaylist::_isSagaAuthenticated() {
  const auto services = facilities_.storeServices;
  return services->onDiskDatabaseRevision() != 0;
}

// Works in two stages: it first gathers library items from all collections in the order they were
// requested, then makes one library call for the whole batch, so the command gets a single reply.
void QDAssistantAddMediaItemsToPlaylist::_addItemsToLocalLibrary(const ml::MediaPlaylistRef& playlist,
                                                                 QDAssistantReplyObjectHandler completion) {
  QDAssistantLog()->logDefault("Adding all local items to the playlist.");
  std::vector<ml::MediaItemRef> gathered;
  for (const auto& collection : itemsToAdd) {
    if (isStoreCollection(collection)) {
      for (const auto& item : QDAssistantItemsOf(collection)) {
        const int64_t id = storeIDOf(item);
        QDAssistantLog()->logDefault("Appending item by tamo ID %lld", static_cast<long long>(id));
        auto query = ml::MediaQuery::songsQuery();
        // The number may be recorded in the library under either property, so an item matching one
        // of them is enough.
        query->addFilterPredicate(ml::MediaPredicate::either({ml::MediaPredicate::equalTo(ml::property::kStoreID, id),
                                                              ml::MediaPredicate::equalTo(ml::property::kSubscriptionStoreItemID, id)}));
        // At most one library item stands for each requested item, even when several match the
        // number.
        query->setEntityLimit(1);
        const auto found = query->items();
        // An item that is not in the library is passed over, and the others are still added.
        if (!found.empty()) gathered.push_back(found.front());
      }
    } else {
      const auto items = libraryItemsOf(facilities_, collection);
      gathered.insert(gathered.end(), items.begin(), items.end());
    }
  }
  QDAssistantLog()->logDefault("Found %lu items to add across all collections.", static_cast<unsigned long>(gathered.size()));
  auto library = facilities_.mediaLibrary;
  const bool head = insertLocation == platform::assistanthost::InsertLocation::kHead;
  // Only head and tail are accepted. Another location is answered with a failure before the
  // playlist is changed.
  if (!head && insertLocation != platform::assistanthost::InsertLocation::kTail) {
    return _notifyAssistantWithString_completion(std::string("Uexpected insertion order requested."), completion);
  }
  // Shared by both kinds of insertion; the captured flag only selects the log text.
  auto done = [head, completion](bool ok) {
    if (!ok) return _notifyAssistantWithString_completion(std::string("Unable to add item to playlist"), completion);
    QDAssistantLog()->logDefault(head ? "Successfully prepended items to the playlist."
                                      : "Successfully appended items to the playlist.");
    completion(commandSucceeded());
  };
  // A head insertion hands over the complete new list, with the new items in front: adding A and B
  // to a playlist of C and D gives A, B, C, D. A tail insertion hands over only the new items.
  if (head) {
    auto items = gathered;
    items.insert(items.end(), playlist->items().begin(), playlist->items().end());
    library->setItems(playlist, std::move(items), done);
  } else {
    library->appendItems(playlist, std::move(gathered), done);
  }
}

// Picks the cheapest cloud edit. One collection with one item, added at the tail, goes out as a
// single add request; two items at the tail, or one item at the head, need the whole track list
// rewritten.
void QDAssistantAddMediaItemsToPlaylist::_addItemsToCloudLibrary(const ml::MediaPlaylistRef& playlist,
                                                                 QDAssistantReplyObjectHandler completion) {
  const bool tail = insertLocation == platform::assistanthost::InsertLocation::kTail;
  if (tail && itemsToAdd.size() == 1 && QDAssistantItemsOf(itemsToAdd.front()).size() == 1) {
    return _appendItemToCloudPlaylist_completion(playlist, std::move(completion));
  }
  if (tail) return _appendItemsToCloudPlaylist_completion(playlist, std::move(completion));
  _prependItemsToCloudPlaylist_completion(playlist, std::move(completion));
}

// Finds one ID to send, trying the kinds in order. A store collection gives the store number of
// its first item; a library collection gives the item's cloud library ID or, when that is 0, its
// subscription store ID. The callbacks capture only the completion, so they do not depend on the
// command still existing.
void QDAssistantAddMediaItemsToPlaylist::_appendItemToCloudPlaylist_completion(const ml::MediaPlaylistRef& playlist,
                                                                              QDAssistantReplyObjectHandler completion) {
  QDAssistantLog()->logDefault("Using simple cloud tail insertion");
  const auto services = facilities_.storeServices;
  const auto& collection = itemsToAdd.front();
  int64_t storeID = 0;
  if (isStoreCollection(collection)) {
    const auto items = QDAssistantItemsOf(collection);
    const auto url = items.empty() ? std::nullopt : QDAssistantIdentifierOf(items.front());
    storeID = items.empty() ? 0 : storeIDOf(items.front());
    QDAssistantLog()->logDefault("Appending an item from the store: %{public}@", url ? url->absoluteString() : std::string("(null)"));
  } else {
    const auto items = libraryItemsOf(facilities_, collection);
    if (!items.empty()) {
      const auto& item = items.front();
      QDAssistantLog()->logDefault("Appending %{public}@", item);
      // The cloud library ID wins when there is one; the store ID is read only for an item that
      // lacks it.
      if (const uint64_t cloudID = item->uint64Value(ml::property::kCloudLibraryID); cloudID != 0) {
        QDAssistantLog()->logDefault("Appending via saga id %llu", static_cast<unsigned long long>(cloudID));
        services->addItemToPlaylist(cloudID, playlist->persistentID(), platform::DispatchQueue::global(0), [completion](platform::ErrorRef error) {
          _notifyAssistantWithError_completion(error, completion);
        });
        // The request is already under way and will answer through its callback. Going on would
        // reach the check for a zero store ID and send a second reply.
        return;
      }
      storeID = item->int64Value(ml::property::kSubscriptionStoreItemID);
    }
  }
  // Reached with 0 when the collection gave no items, a store item had no usable number, or a
  // library item had neither ID. Nothing has been sent yet, so the command can fail here.
  if (storeID == 0) return _notifyAssistantWithString_completion(std::string("Unknown item type"), completion);
  QDAssistantLog()->logDefault("Appending via tamo id %llu", static_cast<unsigned long long>(storeID));
  services->addStoreItemToPlaylist(storeID, playlist->persistentID(), platform::DispatchQueue::global(0), [completion](platform::ErrorRef error) {
    _notifyAssistantWithError_completion(error, completion);
  });
}

void QDAssistantAddMediaItemsToPlaylist::_appendItemsToCloudPlaylist_completion(const ml::MediaPlaylistRef& playlist,
                                                                               QDAssistantReplyObjectHandler completion) {
  rewriteCloudPlaylist(playlist, false, std::move(completion));
}

void QDAssistantAddMediaItemsToPlaylist::_prependItemsToCloudPlaylist_completion(const ml::MediaPlaylistRef& playlist,
                                                                                QDAssistantReplyObjectHandler completion) {
  rewriteCloudPlaylist(playlist, true, std::move(completion));
}

// Reads the playlist's present ID list, inserts the new IDs into that copy and sends the complete
// list back. Existing entries therefore stay only because they were read first; sending just the
// new IDs would replace the list with them.
void QDAssistantAddMediaItemsToPlaylist::rewriteCloudPlaylist(const ml::MediaPlaylistRef& playlist, bool head,
                                                              QDAssistantReplyObjectHandler completion) {
  QDAssistantLog()->logDefault(head ? "Inserting all new items at head of playlist"
                                    : "Appending all new items to end of playlist");
  const auto services = facilities_.storeServices;
  auto ids = services->playlistItemIDs(playlist->persistentID());
  size_t index = 0;
  // The index moves on with each head insertion, so new items keep their requested order. With X
  // and Y present, A goes in at 0 and B at 1, giving A, B, X, Y; inserting each at 0 would give B,
  // A, X, Y.
  const auto add = [&](ss::CloudItemID id) {
    if (head) ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(index++), id);
    else ids.push_back(id);
  };
  for (const auto& collection : itemsToAdd) {
    if (isStoreCollection(collection)) {
      for (const auto& item : QDAssistantItemsOf(collection)) {
        const int64_t id = storeIDOf(item);
        QDAssistantLog()->logDefault(head ? "Prepending item by tamo ID %lld" : "Appending item by tamo ID %lld",
                                     static_cast<long long>(id));
        // The second value tells the two kinds of number apart: 1 goes with a store ID, 0 with a
        // cloud library ID. The two must be changed together, as the number alone does not show
        // its kind.
        add({static_cast<uint64_t>(id), 1});
      }
      continue;
    }
    for (const auto& item : libraryItemsOf(facilities_, collection)) {
      // Same preference as for a single item: the cloud library ID first, then the subscription
      // store ID.
      if (const uint64_t cloudID = item->uint64Value(ml::property::kCloudLibraryID); cloudID != 0) {
        QDAssistantLog()->logDefault(head ? "Prepending item by saga ID %lld" : "Appending item by saga ID %lld",
                                     static_cast<long long>(cloudID));
        add({cloudID, 0});
      } else if (const int64_t storeID = item->int64Value(ml::property::kSubscriptionStoreItemID); storeID != 0) {
        QDAssistantLog()->logDefault(head ? "Prepending item by tamo ID %llu" : "Appending item by tamo ID %llu",
                                     static_cast<unsigned long long>(storeID));
        add({static_cast<uint64_t>(storeID), 1});
      } else {
        // An item with neither ID cannot be named to the cloud, so it is logged and left out while
        // the rest of the batch goes ahead.
        QDAssistantLog()->logDefault("Unable to add item: %@", item);
      }
    }
  }
  QDAssistantLog()->logDefault("Notifying cloud to rewrite playlist.");
  // The service is captured as well as the completion because the callback makes a further call on
  // it, after this method has returned.
  services->setPlaylistTrackList(playlist->persistentID(), std::move(ids), platform::DispatchQueue::global(0), [services, completion](platform::ErrorRef error) {
    QDAssistantLog()->logDefault("Cloud update has finished");
    // A failed rewrite ends the command here with one reply, and no library update is requested.
    if (error) return _notifyAssistantWithError_completion(error, completion);
    // The reply waits for this update too. An error from it makes the command report failure even
    // though the track list was already accepted.
    services->updateCloudLibrary(QDAssistantCloudLibraryUpdateReasonPlaylistEdit, platform::DispatchQueue::global(0), [completion](platform::ErrorRef e) {
      _notifyAssistantWithError_completion(e, completion);
    });
  });
}

// No text means success; a text is logged and becomes the reason in the failure reply. The
// completion is called without a null check, so callers must pass a real one.
void QDAssistantAddMediaItemsToPlaylist::_notifyAssistantWithString_completion(const std::optional<std::string>& text,
                                                                              const QDAssistantReplyObjectHandler& completion) {
  if (!text) return completion(commandSucceeded());
  QDAssistantLog()->logError("%{public}@", *text);
  completion(commandFailed(*text));
}

// Turns a service's answer into a reply: a null error is success, and otherwise the same formatted
// text goes to the log and to the assistant.
void QDAssistantAddMediaItemsToPlaylist::_notifyAssistantWithError_completion(const platform::ErrorRef& error,
                                                                             const QDAssistantReplyObjectHandler& completion) {
  if (!error) return completion(commandSucceeded());
  const std::string reason = platform::format("%@", error);
  QDAssistantLog()->logError("%{public}@", reason);
  completion(commandFailed(reason));
}

// --- adding to the library ---

void QDAssistantAddMediaItemsToLibrary::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  auto done = [completion](const HostObject& reply) {
    if (completion) completion(QDAssistantReplyValue(reply));
  };
  // When the cloud library is on here, the work stays on this device and the companion is never
  // looked up.
  if (_addMediaItemsToLibrarySupported()) return _performAddMediaItemsWithCompletion(done);
  // The companion's origin comes through a callback, while the next step needs it as a value. The
  // handoff joins the two by making this thread wait, and a wait that ends without a value counts
  // as having no companion.
  auto handoff = QDAssistantHandoff<platform::mediaremote::OriginRef>::create();
  QDAssistantWatchGetCompanionOriginIfAvailable(
      facilities_, [handoff](const platform::mediaremote::OriginRef& origin) { handoff->offer(origin); });
  const auto origin = handoff->wait(-1).value_or(nullptr);
  // Neither this device nor a companion can do the work, so the reply names the cloud library
  // being off as the cause.
  if (!origin) return done(commandFailed(std::nullopt, code::kCloudLibraryOff));
  _requestCompanionToAddMediaItemsForOrigin_withCompletion(origin, done);
}

// Activation has to finish before the setting is read, so the method blocks until the callback
// reports it. The value offered is only a signal; the answer comes from isCloudLibraryEnabled().
// The callback is sent to a global queue, so it does not need the waiting thread to run its own
// queue.
bool QDAssistantAddMediaItemsToLibrary::_addMediaItemsToLibrarySupported() {
  const auto services = facilities_.storeServices;
  auto handoff = QDAssistantHandoff<bool>::create();
  services->becomeActive(platform::DispatchQueue::global(0), [handoff] { handoff->offer(true); });
  handoff->wait(-1);
  return services->isCloudLibraryEnabled();
}

// Looks for one store number, first in the collection's own identifier and then in its first
// item's; 0 means none was found. For example, a store collection numbered 0 whose first item is
// store item 42 gives 42.
int64_t QDAssistantAddMediaItemsToLibrary::_extractAtomID() {
  if (!itemsToAdd) return 0;
  const auto url = QDAssistantIdentifierOf(*itemsToAdd);
  const int64_t origin = QDAssistantProtocolContentOriginFromEntityIdentifier(url);
  if (origin == QDAssistantContentOriginStore) {
    // Reading through the identifier relies on a missing one never being classed as store content.
    // The same holds for the item's identifier below.
    if (const int64_t id = QDAssistantIdentifierNumber(*url); id != 0) return id;
  } else {
    QDAssistantLog()->logError("Collection %{public}@ has an unsupported content origin",
                               url ? url->absoluteString() : std::string("(null)"));
  }
  const auto items = QDAssistantItemsOf(*itemsToAdd);
  // Several items are logged as unsupported but do not stop the command: the first is still used
  // and the others are ignored.
  if (items.size() >= 2) {
    QDAssistantLog()->logError("Assistant wants to add more than one tamo ID to the library. This is not supported. %{public}@",
                               *itemsToAdd);
  }
  if (items.empty()) return 0;
  const auto itemURL = QDAssistantIdentifierOf(items.front());
  if (QDAssistantProtocolContentOriginFromEntityIdentifier(itemURL) == QDAssistantContentOriginStore) {
    return QDAssistantIdentifierNumber(*itemURL);
  }
  QDAssistantLog()->logError("Entity %{public}@ has an unsupported content origin",
                             itemURL ? itemURL->absoluteString() : std::string("(null)"));
  return 0;
}

// Checks the ID before calling the service, so a collection without a usable store number fails at
// once with the invalid-origin code and no request is made.
void QDAssistantAddMediaItemsToLibrary::_performAddMediaItemsWithCompletion(QDAssistantReplyObjectHandler completion) {
  const int64_t id = _extractAtomID();
  if (id == 0) {
    QDAssistantLog()->logError("No usable tamoIDs were found in collection: %{public}@",
                               itemsToAdd ? itemsToAdd->description() : std::string("(null)"));
    return completion(commandFailed(std::nullopt, code::kInvalidContentOrigin));
  }
  QDAssistantLog()->logDefault("Adding store item %lld to cloud library...", static_cast<long long>(id));
  facilities_.storeServices->addStoreItemToLibrary(
      id, platform::DispatchQueue::global(0), [id, completion](platform::ErrorRef error) {
        // The log and the reply use different descriptions of the error: the safe one is logged
        // publicly, the localized one goes back to the assistant.
        if (error) {
          QDAssistantLog()->logError("Failed to add store item %lld to the library. %{public}@",
                                     static_cast<long long>(id), error->safeDescription());
          return completion(
              commandFailed(platform::format("Failed to add store item. %@", error->localizedDescription())));
        }
        QDAssistantLog()->logDefault("Successfully added %lld to the cloud library.", static_cast<long long>(id));
        completion(commandSucceeded());
      });
}

// Does the same ID check as the local path, then sends the number to the companion's system media
// app as the track ID option of an add-to-library command.
void QDAssistantAddMediaItemsToLibrary::_requestCompanionToAddMediaItemsForOrigin_withCompletion(
    const platform::mediaremote::OriginRef& origin, QDAssistantReplyObjectHandler completion) {
  const int64_t id = _extractAtomID();
  if (id == 0) {
    QDAssistantLog()->logError("No usable tamoIDs were found in collection: %{public}@",
                               itemsToAdd ? itemsToAdd->description() : std::string("(null)"));
    return completion(commandFailed(std::nullopt, code::kInvalidContentOrigin));
  }
  const Value::Dictionary options{{Value(QDAssistantTrackIDOptionKey), Value(id)}};
  QDAssistantSendCommandToSystemMediaAppForOrigin(
      facilities_, origin, QDAssistantCommandAddTrackToLibrary, options,
      [id, completion](platform::mediaremote::SendError, const platform::mediaremote::ReturnStatuses& statuses) {
        // The outcome is judged by the returned statuses; the send error is not consulted. The
        // failure text repeats the track ID, which is why the callback captures it.
        if (QDAssistantCastrelContainsSuccessfulStatus(statuses)) return completion(commandSucceeded());
        completion(commandFailed(platform::format(
            "The system media app reported that adding the track to library was unsuccessful. (trackID = %@)",
            std::to_string(id))));
      });
}

// Ties the field names sent by the host to the members that hold them. A new field needs an entry
// here, not just a member, or its value will not reach the command.
bool QDAssistantAddMediaItemsToPlaylist::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("targetPlaylist", targetPlaylist),
      QDAssistantFieldNamed("itemsToAdd", itemsToAdd), QDAssistantFieldNamed("insertLocation", insertLocation));
}

// Here itemsToAdd is one optional collection, while the playlist command takes a list of them
// under the same field name.
bool QDAssistantAddMediaItemsToLibrary::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(*this, field, value,
                                                                 QDAssistantFieldNamed("itemsToAdd", itemsToAdd));
}
