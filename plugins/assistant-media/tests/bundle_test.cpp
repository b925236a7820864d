#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/assistanthost/assistanthost.h"

// The deliverable as the host sees it: a shared object that exports its entry point and
// its constants, and makes its handlers by class name.
TEST(CantorelBundleTest, LoadsAndExportsItsEntryPointAndConstants) {
  void* bundle = dlopen(CANTOREL_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(bundle, nullptr) << dlerror();
  using Register = void (*)(platform::assistanthost::HandlerTable*);
  auto registerClasses = reinterpret_cast<Register>(dlsym(bundle, "CantorelBundleRegisterClasses"));
  ASSERT_NE(registerClasses, nullptr);
  for (const char* name : {"QDAssistantErrorDomain", "QDAssistantCastrelSendCommandErrorCodeUserInfoKey",
                           "QDAssistantWatchRadioApplicationIdentifier", "QDAssistantRemoteControlInterfaceIdentifier"}) {
    auto constant = static_cast<const char* const*>(dlsym(bundle, name));
    ASSERT_NE(constant, nullptr) << name;
  }
  EXPECT_EQ(std::string(*static_cast<const char* const*>(dlsym(bundle, "QDAssistantErrorDomain"))),
            "QDAssistantErrorDomain");
  EXPECT_EQ(std::string(*static_cast<const char* const*>(dlsym(bundle, "QDAssistantRemoteControlInterfaceIdentifier"))),
            "com.orvix.Cantorel");
  ASSERT_NE(dlsym(bundle, "QDUnknownErrorCode"), nullptr);
  EXPECT_EQ(*static_cast<const int64_t*>(dlsym(bundle, "QDUnknownErrorCode")), -1);
  {
    platform::assistanthost::HandlerTable table;
    registerClasses(&table);
    for (const char* name : {"QDAssistantPausePlayback", "QDAssistantGetState", "QDAssistantSetVolumeLevel"}) {
      auto command = table.makeCommand(name);
      ASSERT_NE(command, nullptr) << name;
      EXPECT_EQ(command->className(), name);
    }
  }
  // Objects made by the bundle are gone before it is unloaded.
  dlclose(bundle);
}
