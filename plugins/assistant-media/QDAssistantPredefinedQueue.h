#pragma once

// Playback without named content: all songs, all audiobooks or a recent radio station
// (resuming the radio when it already plays), and quick play.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/radioservice/radioservice.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"

namespace QDAssistantMediaItemType {
inline constexpr int64_t kAudiobooks = 3;
inline constexpr int64_t kRadio = 14;
inline constexpr int64_t kSongs = 15;
}  // namespace QDAssistantMediaItemType

inline constexpr const char* QDAssistantQuickPlayCompletedClass = "QuickPlayCompleted";

class QDAssistantLoadPredefinedQueue : public QDAssistantQueueCommand {
 public:
  using QDAssistantQueueCommand::QDAssistantQueueCommand;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantLoadPredefinedQueue"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;
  void performWithCompletion_serviceHelper(platform::assistanthost::ReplyCompletion completion,
                                           std::shared_ptr<platform::assistanthost::ServiceHelper> helper) override;

  int64_t mediaItemType = 0;

  // Runs at most 2 operations at once; made on first use.
  static platform::OperationQueueRef sharedOperationQueue();

  void _prepare();
  std::optional<platform::assistanthost::HostObject> _validate();
  platform::assistanthost::HostObject _performWithNowPlayingItem(const platform::Value::Dictionary& nowPlayingInfo);
  std::vector<platform::radioservice::RadioStation> _radioStations();
  // No path of the command calls these two.
  // Whether the store's URL bag of bag type 0 has a value under "radio".
  bool _radioIsAvailable();
  // The string ID of the store's prominent radio station: the bag's prominent-station URL
  // asked with a signed request on the shared operation queue; nullopt when the bag, the
  // URL or the answer lacks it. Each wait ends after kStoreAnswerTimeout seconds.
  std::optional<std::string> _prominentRadioStationStringID();
  static constexpr double kStoreAnswerTimeout = 60;

 private:
  platform::assistanthost::HostObject performSongsOrAudiobooks();
  platform::assistanthost::HostObject performRadio(const platform::Value::Dictionary& nowPlayingInfo);
};

class QDAssistantLoadQuickPlay : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantLoadQuickPlay"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;
};

// The host's text for a media item type, for log lines.
std::string QDAssistantMediaItemTypeText(int64_t mediaItemType);
