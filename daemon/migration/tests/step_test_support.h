#pragma once

// A fixture for the saga steps that talk to the daemon, the messaging endpoints and the
// state machine: a slip on the registry daemon queue, a service registry, the simulated
// phone and virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKQueue.h"
#include "daemon/messaging/tests/endpoint_fixture.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace steptest {

inline platform::ErrorRef testError(int code = 9) {
  return platform::Error::withDescription("test.platform", code, "platform says no");
}

class StepFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    sagatest::Script::current().reset();
    sagatest::Script::current().failForward = {"fail"};
    EPTransactionClassTable::shared().registerClass(sagatest::ScriptedStep::kClass);
  }
  void TearDown() override {
    for (const auto& endpoint : endpoints) endpoint->invalidate();
    env.runUntilIdle();
    endpoints.clear();
    env.runUntilIdle();
  }

  EPRoutingSlipEntryRef entry(const std::string& name, const EPTransactionClass& cls,
                              EPRoutingSlipEntry::Operands operands = {}) {
    return EPRoutingSlipEntry::initWithName_transactionClass_operands(name, cls, std::move(operands));
  }
  // An entry whose step fails going forward, so that the entries before it roll back.
  EPRoutingSlipEntryRef failing() { return entry("fail", sagatest::ScriptedStep::kClass); }

  // Starts the slip on its queue and runs it until idle.
  EPRoutingSlipRef start(std::vector<EPRoutingSlipEntryRef> list) {
    auto slip = EPRoutingSlip::initWithRoutingSlipEntries(std::move(list));
    slip->setQueue(queue);
    slip->setDelegate(owner);
    services->setFacilities(facilities ? *facilities : migration_testing::facilitiesFromSimulations());
    queue->async([slip, registry = services] { slip->resumeWithServiceRegistry(registry); });
    env.runUntilIdle();
    return slip;
  }
  bool completed(const EPRoutingSlipRef& slip) const { return slip->state() == EPRoutingSlipStateCompleted; }
  static std::vector<std::string> errorTexts(const EPRoutingSlipEntryRef& e) {
    std::vector<std::string> texts;
    for (const auto& error : e->errors()) {
      texts.push_back(error->domain() + ":" + std::to_string(error->code()) + ":" + error->localizedDescription());
    }
    return texts;
  }

  // The messaging endpoints of one daemon, over a phone that is the default paired device.
  void startPhone() {
    phone = platform::mxr::sim::Phone::create();
    phone->setAccounts({platform::mxr::Account{"account-1", "user@example.invalid", true}});
    phoneUUID = phone->addDevice(endpoint_testing::phoneFacts());
  }
  VKRemoteObjectClassDRef openClassD() {
    auto endpoint = VKRemoteObjectClassD::initWithDelegate_andQueue(daemon, queue);
    endpoint->setDisconnected(false);
    env.runUntilIdle();
    endpoints.push_back(endpoint);
    services->addService_forName<VKRemoteObjectClassD>(endpoint, EPSagaStepServiceName::kRemoteObjectClassD);
    return endpoint;
  }
  VKRemoteObjectCloudRef openCloud() {
    auto endpoint = VKRemoteObjectCloud::initWithDelegate_andQueue(daemon, queue);
    endpoint->setDisconnected(false);
    env.runUntilIdle();
    endpoints.push_back(endpoint);
    services->addService_forName<VKRemoteObjectCloud>(endpoint, EPSagaStepServiceName::kRemoteObjectCloud);
    return endpoint;
  }
  std::vector<std::string> localPairingOperations() const {
    std::vector<std::string> ops;
    for (const auto& call : phone->localPairingCalls()) ops.push_back(call.operation);
    return ops;
  }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::DispatchQueueRef queue = VKQueue::registryDaemonQueue()->queue();
  std::shared_ptr<EPStaticServiceRegistry> services = std::make_shared<EPStaticServiceRegistry>();
  // When set, what the steps are handed instead of the simulations in force.
  std::optional<VKMigrationFacilities> facilities;
  std::shared_ptr<sagatest::RecordingOwner> owner = std::make_shared<sagatest::RecordingOwner>();
  std::shared_ptr<platform::mxr::sim::Phone> phone;
  platform::UUID phoneUUID;
  std::shared_ptr<endpoint_testing::FakeDaemon> daemon = std::make_shared<endpoint_testing::FakeDaemon>();
  std::vector<VKRemoteObjectRef> endpoints;
};

}  // namespace steptest

namespace steptest {
// Runs the block on the queue and waits for it.
inline void onQueue(platform::testing::TaskEnvironment& env, const platform::DispatchQueueRef& queue,
                    std::function<void()> block) {
  queue->async(std::move(block));
  env.runUntilIdle();
}
}  // namespace steptest
