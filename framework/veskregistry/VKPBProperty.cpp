/*
 * Fills the record through its own parseFields and returns that result.
 */
#include "framework/veskregistry/VKPBProperty.h"

bool VKPBPropertyReadFrom(VKPBProperty& self, platform::proto::Reader& reader) {
  return self.parseFields(reader);
}
