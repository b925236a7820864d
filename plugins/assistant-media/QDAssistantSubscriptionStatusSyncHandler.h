/*
 * Declares a sync handler whose whole state lives for one sync: beginSync fills the target anchor
 * and, if the fetch succeeds, the status; getChange reads both; syncDidEnd clears them. The calls
 * must come in that order, because getChange does not fetch the status itself.
 */
#pragma once

// Keeps the assistant's copy of the music-subscription state current: one object, sent
// again whenever the state's anchor changes; the active account's DSID is the validity.

#include <optional>
#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

class QDAssistantSubscriptionStatusSyncHandler : public QDAssistantHandlerWith<platform::assistanthost::SyncHandler> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantSubscriptionStatusSyncHandler"; }
  void beginSyncWithAnchor_validity_forKey_beginInfo(const std::string& anchor, const std::string& validity,
                                                     const std::string& key,
                                                     platform::assistanthost::SyncBeginInfo& beginInfo) override;
  void getChangeAfterAnchor_changeInfo(const std::string& anchor,
                                       platform::assistanthost::SyncChangeInfo& changeInfo) override;
  void syncDidEnd() override;

  // Blocks until the store answers. True means _subscriptionStatus now holds the fetched status.
  bool _loadSubscriptionStatus();
  // Empty before a sync begins and again after it ends.
  const std::optional<std::string>& postAnchor() const { return _postAnchor; }

 private:
  std::optional<platform::store::SubscriptionStatus> _subscriptionStatus;
  // The anchor this sync leads to, fixed at the beginning so that all change requests of the sync
  // compare against the same value.
  std::optional<std::string> _postAnchor;
};

// "BrasqEligibility_<active>_<expiration>:PL_<private listening>"
std::string QDAssistantSubscriptionAnchor(const QDAssistantFacilities& facilities,
                                          const platform::store::SubscriptionStatus& status);
