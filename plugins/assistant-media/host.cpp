/*
 * Supplies the log handle and the reply dictionaries that handlers use, and fills the host's table
 * with factories for the handler classes. Registration makes no handler: for each class name the
 * table gets a function that builds one from a captured copy of the facilities when called.
 * Whether a class goes in as a command or as a sync handler is decided at compile time from its
 * base class. The reply helpers all go through QDAssistantReplyValue, so completions receive a
 * dictionary Value, not a HostObject.
 */
#include "plugins/assistant-media/host.h"

#include <memory>
#include <type_traits>

#include "plugins/assistant-media/QDAssistantLibraryEdits.h"
#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"
#include "plugins/assistant-media/QDAssistantMusicInfluence.h"
#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"
#include "plugins/assistant-media/QDAssistantSearch.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"
#include "plugins/assistant-media/QDAssistantStoreActions.h"
#include "plugins/assistant-media/QDAssistantSubscriptionStatusSyncHandler.h"
#include "plugins/assistant-media/QDAssistantSyncHandler.h"
#include "plugins/assistant-media/groups.h"
#include "plugins/assistant-media/pause.h"
#include "plugins/assistant-media/queries.h"
#include "plugins/assistant-media/transport.h"

using platform::Value;

// The handle is created on the first call and shared by later ones. Initialising a local static is
// thread-safe, so handlers on different queues can make that first call without a lock.
const platform::LogRef& QDAssistantLog() {
  static const platform::LogRef log = platform::Log::create("com.orvix.Cantorel", "Assistant");
  return log;
}

Value QDAssistantReplyValue(const assistanthost::HostObject& reply) { return Value(reply.dictionary()); }
Value QDAssistantSucceededReply() { return QDAssistantReplyValue(assistanthost::commandSucceeded()); }
Value QDAssistantFailedReply() { return QDAssistantReplyValue(assistanthost::commandFailed()); }
Value QDAssistantFailedReplyWithReason(const std::string& reason) {
  return QDAssistantReplyValue(assistanthost::commandFailed(reason));
}
// The reason comes first in commandFailed, so nullopt fills its place and lets the code be given
// alone.
Value QDAssistantFailedReplyWithErrorCode(int64_t errorCode) {
  return QDAssistantReplyValue(assistanthost::commandFailed(std::nullopt, errorCode));
}

std::string QDAssistantReplyClassName(const Value& reply) {
  const Value* cls = reply.get(assistanthost::DictionaryKey::kClass);
  // The class entry may be missing or hold something other than text; both give an empty string
  // instead of a null dereference. The text is copied, so the result may outlive the reply.
  return cls && cls->asString() ? *cls->asString() : std::string();
}

namespace {

// Registers handler class T (a command or a sync handler), made with the facilities, under
// `className`.
template <typename T>
void QDAssistantRegisterClass(assistanthost::HandlerTable& table, const char* className,
                              const QDAssistantFacilities& facilities) {
  // if constexpr leaves the other branch uninstantiated for T; with a plain if, the cast to an
  // unrelated base would not compile.
  if constexpr (std::is_base_of_v<assistanthost::SyncHandler, T>) {
    // The facilities are captured by copy because the factory may run after registration, when the
    // caller's reference could be gone. Each call makes a new handler, so fields filled in for one
    // request do not carry over to the next.
    table.registerSyncHandler(className, [facilities] {
      return std::static_pointer_cast<assistanthost::SyncHandler>(std::make_shared<T>(facilities));
    });
  } else {
    // Casting to the base pointer gives the factories of different command classes the same return
    // type.
    table.registerCommand(className, [facilities] {
      return std::static_pointer_cast<assistanthost::Command>(std::make_shared<T>(facilities));
    });
  }
}

// Registers handler class Class under its own name, which is the name the host looks it up by.
#define QD_ASSISTANT_REGISTER_CLASS(table, Class, facilities) QDAssistantRegisterClass<Class>(table, #Class, facilities)

}  // namespace

// The name in the table is the spelling of the class, such as "QDAssistantPausePlayback", so
// renaming a class also changes the name the host must ask for. A new handler class needs a line
// here to be found, and must be constructible from the facilities alone.
void QDAssistantRegisterHandlerClasses(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities) {
  // Transport and rating.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantStartPlayback, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSkipToNextItem, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSkipToPreviousItem, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSkipTimeInterval, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSeekToPlaybackPosition, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetPlaybackSpeed, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetShuffleMode, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetRepeatMode, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetState, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetOutputSource, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantMusicPlaybackImminent, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantRateMediaEntity, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantLikesMediaEntity, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantDislikesMediaEntity, facilities);
  // Output groups and volume.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantMoveOutputGroupToDevices, facilities);
  // The group commands are registered one by one, since their shared base leaves kind() pure and
  // cannot be made itself.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddOutputDevicesToGroup, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantRemoveOutputDevicesFromGroup, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetVolumeLevel, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetVolumeLevel, facilities);
  // Pause and stop.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantPausePlayback, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantStopPlayback, facilities);
  // State queries.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetState, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetStateResponseRemote, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetNowPlayingQueueDetails, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetNowPlayingQueueDetailsRemote, facilities);
  // Queues, search, the library, the store and the taste profile.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetQueue, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantLoadPredefinedQueue, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantLoadQuickPlay, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantMixoraSummon, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddMediaItemsToUpNextQueue, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantCreateRadioStation, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSearch, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddMediaItemsToPlaylist, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddMediaItemsToLibrary, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddMediaEntityToWishList, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantAddMediaEntityToAcousticIDHistory, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetKabloClientState, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantGetMusicInfluence, facilities);
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSetMusicInfluence, facilities);
  // Sync handlers.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSyncHandler, facilities);
  // This uses the same macro as the commands; deriving from SyncHandler is what sends a class to
  // registerSyncHandler.
  QD_ASSISTANT_REGISTER_CLASS(table, QDAssistantSubscriptionStatusSyncHandler, facilities);
}
