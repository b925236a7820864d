#pragma once

// The host's media objects that the library adapter, the search and the sync handlers
// build, beyond those the host layer names already, and the reads of the assistant's
// media items and collections.

#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/runtime/date.h"
#include "plugins/assistant-media/QDAssistantURL.h"

namespace QDAssistantMediaClass {
inline constexpr const char* kSong = "Song";
inline constexpr const char* kPodcast = "Podcast";
inline constexpr const char* kAudiobook = "Audiobook";
inline constexpr const char* kRadioStation = "RadioStation";
inline constexpr const char* kEpisode = "Episode";
inline constexpr const char* kMusicMovie = "MusicMovie";
inline constexpr const char* kPlaylist = "Playlist";
inline constexpr const char* kMixoraMix = "MixoraMix";
inline constexpr const char* kAlbumCollection = "AlbumCollection";
inline constexpr const char* kArtistCollection = "ArtistCollection";
inline constexpr const char* kGenreCollection = "GenreCollection";
inline constexpr const char* kTitleCollection = "TitleCollection";
inline constexpr const char* kAudiobookCollection = "AudiobookCollection";
inline constexpr const char* kMusicShowCollection = "MusicShowCollection";
inline constexpr const char* kPlaybackInfo = "PlaybackInfo";
inline constexpr const char* kReleaseInfo = "ReleaseInfo";
}  // namespace QDAssistantMediaClass

namespace QDAssistantMediaProperty {
inline constexpr const char* kIdentifier = "identifier";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kSortTitle = "sortTitle";
inline constexpr const char* kArtist = "artist";
inline constexpr const char* kSortArtist = "sortArtist";
inline constexpr const char* kAlbum = "album";
inline constexpr const char* kSortAlbum = "sortAlbum";
inline constexpr const char* kAlbumArtist = "albumArtist";
inline constexpr const char* kGenre = "genre";
inline constexpr const char* kPlaybackInfo = "playbackInfo";
inline constexpr const char* kLastPlayedDate = "lastPlayedDate";
inline constexpr const char* kPlaybackPosition = "playbackPositionMilliseconds";
inline constexpr const char* kRememberPlaybackPosition = "shouldRememberPlaybackPosition";
inline constexpr const char* kPlayCount = "playCount";
inline constexpr const char* kDateAdded = "dateAdded";
inline constexpr const char* kDatePurchased = "datePurchased";
inline constexpr const char* kReleaseInfo = "releaseInfo";
inline constexpr const char* kReleaseDate = "releaseDate";
inline constexpr const char* kReleaseYear = "releaseYear";
inline constexpr const char* kStoreId = "storeId";
inline constexpr const char* kEpisodeNumber = "episodeNumber";
inline constexpr const char* kSeasonNumber = "seasonNumber";
inline constexpr const char* kEpisodeCount = "episodeCount";
inline constexpr const char* kShowName = "showName";
inline constexpr const char* kEditable = "editable";
inline constexpr const char* kItems = "items";
}  // namespace QDAssistantMediaProperty

// A media object of the host's media group.
platform::assistanthost::HostObject QDAssistantMakeMediaObject(const char* className);
// A calendar value: the date and the name of the device's default time zone.
platform::assistanthost::HostObject QDAssistantMediaCalendar(const platform::Date& date);
std::string QDAssistantDefaultTimeZoneName();

// The identifier URL of an assistant object (nullopt when absent or not a URL).
std::optional<QDURL> QDAssistantIdentifierOf(const platform::assistanthost::HostObject& object);
void QDAssistantSetIdentifier(platform::assistanthost::HostObject& object, const QDURL& url);
// The items of an assistant collection, in order (entries that are no host object are
// left out).
std::vector<platform::assistanthost::HostObject> QDAssistantItemsOf(
    const platform::assistanthost::HostObject& collection);
std::string QDAssistantTextProperty(const platform::assistanthost::HostObject& object, const char* name);
