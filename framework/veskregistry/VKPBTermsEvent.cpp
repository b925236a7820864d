/*
 * Fills the record through its own parseFields and returns that result.
 */
#include "framework/veskregistry/VKPBTermsEvent.h"

bool VKPBTermsEventReadFrom(VKPBTermsEvent& self, platform::proto::Reader& reader) {
  return self.parseFields(reader);
}
