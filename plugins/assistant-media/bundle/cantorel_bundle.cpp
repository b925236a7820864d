// Entry points of the CantorelBundle plug-in. The host loads the bundle and asks it for
// its handler classes by name; the exported constants come from the module itself.

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/host.h"

extern "C" {

// Puts the bundle's handler and sync-handler classes into the host's table (the shared
// table when none is given), each made with the facilities in force when it is loaded.
__attribute__((visibility("default"))) void CantorelBundleRegisterClasses(
    platform::assistanthost::HandlerTable* table) {
  const auto facilities = QDAssistantFacilities::inForce();
  facilities.requireAll();
  QDAssistantRegisterHandlerClasses(table ? *table : platform::assistanthost::HandlerTable::shared(), facilities);
}

}
