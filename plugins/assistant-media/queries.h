#pragma once

// Questions about playback: what plays on the watch and in which state, the same per
// route, and the items around the current one in the now-playing queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"

class QDAssistantGetState : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantGetState"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

class QDAssistantGetStateResponseRemote : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantGetStateResponseRemote"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
  // Fills the state responses of one endpoint's output devices, then leaves the
  // completion group once.
  void setPlayingInfoFromEndpoint(const platform::mediaremote::EndpointRef& endpoint);

  // The working state of one query, shared with the answers that fill it.
  struct Run {
    QDAssistantDecodedRouteMap _decodedDeviceUIDs;
    platform::Value::Dictionary _workingRemoteResponse;  // changed only on the queue below
    platform::DispatchQueueRef _responseCollectionQueue;
    platform::DispatchGroupRef _completionGroup;
    std::optional<std::string> localIdentity;
  };

 private:
  std::shared_ptr<Run> run_;
};

class QDAssistantGetNowPlayingQueueDetails : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantGetNowPlayingQueueDetails"; }
  int64_t previousItemCount() const { return previous_; }
  void setPreviousItemCount(int64_t v) { previous_ = v; }
  int64_t nextItemCount() const { return next_; }
  void setNextItemCount(int64_t v) { next_ = v; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
  // The assistant media objects of the queue range, in queue order (empty on error).
  void getTOLPMediaItems_origin_completion(
      int32_t location, int32_t length, const platform::mediaremote::OriginRef& origin,
      std::function<void(const std::vector<assistanthost::HostObject>&)> completion);

 private:
  int64_t previous_ = 0;
  int64_t next_ = 0;
};

class QDAssistantGetNowPlayingQueueDetailsRemote : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  // "queueDetailsCommand": the fields of the embedded queue-details command, as a
  // dictionary of field name to value.
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantGetNowPlayingQueueDetailsRemote"; }
  const std::shared_ptr<QDAssistantGetNowPlayingQueueDetails>& queueDetailsCommand() const { return embedded_; }
  void setQueueDetailsCommand(std::shared_ptr<QDAssistantGetNowPlayingQueueDetails> c) { embedded_ = std::move(c); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  std::shared_ptr<QDAssistantGetNowPlayingQueueDetails> embedded_;
};
