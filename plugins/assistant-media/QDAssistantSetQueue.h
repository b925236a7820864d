#pragma once

// The set-queue command (play this): the content named by the media items' identifier
// becomes a radio, library or store queue, sent to the player that is to play it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/assistanthost/assistanthost.h"
#include "platform/medialibrary/identifier_set.h"
#include "platform/medialibrary/medialibrary.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantPlaybackQueue.h"
#include "plugins/assistant-media/destination.h"

inline constexpr const char* QDAssistantPageloApplicationIdentifier = "com.orvix.Pagelo";
inline constexpr const char* QDAssistantMediaEntitiesDataChangedNotification = "com.orvix.media.entities.nimbo_data_changed";
// The media-sync target whose containers cache the items synced for the user.
inline constexpr int32_t QDAssistantMediaSyncForYouTarget = 2;

// What the set-queue and predefined-queue commands share: the host's fields they read
// and the send-and-wait step.
class QDAssistantQueueCommand : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  bool dryRun = false;
  bool shuffle = false;
  std::optional<bool> startPlaying;
  bool overrideManuallyCuratedUpNext = false;
  std::optional<std::string> recommendationID;
  std::optional<std::string> assetInfo;
  std::optional<std::string> metricsContext;

 protected:
  // The assistant's own fields of a description.
  void setAssistantFields(QDAssistantPlaybackQueue& queue) const;
  // Sends the description and waits for the completion; the reply that maps its outcome.
  platform::assistanthost::HostObject sendAndWait(QDAssistantPlaybackQueue& queue,
                                                  const QDAssistantRemoteControlDestinationRef& destination,
                                                  bool postDataChangedNotice) const;
  std::shared_ptr<platform::assistanthost::ServiceHelper> _serviceHelper;
};

class QDAssistantSetQueue : public QDAssistantQueueCommand {
 public:
  using QDAssistantQueueCommand::QDAssistantQueueCommand;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetQueue"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;
  void performWithCompletion_serviceHelper(platform::assistanthost::ReplyCompletion completion,
                                           std::shared_ptr<platform::assistanthost::ServiceHelper> helper) override;

  // One assistant collection with an identifier URL and its items.
  std::optional<platform::assistanthost::HostObject> mediaItems;

  void _prepare();
  platform::assistanthost::HostObject _perform();
  platform::assistanthost::HostObject _performRadioStationSetQueueAsDryRun(bool dryRun);
  platform::assistanthost::HostObject _performMediaItemsSetQueueAsDryRun(bool dryRun);
  platform::assistanthost::HostObject _performStoreItemsSetQueueAsDryRun(bool dryRun);
  platform::assistanthost::HostObject _performMediaItemsSetQueueFromStoreIdentifiersAsDryRun(bool dryRun);
  std::optional<platform::assistanthost::HostObject> _playAlbumFromMediaItems_contextID_dryRun(
      const platform::medialibrary::MediaItemCollectionRef& collection, const std::string& contextID, bool dryRun);
  platform::assistanthost::HostObject _playMediaItems_contextID_dryRun(const platform::medialibrary::MediaQueryRef& query,
                                                                      const std::string& contextID, bool dryRun);

 private:
  // Sends a queue of library items where it can play (audiobooks to their own app), or answers the dry run.
  platform::assistanthost::HostObject _sendLocalQueue(QDAssistantQueryPlaybackQueue& queue, bool localAllowed,
                                                      bool audiobook, bool dryRun);
};

// The library's identifier set of the containing album or playlist, from the media
// items' own identifier (none for other schemes: an empty set).
std::shared_ptr<platform::medialibrary::IdentifierSet> QDAssistantCollectionIdentifierSetForIdentifier(
    const std::optional<QDURL>& identifier);
// What the media-remote service says of a send error.
std::string QDAssistantDescribeSendError(uint32_t sendError);
