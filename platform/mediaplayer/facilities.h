#pragma once

// The small media facilities an app touches once at launch so that their first real use
// is cheap: the play-activity reporting token, the playback context, the user identity
// store, the media-remote content item and the system audio controller class. Each counts
// its uses, so that a test can tell what was touched.

#include <cstdint>
#include <memory>
#include <string>

namespace platform::mediaplayer {

// A node of the play-activity reporting hierarchy; a token without parent is a root.
class ReportingHierarchyToken {
 public:
  static std::shared_ptr<ReportingHierarchyToken> tokenWithParent(std::shared_ptr<ReportingHierarchyToken> parent);
  const std::shared_ptr<ReportingHierarchyToken>& parent() const { return parent_; }
  static uint64_t createdCount();

 private:
  explicit ReportingHierarchyToken(std::shared_ptr<ReportingHierarchyToken> parent) : parent_(std::move(parent)) {}
  std::shared_ptr<ReportingHierarchyToken> parent_;
};

// What a player is asked to play, before anything is chosen.
class PlaybackContext {
 public:
  static std::shared_ptr<PlaybackContext> create();
  static uint64_t createdCount();

 private:
  PlaybackContext() = default;
};

// The store of the device's user identities; the default one lives for the process.
class UserIdentityStore {
 public:
  static UserIdentityStore& defaultIdentityStore();
  static uint64_t accessCount();

 private:
  UserIdentityStore() = default;
};

// A media-remote content item: an entry of a now-playing queue, named by its identifier.
class ContentItem {
 public:
  static std::shared_ptr<ContentItem> createWithIdentifier(std::string identifier);
  const std::string& identifier() const { return identifier_; }
  // The identifier of the item made last ("" before the first).
  static std::string lastCreatedIdentifier();
  static uint64_t createdCount();

 private:
  explicit ContentItem(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

// Whether the platform's system audio controller class is present; it is looked up
// weakly, as an optional part of the media framework.
bool systemAudioControllerClassAvailable();
uint64_t systemAudioControllerClassLookups();

}  // namespace platform::mediaplayer
