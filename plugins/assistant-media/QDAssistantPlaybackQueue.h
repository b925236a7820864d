/*
 * Models what is to be played as a small class family whose members are filled in first and read
 * once a record is wanted. The base holds the context ID, the two playback flags and the
 * assistant's metadata, and offers protected helpers that write them; each subclass adds its own
 * content and overrides createRemotePlaybackQueue. That method is const and builds a new record on
 * each call, so a setter called afterwards does not reach a record already made. Senders can work
 * through the base interface without knowing the concrete kind.
 */
#pragma once

// Playback-queue descriptions: what a command decided to play, turned at sending time
// into the media-remote service's system-app playback queue record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/medialibrary/identifier_set.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantURL.h"
#include "plugins/assistant-media/resolution.h"

// Queue types of the system-app playback queue.
namespace QDAssistantQueueType {
// These numbers are passed to the record's constructor and tell the receiver which fields to
// expect, so each must stay paired with the class that uses it. They are not consecutive: 5 has no
// name here.
inline constexpr int32_t kLocalQuery = 1;
inline constexpr int32_t kRadioStation = 2;
inline constexpr int32_t kStoreTracklist = 3;
inline constexpr int32_t kQuickPlay = 4;
inline constexpr int32_t kMixora = 6;
}  // namespace QDAssistantQueueType

// 0 no shuffle, 1 shuffle; and the media-remote shuffle mode each becomes (1 off, 3 songs).
int32_t QDAssistantShuffleModeFromShuffleType(int64_t shuffleType);

// A new subclass should override className, so that description names it, and
// createRemotePlaybackQueue, since the inherited one returns null. It should also call
// setAssistantFields on its record, because nothing in the base does that for it.
class QDAssistantPlaybackQueue : public QDAssistantPlaybackQueueDescription {
 public:
  // Leaves the context ID unset, which is different from an empty one. The quick play queue is
  // built this way.
  QDAssistantPlaybackQueue() = default;
  explicit QDAssistantPlaybackQueue(std::string contextID) : contextID_(std::move(contextID)) {}

  virtual std::string className() const { return "QDAssistantPlaybackQueue"; }
  // The base makes no record.
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override { return nullptr; }
  // The answer is yes unless a subclass narrows it; the radio queue does so by asking whether the
  // device can stream.
  virtual bool supportedOnCurrentPlatform(const QDAssistantFacilities&) const { return true; }

  std::optional<std::string> contextID() const override { return contextID_; }
  // Both flags are only stored here. Whether they reach the record depends on the subclass: quick
  // play, for instance, writes the start flag but not the override flag.
  bool shouldOverrideManuallyCuratedQueue() const { return shouldOverrideManuallyCuratedQueue_; }
  void setShouldOverrideManuallyCuratedQueue(bool v) { shouldOverrideManuallyCuratedQueue_ = v; }
  bool shouldImmediatelyStartPlayback() const { return shouldImmediatelyStartPlayback_; }
  void setShouldImmediatelyStartPlayback(bool v) { shouldImmediatelyStartPlayback_ = v; }
  const std::optional<std::string>& nimboRecommendationID() const { return nimboRecommendationID_; }
  void setNimboRecommendationID(std::optional<std::string> v) { nimboRecommendationID_ = std::move(v); }
  const std::optional<std::string>& nimboAssetInfo() const { return nimboAssetInfo_; }
  void setNimboAssetInfo(std::optional<std::string> v) { nimboAssetInfo_ = std::move(v); }
  // No value means that the command brought no metrics; an empty dictionary means that it brought
  // an empty one.
  const std::optional<platform::Value::Dictionary>& nimboRMXMetricsInfo() const { return nimboRMXMetricsInfo_; }
  void setNimboRMXMetricsInfo(std::optional<platform::Value::Dictionary> v) { nimboRMXMetricsInfo_ = std::move(v); }

  // Not virtual: subclasses change the output through className alone.
  std::string description() const;

 protected:
  // The three assistant fields, in this order.
  void setAssistantFields(platform::mediaremote::SystemAppPlaybackQueue& record) const;
  // Writes the boolean it is given and does not look at the members, so callers pass the getter's
  // value or a fixed true.
  void setFlag(platform::mediaremote::SystemAppPlaybackQueue& record, const char* key, bool value) const;

 private:
  std::optional<std::string> contextID_;
  // Both flags start out false, so a caller that wants the current queue replaced or playback
  // started has to say so before the record is made.
  bool shouldOverrideManuallyCuratedQueue_ = false;
  bool shouldImmediatelyStartPlayback_ = false;
  std::optional<std::string> nimboRecommendationID_;
  std::optional<std::string> nimboAssetInfo_;
  std::optional<platform::Value::Dictionary> nimboRMXMetricsInfo_;
};

// Plays the result of a media library query. The query travels in encoded form and may be null;
// the first item and the shuffle type are optional extras, set after construction and before the
// record is created.
class QDAssistantQueryPlaybackQueue : public QDAssistantPlaybackQueue {
 public:
  QDAssistantQueryPlaybackQueue(std::string contextID, platform::medialibrary::MediaQueryRef query)
      : QDAssistantPlaybackQueue(std::move(contextID)), query_(std::move(query)) {}
  static std::shared_ptr<QDAssistantQueryPlaybackQueue> queryQueueWithContextID_query(
      std::string contextID, platform::medialibrary::MediaQueryRef query);

  std::string className() const override { return "QDAssistantQueryPlaybackQueue"; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override;

  const platform::medialibrary::MediaQueryRef& query() const { return query_; }
  const platform::medialibrary::MediaItemRef& firstItem() const { return firstItem_; }
  // A null item is allowed and means that no starting item is named in the record.
  void setFirstItem(platform::medialibrary::MediaItemRef item) { firstItem_ = std::move(item); }
  int64_t shuffleType() const { return shuffleType_; }
  void setShuffleType(int64_t v) { shuffleType_ = v; }

 private:
  platform::medialibrary::MediaQueryRef query_;
  platform::medialibrary::MediaItemRef firstItem_;
  // Holds the command's shuffle type, not the media-remote mode. The translation happens when the
  // record is made, so 1 stored here is written as 3.
  int64_t shuffleType_ = 0;
};

// Plays one radio station, identified by a text ID. It is the one queue here that limits where it
// is supported and that reports itself as a radio queue.
class QDAssistantRadioPlaybackQueue : public QDAssistantPlaybackQueue {
 public:
  QDAssistantRadioPlaybackQueue(std::string contextID, std::string stationStringID)
      : QDAssistantPlaybackQueue(std::move(contextID)), stationStringID_(std::move(stationStringID)) {}
  static std::shared_ptr<QDAssistantRadioPlaybackQueue> radioQueueWithContextID_stationStringID(
      std::string contextID, std::string stationStringID);

  std::string className() const override { return "QDAssistantRadioPlaybackQueue"; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override;
  bool supportedOnCurrentPlatform(const QDAssistantFacilities& facilities) const override;
  // Lets code that holds only the base description tell radio from other content without a cast.
  bool isRadioStationQueue() const override { return true; }
  const std::string& stationStringID() const { return stationStringID_; }

 private:
  std::string stationStringID_;
};

// Plays a list of store items in the order given, optionally tied to the collection they come
// from. Like the library queue it has a shuffle type, but its record honours the start flag as
// set.
class QDAssistantStoreTracklistPlaybackQueue : public QDAssistantPlaybackQueue {
 public:
  QDAssistantStoreTracklistPlaybackQueue(std::string contextID, platform::Value::Array storeItemIDs,
                                         std::shared_ptr<const platform::medialibrary::IdentifierSet> identifierSet)
      : QDAssistantPlaybackQueue(std::move(contextID)),
        storeItemIDs_(std::move(storeItemIDs)),
        collectionIdentifierSet_(std::move(identifierSet)) {}
  static std::shared_ptr<QDAssistantStoreTracklistPlaybackQueue>
  storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
      std::string contextID, platform::Value::Array storeItemIDs,
      std::shared_ptr<const platform::medialibrary::IdentifierSet> identifierSet);

  std::string className() const override { return "QDAssistantStoreTracklistPlaybackQueue"; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override;
  // Store IDs as numbers, or one text ID.
  const platform::Value::Array& storeItemIDs() const { return storeItemIDs_; }
  // May be null, in which case the record says nothing about a collection.
  const std::shared_ptr<const platform::medialibrary::IdentifierSet>& collectionIdentifierSet() const {
    return collectionIdentifierSet_;
  }
  int64_t shuffleType() const { return shuffleType_; }
  void setShuffleType(int64_t v) { shuffleType_ = v; }

 private:
  platform::Value::Array storeItemIDs_;
  // Shared and const, so the queue keeps the set alive without being able to change it.
  std::shared_ptr<const platform::medialibrary::IdentifierSet> collectionIdentifierSet_;
  // Zero, the starting value, is written as shuffle mode 1.
  int64_t shuffleType_ = 0;
};

// Has no content of its own and no constructor taking a context ID, so contextID gives no value.
// Flags and assistant fields can still be set through the base.
class QDAssistantQuickPlayPlaybackQueue : public QDAssistantPlaybackQueue {
 public:
  std::string className() const override { return "QDAssistantQuickPlayPlaybackQueue"; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override;
};

// Starts from a single seed track given by URL. The record takes the URL's absolute text and the
// start flag, but not the override flag.
class QDAssistantMixoraPlaybackQueue : public QDAssistantPlaybackQueue {
 public:
  QDAssistantMixoraPlaybackQueue(std::string contextID, QDURL seedTrack)
      : QDAssistantPlaybackQueue(std::move(contextID)), seedTrack_(std::move(seedTrack)) {}
  static std::shared_ptr<QDAssistantMixoraPlaybackQueue> mixoraQueueWithContextID_seedTrack(std::string contextID,
                                                                                          QDURL seedTrack);

  std::string className() const override { return "QDAssistantMixoraPlaybackQueue"; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override;
  const QDURL& seedTrack() const { return seedTrack_; }

 private:
  // Set at construction and without a setter, so one queue object stands for one seed.
  QDURL seedTrack_;
};

// The whole-home metrics the assistant attaches to a command: the dictionary under
// "RMXMetrics" of the command's metrics context (JSON text), or none.
std::optional<platform::Value::Dictionary> QD_RMXMetricsInfo(const std::optional<std::string>& metricsContext);
