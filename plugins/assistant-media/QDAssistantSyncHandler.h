#pragma once

// Feeds the assistant's index of the watch's media library: one library change per
// change request, in revision order, with a full resync when the host's copy is stale.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/medialibrary/medialibrary.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

inline constexpr const char* QDAssistantForceResetSyncProperty = "ForceNimboResetSync";

class QDAssistantSyncHandler : public QDAssistantHandlerWith<platform::assistanthost::SyncHandler> {
 public:
  explicit QDAssistantSyncHandler(QDAssistantFacilities facilities);
  ~QDAssistantSyncHandler() override;

  std::string className() const override { return "QDAssistantSyncHandler"; }
  void beginSyncWithAnchor_validity_forKey_beginInfo(const std::string& anchor, const std::string& validity,
                                                     const std::string& key,
                                                     platform::assistanthost::SyncBeginInfo& beginInfo) override;
  void getChangeAfterAnchor_changeInfo(const std::string& anchor,
                                       platform::assistanthost::SyncChangeInfo& changeInfo) override;
  void syncDidEnd() override;

  // At most 5 enumerations at once, over all handlers.
  static platform::OperationQueueRef _widthLimitedOperationQueue();

  // The state one enumeration shares with the change requests; the semaphores make the
  // two sides take strict turns, so the change fields are touched by one side at a time.
  struct Session {
    platform::DispatchSemaphoreRef changeEnumerationSemaphore = platform::DispatchSemaphore::create(0);
    platform::DispatchSemaphoreRef resultProcessingSemaphore = platform::DispatchSemaphore::create(0);
    std::optional<platform::medialibrary::EntityChange> nextChange;
    bool deleteNextChange = false;
    bool finished = false;
    // Set when the sync ends or a new one begins: the enumeration stops at its next turn.
    std::atomic<bool> abandoned{false};
  };

 private:
  void abandonSession();

  platform::medialibrary::MediaLibraryRef _library;
  std::shared_ptr<std::atomic<bool>> _resetSync = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> _session;
};

// Whether a present entity is of a kind the assistant indexes.
bool QDAssistantSyncEntityPassesMediaTypeTest(const platform::medialibrary::MediaEntityRef& entity);
