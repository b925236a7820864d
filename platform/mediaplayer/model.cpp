/*
 * Builds descriptions of model objects, caches a station's artwork and looks up items in a
 * sectioned collection by path or by flat index. Flat lookups walk the sections in order, and
 * positions out of range give null.
 */
#include "platform/mediaplayer/model.h"

#include "platform/runtime/format.h"

namespace platform::mediaplayer {

std::string ModelIdentifiers::description() const {
  return "<ModelIdentifiers radio: " + radioStationStringID + ", item: " + contentItemID + ">";
}

std::string ModelObject::description() const {
  return platform::format("<%s:%p %s>", className(), this, identifiers_.description());
}

std::string RadioStation::description() const {
  return platform::format("<%s:%p \"%s\" %s>", className(), this, name_, identifiers().description());
}

void RadioStation::setArtworkCatalogBlock(std::function<ArtworkCatalogRef()> block) {
  std::lock_guard lock(artworkMutex_);
  artworkBlock_ = std::move(block);
  // Forgets the cached catalog, so the next read asks the new block.
  artwork_.reset();
}

ArtworkCatalogRef RadioStation::artworkCatalog() const {
  std::lock_guard lock(artworkMutex_);
  // A null catalog is cached too, so the block runs once until it is replaced. It runs with
  // artworkMutex_ held.
  if (!artwork_) artwork_ = artworkBlock_ ? artworkBlock_() : nullptr;
  return *artwork_;
}

ModelObjectRef LazySectionedCollection::itemAtIndexPath(const IndexPath& path) const {
  if (!source_ || path.section < 0 || path.item < 0) return nullptr;
  // Checked before the next line asks for this section's item count.
  if (static_cast<uint64_t>(path.section) >= numberOfSections()) return nullptr;
  if (static_cast<uint64_t>(path.item) >= numberOfItemsInSection(path.section)) return nullptr;
  return source_->itemAtIndexPath(path);
}

uint64_t LazySectionedCollection::totalItemCount() const {
  uint64_t total = 0;
  for (uint64_t s = 0; s < numberOfSections(); ++s) total += numberOfItemsInSection(s);
  return total;
}

ModelObjectRef LazySectionedCollection::itemAtGlobalIndex(uint64_t index) const {
  for (uint64_t s = 0; s < numberOfSections(); ++s) {
    uint64_t n = numberOfItemsInSection(s);
    if (index < n) return source_->itemAtIndexPath({static_cast<int64_t>(s), static_cast<int64_t>(index)});
    // With sections of 2, 0 and 3 items, index 3 becomes 1, stays 1, and lands on section 2, item
    // 1.
    index -= n;
  }
  return nullptr;
}

ModelObjectRef LazySectionedCollection::lastItem() const {
  uint64_t total = totalItemCount();
  // Without the zero check, total - 1 would wrap to the largest uint64_t.
  return total == 0 ? nullptr : itemAtGlobalIndex(total - 1);
}

}  // namespace platform::mediaplayer
