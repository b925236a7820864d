#pragma once

// The two-way adapter between the media library's entities and the assistant's media
// objects. The operations this plug-in adds to the library's types are free
// functions here, taking the entity as their first argument.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/medialibrary/medialibrary.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"

// Identifier types of the conversions to the assistant's form.
inline constexpr int64_t QDAssistantIdentifierTypeLocal = 1;
inline constexpr int64_t QDAssistantIdentifierTypeUniversal = 2;

// Assistant collection types.
namespace QDAssistantCollectionType {
inline constexpr int64_t kAlbum = 0;
inline constexpr int64_t kArtist = 1;
inline constexpr int64_t kGenre = 2;
inline constexpr int64_t kTitle = 3;
inline constexpr int64_t kAudiobook = 4;
inline constexpr int64_t kPodcast = 5;
inline constexpr int64_t kMusicShow = 6;
}  // namespace QDAssistantCollectionType

// Assistant search properties.
namespace QDAssistantSearchProperty {
inline constexpr const char* kAlbum = "Album";
inline constexpr const char* kArtist = "Artist";
inline constexpr const char* kGenre = "Genre";
inline constexpr const char* kComposer = "Composer";
inline constexpr const char* kTitle = "Title";
}  // namespace QDAssistantSearchProperty

using QDHostObject = platform::assistanthost::HostObject;

// --- additions to the library's entities ---
std::string identifierURLScheme(const platform::medialibrary::MediaEntityRef& entity);
std::optional<QDHostObject> TOLPMediaEntityRepresentationUsingIdentifierType(
    const platform::medialibrary::MediaEntityRef& entity, int64_t identifierType);
std::optional<QDHostObject> TOLPMediaItemRepresentationUsingIdentifierType(
    const platform::medialibrary::MediaItemRef& item, int64_t identifierType);
std::optional<std::string> TOLPSearchPropertyForProperty(const std::string& libraryProperty);
std::optional<std::string> propertyForTOLPSearchProperty(const std::string& searchProperty);

int64_t groupingType(const platform::medialibrary::MediaItemCollectionRef& collection);
int64_t _assistantCollectionType(const platform::medialibrary::MediaItemCollectionRef& collection);
std::optional<QDHostObject> TOLPCollectionRepresentationUsingIdentifierType(
    const platform::medialibrary::MediaItemCollectionRef& collection, int64_t identifierType);
std::optional<QDHostObject> TOLPCollectionRepresentationWithItemsUsingIdentifierType(
    const platform::medialibrary::MediaItemCollectionRef& collection, int64_t identifierType);

// The play count as the assistant gets it: two leading digits from 100 on.
int64_t QDAssistantCoarsenedPlayCount(int64_t playCount);

// --- additions to the assistant's media item and collection ---
platform::medialibrary::MediaItemRef QDMediaItemRepresentation(const QDAssistantFacilities& facilities,
                                                               const QDHostObject& mediaItem);
platform::medialibrary::MediaQueryRef QDMediaItemQueryOnlyPlayableItems(const QDAssistantFacilities& facilities,
                                                                        const QDHostObject& collection,
                                                                        bool onlyPlayableItems);
platform::medialibrary::MediaItemCollectionRef QDMediaItemCollectionRepresentation(
    const QDAssistantFacilities& facilities, const QDHostObject& collection);
int64_t QDMediaGroupingForScheme(const QDHostObject& collection);
int64_t QDMediaGroupingForSchemeText(const std::string& scheme);
platform::medialibrary::MediaQueryRef albumQueryForArtist(const QDHostObject& collection);
platform::medialibrary::MediaQueryRef albumQueryByGroupingForScheme(const QDAssistantFacilities& facilities,
                                                                    const QDHostObject& collection);
