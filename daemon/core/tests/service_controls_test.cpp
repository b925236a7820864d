/*
 * Checks which of the four messaging endpoints end up disconnected once the daemon has been told
 * to connect them, or to cut them off for a migration. The fixture puts endpoints built on a
 * recording delegate into the daemon, and its constructor lets their queued work finish before a
 * test body begins. The tests then set an active machine, make the call through onDaemon, and
 * compare one vector in the fixed order cloud, class A, class C, class D.
 */
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/messaging/tests/endpoint_fixture.h"

namespace daemon_test {
namespace {

// The daemon's four messaging endpoints over the simulated phone, behind a recording
// delegate (the daemon's own delegate methods belong to the peer link).
class ServiceControlsTest : public DaemonTest {
 protected:
  ServiceControlsTest() {
    auto queue = VKQueue::registryDaemonQueue()->queue();
    hook().mxrServiceCloud() = VKRemoteObjectCloud::initWithDelegate_andQueue(delegate_, queue);
    hook().mxrServiceClassA() = VKRemoteObjectClassA::initWithDelegate_andQueue(delegate_, queue);
    hook().mxrServiceClassC() = VKRemoteObjectClassC::initWithDelegate_andQueue(delegate_, queue);
    hook().mxrService() = VKRemoteObjectClassD::initWithDelegate_andQueue(delegate_, queue);
    env_.runUntilIdle();
  }
  // A destructor body runs before the members and base classes are destroyed, so the endpoints are
  // invalidated and their queued work drained while delegate_ and env_ still exist.
  ~ServiceControlsTest() override {
    daemon_->mxrServiceCloud()->invalidate();
    daemon_->mxrServiceClassA()->invalidate();
    daemon_->mxrServiceClassC()->invalidate();
    daemon_->mxrService()->invalidate();
    env_.runUntilIdle();
  }

  // Cloud, class A, class C, class D.
  std::vector<bool> disconnected() const {
    return {daemon_->mxrServiceCloud()->isDisconnected(), daemon_->mxrServiceClassA()->isDisconnected(),
            daemon_->mxrServiceClassC()->isDisconnected(), daemon_->mxrService()->isDisconnected()};
  }

  // The initializer runs before the constructor body, which already passes this to the endpoints.
  std::shared_ptr<endpoint_testing::FakeDaemon> delegate_ = std::make_shared<endpoint_testing::FakeDaemon>();
};

TEST_F(ServiceControlsTest, LaunchConnectsDuringAnInterruptedPairingAndWhenPairedOnly) {
  struct Case {
    const char* state;
    std::vector<bool> expected;
  } cases[] = {
      {"unpaired", {false, true, true, true}},
      {"configure", {false, false, false, false}},
      {"bluetoothAdvertising", {false, true, true, true}},
      {"paired", {false, false, false, false}},
  };
  // The cases share the same endpoints with no reset between them. "configure" leaves all four
  // connected, so the expected {false, true, true, true} for "bluetoothAdvertising" means
  // connectMXRIfNeeded must also disconnect the last three, not merely skip connecting them.
  for (const auto& c : cases) {
    makeActive(machineIn(c.state, kWatchA), managerFor(std::nullopt, false));
    onDaemon([&] { daemon_->connectMXRIfNeeded(); });
    EXPECT_EQ(disconnected(), c.expected) << c.state;
  }
}

TEST_F(ServiceControlsTest, MigrationDisconnectsAllButTheCloudAndReconnects) {
  makeActive(machineIn("paired", kWatchA), managerFor(std::nullopt, false));
  onDaemon([&] { daemon_->setServiceDisconnectionWithBool(true); });
  EXPECT_EQ(disconnected(), (std::vector<bool>{false, true, true, true}));
  // Clearing the flag is enough to bring the three endpoints back; connectMXRIfNeeded is not
  // called here.
  onDaemon([&] { daemon_->setServiceDisconnectionWithBool(false); });
  EXPECT_EQ(disconnected(), (std::vector<bool>{false, false, false, false}));
}

}  // namespace
}  // namespace daemon_test
