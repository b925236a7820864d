/*
 * Turns each kind of playback queue into a fresh media-remote record and pulls the home metrics
 * out of a command's JSON text. Every createRemotePlaybackQueue here follows one pattern: make a
 * record with the queue's type number, write the fields special to that type, then the flags, then
 * the shared assistant fields. The records are built from the queue's current members, so setters
 * must run before the record is created. QD_RMXMetricsInfo stands apart: it yields a dictionary in
 * the form that setNimboRMXMetricsInfo accepts, and setAssistantFields later writes such a
 * dictionary into the record.
 */
#include "plugins/assistant-media/QDAssistantPlaybackQueue.h"

#include <nlohmann/json.hpp>

#include "platform/runtime/format.h"
#include "plugins/assistant-media/availability.h"

namespace mr = platform::mediaremote;
namespace field = platform::mediaremote::QueueField;
using platform::Value;

namespace {

constexpr int32_t kRepeatModeNone = 1;
constexpr int32_t kStationIdentifierTypeString = 2;
// Deeper metrics than this are not the assistant's and are not taken apart.
constexpr int kMaxMetricsDepth = 64;

// Missing text is written as a null value instead of being skipped, so the key is set on the
// record either way. Empty text counts as present and goes in as an empty string.
void setText(mr::SystemAppPlaybackQueue& record, const char* key, const std::optional<std::string>& text) {
  record.setField(key, text ? Value(*text) : Value());
}

// Converts a JSON tree by calling itself for each element, one level deeper every time. No result
// means the tree could not be converted, which differs from a JSON null: that one succeeds and
// gives a null Value. A single failing element makes the whole tree fail, so callers never receive
// a partly filled container.
std::optional<Value> valueFromJSON(const nlohmann::json& j, int depth) {
  if (depth > kMaxMetricsDepth) return std::nullopt;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    // The parser gives this type to whole numbers without a minus sign, so an ordinary 5 lands
    // here and leaves as a signed 5. Only numbers above 9223372036854775807 keep the unsigned
    // form; casting those would turn them negative.
    case nlohmann::json::value_t::number_unsigned: {
      // Whole numbers read as signed wherever they fit, as the host's JSON reading does.
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array array;
      for (const auto& e : j) {
        auto v = valueFromJSON(e, depth + 1);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return Value(std::move(array));
    }
    case nlohmann::json::value_t::object: {
      Value::Dictionary dictionary;
      for (const auto& [key, e] : j.items()) {
        auto v = valueFromJSON(e, depth + 1);
        if (!v) return std::nullopt;
        dictionary[Value(key)] = std::move(*v);
      }
      return Value(std::move(dictionary));
    }
    // Binary and discarded values have no counterpart in Value and fail the conversion.
    default: return std::nullopt;
  }
}

}  // namespace

// Only 1 turns shuffling on: 1 becomes 3, while 0, 2 or a negative number all become 1.
int32_t QDAssistantShuffleModeFromShuffleType(int64_t shuffleType) { return shuffleType == 1 ? 3 : 1; }

// className is virtual, so the text names the concrete queue class even though this method is
// written once in the base. A queue without a context ID prints (null).
std::string QDAssistantPlaybackQueue::description() const {
  return platform::format("<%@ %p contextID = %@>", className(), this, contextID_.value_or("(null)"));
}

void QDAssistantPlaybackQueue::setAssistantFields(mr::SystemAppPlaybackQueue& record) const {
  setText(record, field::kRecommendationIdentifier, nimboRecommendationID_);
  setText(record, field::kAssetInfo, nimboAssetInfo_);
  // As with the two texts, missing metrics are written as null, so all three keys are set on every
  // record that passes through here.
  record.setField(field::kMetricsInfo, nimboRMXMetricsInfo_ ? Value(*nimboRMXMetricsInfo_) : Value());
}

void QDAssistantPlaybackQueue::setFlag(mr::SystemAppPlaybackQueue& record, const char* key, bool value) const {
  record.setField(key, Value(value));
}

std::shared_ptr<QDAssistantQueryPlaybackQueue> QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query(
    std::string contextID, platform::medialibrary::MediaQueryRef query) {
  return std::make_shared<QDAssistantQueryPlaybackQueue>(std::move(contextID), std::move(query));
}

mr::SystemAppPlaybackQueueRef QDAssistantQueryPlaybackQueue::createRemotePlaybackQueue() const {
  auto record = std::make_shared<mr::SystemAppPlaybackQueue>(QDAssistantQueueType::kLocalQuery);
  // A queue made without a query still yields a record, with null in place of the encoded query.
  record->setField(field::kLocalQueryData, query_ ? Value(query_->encodedData()) : Value());
  record->setField(field::kLocalQueryShuffleMode, Value(QDAssistantShuffleModeFromShuffleType(shuffleType_)));
  setFlag(*record, field::kShouldOverrideManuallyCuratedQueue, shouldOverrideManuallyCuratedQueue());
  setFlag(*record, field::kShouldImmediatelyStartPlayback, shouldImmediatelyStartPlayback());
  setAssistantFields(*record);
  // The first item is optional, and so is its universal identifier. Unless both are there, the key
  // is not set at all, unlike the query data above, which is set to null.
  if (firstItem_) {
    if (const auto universal = firstItem_->universalIdentifier()) {
      record->setField(field::kFirstItemIdentifierData, Value(universal->data()));
    }
  }
  // A library queue always starts at once, whatever the command asked.
  setFlag(*record, field::kShouldImmediatelyStartPlayback, true);
  return record;
}

std::shared_ptr<QDAssistantRadioPlaybackQueue> QDAssistantRadioPlaybackQueue::radioQueueWithContextID_stationStringID(
    std::string contextID, std::string stationStringID) {
  return std::make_shared<QDAssistantRadioPlaybackQueue>(std::move(contextID), std::move(stationStringID));
}

mr::SystemAppPlaybackQueueRef QDAssistantRadioPlaybackQueue::createRemotePlaybackQueue() const {
  auto record = std::make_shared<mr::SystemAppPlaybackQueue>(QDAssistantQueueType::kRadioStation);
  // The type tells that the station is named by text, so it has to agree with the string field
  // written next.
  record->setField(field::kStationIdentifierType, Value(kStationIdentifierTypeString));
  record->setField(field::kStationStringIdentifier, Value(stationStringID_));
  setFlag(*record, field::kShouldImmediatelyStartPlayback, shouldImmediatelyStartPlayback());
  setFlag(*record, field::kShouldOverrideManuallyCuratedQueue, shouldOverrideManuallyCuratedQueue());
  setAssistantFields(*record);
  // This later write to the same key replaces the requested value, so a station record asks for an
  // immediate start even when shouldImmediatelyStartPlayback is false.
  setFlag(*record, field::kShouldImmediatelyStartPlayback, true);
  return record;
}

bool QDAssistantRadioPlaybackQueue::supportedOnCurrentPlatform(const QDAssistantFacilities& facilities) const {
  return QDAssistantDeviceSupportsStreaming(facilities);
}

std::shared_ptr<QDAssistantStoreTracklistPlaybackQueue>
QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
    std::string contextID, Value::Array storeItemIDs,
    std::shared_ptr<const platform::medialibrary::IdentifierSet> identifierSet) {
  return std::make_shared<QDAssistantStoreTracklistPlaybackQueue>(std::move(contextID), std::move(storeItemIDs),
                                                                  std::move(identifierSet));
}

// Unlike the library and radio records, this one keeps the caller's choice about starting at once.
// Repeat is written as none for every tracklist, since the queue holds no repeat setting.
mr::SystemAppPlaybackQueueRef QDAssistantStoreTracklistPlaybackQueue::createRemotePlaybackQueue() const {
  auto record = std::make_shared<mr::SystemAppPlaybackQueue>(QDAssistantQueueType::kStoreTracklist);
  record->setField(field::kTracklistShuffleMode, Value(QDAssistantShuffleModeFromShuffleType(shuffleType_)));
  record->setField(field::kTracklistRepeatMode, Value(kRepeatModeNone));
  // Without a set the key stays untouched; with a set that fails to archive it is written as null.
  if (collectionIdentifierSet_) {
    // A set that cannot be archived gives no data.
    const auto archive = platform::KeyedArchiver::archivedDataWithRootObject(collectionIdentifierSet_);
    record->setField(field::kCollectionIdentifierSetData, archive ? Value(*archive) : Value());
  }
  record->setField(field::kTracklistStoreIDs, Value(storeItemIDs_));
  setFlag(*record, field::kShouldOverrideManuallyCuratedQueue, shouldOverrideManuallyCuratedQueue());
  setFlag(*record, field::kShouldImmediatelyStartPlayback, shouldImmediatelyStartPlayback());
  setAssistantFields(*record);
  return record;
}

// The type number carries the request: no content field is written, and the override flag is left
// out even if it was set on the queue.
mr::SystemAppPlaybackQueueRef QDAssistantQuickPlayPlaybackQueue::createRemotePlaybackQueue() const {
  auto record = std::make_shared<mr::SystemAppPlaybackQueue>(QDAssistantQueueType::kQuickPlay);
  setFlag(*record, field::kShouldImmediatelyStartPlayback, shouldImmediatelyStartPlayback());
  setAssistantFields(*record);
  return record;
}

std::shared_ptr<QDAssistantMixoraPlaybackQueue> QDAssistantMixoraPlaybackQueue::mixoraQueueWithContextID_seedTrack(
    std::string contextID, QDURL seedTrack) {
  return std::make_shared<QDAssistantMixoraPlaybackQueue>(std::move(contextID), std::move(seedTrack));
}

mr::SystemAppPlaybackQueueRef QDAssistantMixoraPlaybackQueue::createRemotePlaybackQueue() const {
  auto record = std::make_shared<mr::SystemAppPlaybackQueue>(QDAssistantQueueType::kMixora);
  // The seed track travels as its absolute URL text, not as a URL object.
  record->setField(field::kSeedTrackURL, Value(seedTrack_.absoluteString()));
  setFlag(*record, field::kShouldImmediatelyStartPlayback, shouldImmediatelyStartPlayback());
  setAssistantFields(*record);
  return record;
}

// Each step that finds something unexpected returns none: no text, broken JSON, a top level or an
// RMXMetrics entry that is not an object, or a value that cannot be converted. For example,
// {"RMXMetrics":{"a":1}} gives a dictionary with a set to the signed number 1, and an empty object
// gives an empty dictionary, not none.
std::optional<Value::Dictionary> QD_RMXMetricsInfo(const std::optional<std::string>& metricsContext) {
  if (!metricsContext) return std::nullopt;
  // The false argument turns parser exceptions off; bad text then comes back as a discarded value,
  // which the next line tests.
  const auto json = nlohmann::json::parse(*metricsContext, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("RMXMetrics");
  if (it == json.end() || !it->is_object()) return std::nullopt;
  const auto value = valueFromJSON(*it, 1);
  if (!value || !value->asDictionary()) return std::nullopt;
  return *value->asDictionary();
}
