/*
 * Declares two assistant command handlers that edit a media library: one adds a list of
 * collections to a playlist, the other adds a single collection to the library. Request fields
 * arrive through setValue_forField and are kept in public members, and work starts in
 * performWithCompletion. The entry points receive the host's ReplyCompletion, while the worker
 * methods pass around a QDAssistantReplyObjectHandler, which is given one reply object.
 */
#pragma once

// Library edits from the watch: songs into one of the user's playlists (cloud copy or
// local), and one store item into the user's library (here or through the phone).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/mediaremote/mediaremote.h"
#include "platform/runtime/error.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

inline constexpr uint32_t QDAssistantCommandAddTrackToLibrary = 128;
inline constexpr int64_t QDAssistantCloudLibraryUpdateReasonPlaylistEdit = 6;

using QDAssistantReplyObjectHandler = std::function<void(const platform::assistanthost::HostObject& reply)>;

class QDAssistantAddMediaItemsToPlaylist : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantAddMediaItemsToPlaylist"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Empty until a target is assigned, which keeps a missing playlist distinct from one that is
  // present but has no properties.
  std::optional<platform::assistanthost::HostObject> targetPlaylist;
  std::vector<platform::assistanthost::HostObject> itemsToAdd;  // assistant collections
  // Starts as an empty string, so an unset location and an explicitly empty one look the same
  // here, unlike targetPlaylist.
  std::string insertLocation;

  void _prepare();
  void _appendToPlaylistWithCompletion(QDAssistantReplyObjectHandler completion);
  bool _isSagaAuthenticated();
  void _addItemsToLocalLibrary(const platform::medialibrary::MediaPlaylistRef& playlist,
                               QDAssistantReplyObjectHandler completion);
  void _addItemsToCloudLibrary(const platform::medialibrary::MediaPlaylistRef& playlist,
                               QDAssistantReplyObjectHandler completion);
  void _appendItemToCloudPlaylist_completion(const platform::medialibrary::MediaPlaylistRef& playlist,
                                             QDAssistantReplyObjectHandler completion);
  void _appendItemsToCloudPlaylist_completion(const platform::medialibrary::MediaPlaylistRef& playlist,
                                              QDAssistantReplyObjectHandler completion);
  void _prependItemsToCloudPlaylist_completion(const platform::medialibrary::MediaPlaylistRef& playlist,
                                               QDAssistantReplyObjectHandler completion);
  // Static, like its error counterpart, so it depends on no handler state and a callback can use
  // it without capturing the handler. The optional text lets a caller pass nothing at all, which
  // differs from an empty string.
  static void _notifyAssistantWithString_completion(const std::optional<std::string>& text,
                                                    const QDAssistantReplyObjectHandler& completion);
  static void _notifyAssistantWithError_completion(const platform::ErrorRef& error,
                                                   const QDAssistantReplyObjectHandler& completion);

 private:
  // Takes the playlist end as the head flag, while the append and prepend methods above carry that
  // choice in their names.
  void rewriteCloudPlaylist(const platform::medialibrary::MediaPlaylistRef& playlist, bool head,
                            QDAssistantReplyObjectHandler completion);
};

class QDAssistantAddMediaItemsToLibrary : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantAddMediaItemsToLibrary"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Optional where the playlist command has a vector: at most one collection, with absence
  // detectable.
  std::optional<platform::assistanthost::HostObject> itemsToAdd;  // one assistant collection

  bool _addMediaItemsToLibrarySupported();
  int64_t _extractAtomID();
  void _performAddMediaItemsWithCompletion(QDAssistantReplyObjectHandler completion);
  void _requestCompanionToAddMediaItemsForOrigin_withCompletion(const platform::mediaremote::OriginRef& origin,
                                                                QDAssistantReplyObjectHandler completion);
};
