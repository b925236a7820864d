/*
 * Checks the daemon fake itself: that it records calls in order, holds completions until told to
 * run them, and hands out a permission block that can outlive it.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/testing/FakeDaemonServices.h"

namespace {

TEST(FakeDaemonServicesTest, RecordsCallsAndHoldsCompletionsWhenAsked) {
  auto daemon = std::make_shared<FakeDaemonServices>();
  daemon->completeAtOnce = false;
  // Calls go through the interface, as the coordinator makes them, while daemon keeps access to
  // the fake's controls. Both pointers own the object.
  std::shared_ptr<VKDaemonServices> services = daemon;

  std::optional<platform::UUID> created;
  services->createDeviceFromPairingRequest_withBlock("Watch", [&](const platform::UUID& id) { created = id; });
  // Starts as true so that a false afterwards proves that the completion ran and reported the
  // failure.
  bool stored = true;
  daemon->localPairingStoreSucceeds = false;
  services->createLocalPairingStore_andNotifyPairingBeginning_withBlock(daemon->nextPairingID, true,
                                                                       [&](bool ok) { stored = ok; });
  services->sendQLNDeviceNeedsPasscodeMessage_passcode(daemon->nextPairingID, 123456);
  EXPECT_FALSE(created.has_value());
  // Three calls were made but only two take a completion; the passcode message is recorded without
  // adding one.
  EXPECT_EQ(daemon->pendingCompletions(), 2u);

  daemon->runPendingCompletions();
  EXPECT_EQ(created, daemon->nextPairingID);
  EXPECT_FALSE(stored);
  EXPECT_EQ(daemon->operations(),
            (std::vector<std::string>{"createDeviceFromPairingRequest:withBlock:",
                                      "createLocalPairingStore:andNotifyPairingBeginning:withBlock:",
                                      "sendQLNDeviceNeedsPasscodeMessage:passcode:"}));
  EXPECT_EQ(daemon->lastPasskey(), 123456u);

  auto permission = services->keyCreationPermissionBlock();
  daemon->paired = true;
  EXPECT_TRUE(permission());
  // Both owners have to go before the fake is destroyed. The block then answers false although
  // paired was true, so it does not keep the fake alive.
  services.reset();
  daemon.reset();
  EXPECT_FALSE(permission());
}

}  // namespace
