/*
 * Hands out small media objects and counts each request in process-wide atomics. Nothing here
 * resets the counters, so a test should compare values taken before and after. The last content
 * item identifier is a string and cannot be atomic, so its writer and its reader share a mutex.
 */
#include "platform/mediaplayer/facilities.h"

#include <atomic>
#include <mutex>

namespace platform::mediaplayer {
namespace {

std::atomic<uint64_t> tokens{0}, contexts{0}, identityStoreUses{0}, contentItems{0}, audioControllerLookups{0};

// Allocated once and never destroyed, like the string below, so both stay usable while other
// statics are torn down at exit.
std::mutex& contentItemMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::string& lastContentItemIdentifier() {
  static std::string* identifier = new std::string;
  return *identifier;
}

}  // namespace

std::shared_ptr<ReportingHierarchyToken> ReportingHierarchyToken::tokenWithParent(
    std::shared_ptr<ReportingHierarchyToken> parent) {
  ++tokens;
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<ReportingHierarchyToken>(new ReportingHierarchyToken(std::move(parent)));
}
uint64_t ReportingHierarchyToken::createdCount() { return tokens; }

std::shared_ptr<PlaybackContext> PlaybackContext::create() {
  ++contexts;
  return std::shared_ptr<PlaybackContext>(new PlaybackContext());
}
uint64_t PlaybackContext::createdCount() { return contexts; }

UserIdentityStore& UserIdentityStore::defaultIdentityStore() {
  // Counts accesses, not constructions: three calls add three yet return the same store.
  ++identityStoreUses;
  static UserIdentityStore* store = new UserIdentityStore();
  return *store;
}
uint64_t UserIdentityStore::accessCount() { return identityStoreUses; }

std::shared_ptr<ContentItem> ContentItem::createWithIdentifier(std::string identifier) {
  ++contentItems;
  {
    std::lock_guard lock(contentItemMutex());
    // Must copy, because identifier is moved into the item below.
    lastContentItemIdentifier() = identifier;
  }
  return std::shared_ptr<ContentItem>(new ContentItem(std::move(identifier)));
}
std::string ContentItem::lastCreatedIdentifier() {
  std::lock_guard lock(contentItemMutex());
  return lastContentItemIdentifier();
}
uint64_t ContentItem::createdCount() { return contentItems; }

bool systemAudioControllerClassAvailable() {
  ++audioControllerLookups;
  return true;
}
uint64_t systemAudioControllerClassLookups() { return audioControllerLookups; }

}  // namespace platform::mediaplayer
