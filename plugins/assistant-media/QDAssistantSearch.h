/*
 * Declares the search command, filled field by field from the host's values and then run once
 * through performWithCompletion. That call prepares the library settings, gathers entities from
 * the constraints and builds the reply. The underscore methods are its steps: some return library
 * entities and others look for a radio station, sharing the radio service kept in the command.
 */
#pragma once

// The assistant's search on the watch: the media library for songs, playlists, mixes
// and audiobooks, and the radio service for stations.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/radioservice/radioservice.h"
#include "platform/runtime/value.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

// An ordering has an effect only when its property is the creation date; others are skipped.
struct QDAssistantSearchOrdering {
  int64_t searchProperty = 0;
  std::string direction;
};

struct QDAssistantSearchConstraint {
  // When unset, library searches leave out the text match, while the station search uses an empty
  // text.
  std::optional<std::string> query;
  std::set<std::string> searchProperties;  // QDAssistantSearchProperty values
  std::vector<QDAssistantSearchOrdering> orderings;
};

// A constraint as the host gives it: {"query": text, "searchProperties": [text],
// "orderings": [{"searchProperty": number, "direction": text}]}, each key optional.
bool QDAssistantReadField(const platform::Value& value, std::vector<QDAssistantSearchConstraint>& out);

class QDAssistantSearch : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSearch"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Caps the library results over all constraints together. Stations are added beyond it, and 0
  // admits no library results.
  uint64_t resultLimit = 0;
  std::vector<std::string> searchTypes;
  std::vector<QDAssistantSearchConstraint> constraints;

  void _prepare();
  platform::assistanthost::HostObject _perform();

  using Entities = std::vector<platform::medialibrary::MediaEntityRef>;
  Entities _songCollectionsWithGroupingType_searchString_mediaTypes(int64_t grouping,
                                                                     const std::optional<std::string>& text,
                                                                     uint64_t mediaTypes);
  Entities _itemsByTitle_mediaTypes(const std::optional<std::string>& text, uint64_t mediaTypes);
  Entities _playlistsByName_isMixoraMix(const std::optional<std::string>& text, bool isMixoraMix);
  Entities _audiobooksByName(const std::optional<std::string>& text);
  Entities _playlistsByDateCreatedOrder(const std::string& direction);

  std::optional<platform::radioservice::RadioStation> _stationWithName(const std::string& text);
  std::optional<platform::Value::Dictionary> _stationDictionariesWithParent(uint64_t nodeID);
  // Calls itself for child nodes; parent 0 stands for the root of the genre tree.
  std::optional<platform::Value::Dictionary> _stationDictionaryForGenreName_parent(const std::string& text,
                                                                                  uint64_t parent);
  std::optional<platform::Value::Dictionary> _stationDictionaryForGenreName(const std::string& text);

 private:
  std::optional<platform::radioservice::RadioStation> stationForConstraint(const std::string& text);
  bool includes(const char* type) const;
  // Null until _perform has found the radio available, and the station methods depend on it.
  platform::radioservice::RadioServiceRef radio_;
};
