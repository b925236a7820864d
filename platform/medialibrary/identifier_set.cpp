/*
 * Writes an identifier set's two optional identifiers to a keyed archive, leaving out the key of
 * an unset one.
 */
#include "platform/medialibrary/identifier_set.h"

namespace platform::medialibrary {

void IdentifierSet::encodeWithCoder(KeyedArchiver& coder) const {
  if (globalPlaylistID) coder.encodeString_forKey(*globalPlaylistID, "globalPlaylistID");
  if (subscriptionStoreItemID) coder.encodeInt64_forKey(*subscriptionStoreItemID, "subscriptionStoreItemID");
}

}  // namespace platform::medialibrary
