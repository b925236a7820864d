/*
 * Streams media library changes to the host one at a time. Beginning a sync decides whether to
 * start over from anchor "0", then queues an enumeration that runs on another thread and parks
 * before each change. Each change request wakes it, waits for one candidate, filters that and
 * either returns it or asks for the next. Two semaphores in the shared Session pass the turn back
 * and forth, and an enumeration left behind is released through the abandoned flag.
 */
#include "plugins/assistant-media/QDAssistantSyncHandler.h"

#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/host.h"

namespace ml = platform::medialibrary;
using platform::Value;

namespace {

constexpr uint64_t kMovieOrTVShow = ml::MediaType::kMovie | ml::MediaType::kTVShow;  // 0x300
constexpr uint64_t kIndexedKinds = ml::MediaType::kMusic | ml::MediaType::kAudiobook | ml::MediaType::kMusicVideo;

bool itemPasses(const ml::MediaItem& item) {
  const uint64_t bits = item.mediaType();
  // Tested first, so an item that carries a movie or TV bit is judged by kIsMusicShow alone, even
  // if it also has a music video bit.
  if (bits & kMovieOrTVShow) return item.boolValue(ml::property::kIsMusicShow);
  return (bits & kIndexedKinds) != 0;
}

// The enumeration, on the shared operation queue.
void enumerate(const ml::MediaLibraryRef& library, const std::string& anchor,
               const std::shared_ptr<QDAssistantSyncHandler::Session>& session,
               const std::shared_ptr<std::atomic<bool>>& resetSync) {
  // A skipped change was not delivered, so the request that woke this side is still waiting.
  // Signalling our own semaphore hands that turn to the next change; without it both sides would
  // wait forever.
  const auto skip = [&] { session->changeEnumerationSemaphore->signal(); };
  library->enumerateEntityChangesAfterAnchor(anchor, true, 0, [&](const ml::EntityChange& change, bool& stop) {
    // Parks until a change request, a skip or abandonSession gives a turn.
    session->changeEnumerationSemaphore->wait();
    if (session->abandoned) {
      stop = true;
      return;
    }
    // A resync from "0" starts the host afresh, so deletions of earlier entities have nothing to
    // remove there.
    if (*resetSync && change.deletionType != 0) return skip();
    const auto& entity = change.entity;
    if (!entity) return skip();
    if (entity->isPlaylist()) {
      const auto& playlist = static_cast<const ml::MediaPlaylist&>(*entity);
      if (playlist.isMixoraMix() || playlist.isHidden() || playlist.isFolder()) return skip();
    } else if (entity->isCollection()) {
      if (groupingType(std::static_pointer_cast<const ml::MediaItemCollection>(entity)) == ml::Grouping::kTitle) {
        return skip();
      }
    } else if (!entity->boolValue(ml::property::kIsPlayable)) {
      // An item that can no longer be played is still passed on, but as a delete, so the host
      // drops it from its index. Playlists and collections do not get this check.
      session->deleteNextChange = true;
    }
    session->nextChange = change;
    session->resultProcessingSemaphore->signal();
  });
  // The last delivered change used up its turn, so the end may only be announced on the next
  // request. After a skipped last change the turn is already there and this returns at once. An
  // abandoned session gets no more requests and must not wait.
  if (!session->abandoned) session->changeEnumerationSemaphore->wait();
  session->nextChange.reset();
  // Set before the signal, so the woken request finds no change and later requests return at once
  // instead of waiting on an enumeration that is gone.
  session->finished = true;
  session->resultProcessingSemaphore->signal();
  QDAssistantLog()->logDebug("Finished change enumeration!");
}

}  // namespace

// One passing item is enough for a playlist or collection to be indexed; an empty one fails, and
// so does a null entity.
bool QDAssistantSyncEntityPassesMediaTypeTest(const ml::MediaEntityRef& entity) {
  if (!entity) return false;
  if (entity->isItem()) return itemPasses(static_cast<const ml::MediaItem&>(*entity));
  const auto& collection = static_cast<const ml::MediaItemCollection&>(*entity);
  const auto items = collection.itemsQuery() ? collection.itemsQuery()->items() : collection.items();
  for (const auto& item : items) {
    if (item && itemPasses(*item)) return true;
  }
  return false;
}

QDAssistantSyncHandler::QDAssistantSyncHandler(QDAssistantFacilities facilities)
    : QDAssistantHandlerWith(std::move(facilities)), _library(facilities_.mediaLibrary) {
  // A static call on MediaQuery, not a setting of this handler's own library.
  ml::MediaQuery::setFilteringDisabled(true);
}

QDAssistantSyncHandler::~QDAssistantSyncHandler() { abandonSession(); }

platform::OperationQueueRef QDAssistantSyncHandler::_widthLimitedOperationQueue() {
  static const auto queue = platform::OperationQueue::create("com.orvix.Sonvara.assistant.sync", 5);
  return queue;
}

void QDAssistantSyncHandler::abandonSession() {
  if (!_session) return;
  // An enumeration still waiting for its turn is let go, so it frees its place in the
  // shared queue instead of waiting for a request that will not come.
  _session->abandoned = true;
  // The flag has to be set before this signal; otherwise the enumeration could wake, see false and
  // take the signal for a request. Dropping the pointer afterwards is fine because the queued
  // block holds its own reference.
  _session->changeEnumerationSemaphore->signal();
  _session.reset();
}

void QDAssistantSyncHandler::beginSyncWithAnchor_validity_forKey_beginInfo(
    const std::string& anchor, const std::string& validity, const std::string& key,
    platform::assistanthost::SyncBeginInfo& beginInfo) {
  QDAssistantLog()->logDefault("Begin media library sync with anchor: %{public}@, validity: %{public}@", anchor,
                               validity);
  const std::string libraryValidity = _library->syncValidity();
  const int64_t revision = _library->currentEntityRevision();
  const auto force = _library->valueForDatabaseProperty(QDAssistantForceResetSyncProperty);
  const bool forced = force && force->asBool().value_or(false);

  bool reset = false;
  // The first matching reason wins: a different library, then a library behind the host, then a
  // forced reset. With an anchor of "120" and a library revision of 100, the second applies, since
  // the host claims changes this library has not reached.
  if (libraryValidity != validity) {
    QDAssistantLog()->logError(
        "Invalid validity (libraryValidity:%{public}@ != nimboValidity:%{public}@), resetting anchor to 0",
        libraryValidity, validity);
    reset = true;
  } else if (const int64_t anchorRevision = QDLongLongValue(anchor); revision < anchorRevision) {
    QDAssistantLog()->logError("Invalid revision (db revision = %lli, anchor = %lli), resetting anchor to 0",
                               static_cast<long long>(revision), static_cast<long long>(anchorRevision));
    reset = true;
  } else if (forced) {
    QDAssistantLog()->logError("ForceNimboResetSync was set to true, resetting anchor to 0");
    reset = true;
  } else if (*_resetSync) {
    _library->setValueForDatabaseProperty(QDAssistantForceResetSyncProperty, Value());
  }

  std::string startAnchor = anchor;
  if (reset) {
    beginInfo.resetWithValidity(libraryValidity);
    startAnchor = "0";
    *_resetSync = true;
    // Clearing the property makes a forced reset happen once, not on every later sync.
    _library->setValueForDatabaseProperty(QDAssistantForceResetSyncProperty, Value());
  }

  // The old session must be released before _session is replaced, or its enumeration would stay
  // parked and hold a queue slot.
  abandonSession();
  auto session = std::make_shared<Session>();
  _session = session;
  auto library = _library;
  auto resetSync = _resetSync;
  // The block captures copies and shared pointers, never this, so it can outlive the handler.
  _widthLimitedOperationQueue()->addOperationWithBlock(
      [library, startAnchor, session, resetSync] { enumerate(library, startAnchor, session, resetSync); });
}

// Returning without touching changeInfo tells the host there are no more changes. A change that
// fails a filter costs another turn of the loop, so one call may use up many library changes.
void QDAssistantSyncHandler::getChangeAfterAnchor_changeInfo(const std::string& anchor,
                                                             platform::assistanthost::SyncChangeInfo& changeInfo) {
  const auto session = _session;
  if (!session) return;
  for (;;) {
    if (session->finished) return;
    // Gives the enumeration its turn, then blocks until it has stored a change or finished.
    session->changeEnumerationSemaphore->signal();
    session->resultProcessingSemaphore->wait();
    if (!session->nextChange) return;

    // Copied because the next signal lets the enumeration overwrite nextChange.
    const ml::EntityChange change = *session->nextChange;
    const bool isDelete = session->deleteNextChange || change.deletionType != 0;
    session->deleteNextChange = false;
    // Only additions and updates are filtered by kind and title. Deletes always go through, as the
    // host may still hold the entity.
    if (!isDelete && !QDAssistantSyncEntityPassesMediaTypeTest(change.entity)) continue;

    const auto object = TOLPMediaEntityRepresentationUsingIdentifierType(change.entity, QDAssistantIdentifierTypeLocal);
    if (!isDelete) {
      const std::string title = object ? QDAssistantTextProperty(*object, QDAssistantMediaProperty::kTitle) : "";
      if (title.empty()) {
        if (object) QDAssistantLog()->logDefault("Ignoring %{public}@ because it has no title", *object);
        else QDAssistantLog()->logDefault("Ignoring %{public}@ because it has no title", nullptr);
        continue;
      }
    }
    changeInfo.setPostAnchor(change.anchor);
    changeInfo.setIsDelete(isDelete);
    // A delete may have no representation; the host then gets an empty dictionary along with the
    // delete flag and the anchor.
    changeInfo.setObject(object ? object->dictionary() : Value::Dictionary{});
    QDAssistantLog()->logDebug("Returning a change for revision %{public}@, pid %lld", change.anchor,
                               static_cast<long long>(change.entity ? change.entity->persistentID() : 0));
    return;
  }
}

void QDAssistantSyncHandler::syncDidEnd() {
  QDAssistantLog()->logDebug("Sync ended.");
  *_resetSync = false;
  abandonSession();
}
