#pragma once

// A stand-in for the layer's shared scan as the connectors reach it: one scan of the shared
// central manager while any discoverer lives, the peers it saw, and a record of what the
// connectors asked.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPCharacteristicReader.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/bluetooth/tests/test_support.h"

class TestScan : public EPResourceOwnerDelegate,
                 public platform::bluetooth::CentralManagerDelegate,
                 public std::enable_shared_from_this<TestScan> {
 public:
  class Discoverer : public EPConnectorDiscoverer {
   public:
    Discoverer(std::shared_ptr<TestScan> scan, std::weak_ptr<EPConnectorDiscovererDelegate> delegate)
        : scan_(std::move(scan)), delegate_(std::move(delegate)) {}
    ~Discoverer() override {
      auto scan = scan_;
      scan->queueUpdate();
    }
    platform::bluetooth::PeripheralRef peripheralForDeviceWithUUID(const platform::UUID& uuid) const override {
      auto it = scan_->seen.find(uuid);
      return it == scan_->seen.end() ? nullptr : it->second;
    }
    std::shared_ptr<TestScan> scan_;
    std::weak_ptr<EPConnectorDiscovererDelegate> delegate_;
  };

  std::string className() const override { return "TestScan"; }

  // Installs this scan as the connectors' discovery.
  void install() {
    std::weak_ptr<TestScan> weak = shared_from_this();
    EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->setDiscovery(
        {[weak](bool proximity) {
           if (auto s = weak.lock()) s->proximitySettings.push_back(proximity);
         },
         [weak](const std::shared_ptr<EPConnectorDiscovererDelegate>& delegate) -> std::shared_ptr<EPConnectorDiscoverer> {
           auto s = weak.lock();
           if (!s) return nullptr;
           auto d = std::make_shared<Discoverer>(s, delegate);
           s->discoverers.push_back(d);
           ++s->discoverersMade;
           s->update();
           return d;
         }});
  }
  static void uninstall() { EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->setDiscovery({}); }

  size_t liveDiscoverers() {
    size_t n = 0;
    for (auto& w : discoverers) n += w.expired() ? 0 : 1;
    return n;
  }

  void queueUpdate() {
    std::weak_ptr<TestScan> weak = weak_from_this();
    EPFactory::queue()->async([weak] {
      if (auto s = weak.lock()) s->update();
    });
  }
  void update() {
    if (liveDiscoverers() == 0) {
      if (central && central->manager()) central->manager()->stopScan();
      if (central) central->invalidate();
      central.reset();
      scanning = false;
      return;
    }
    if (!central) central = EPFactory::sharedFactory()->newCentralManagerWithDelegate(shared_from_this());
    if (central->availability() != EPResourceAvailabilityResourceIsAvailable) {
      scanning = false;
      seen.clear();
      return;
    }
    if (!scanning) {
      scanning = true;
      central->manager()->scanForPeripherals({}, {});
    }
  }
  void resourceAvailabilityDidChange(const EPResourceRef&) override { update(); }
  void centralManagerDidDiscoverPeripheral(const platform::bluetooth::CentralManagerRef&,
                                           const platform::bluetooth::PeripheralRef& peripheral,
                                           const platform::Value::Dictionary&, const platform::Value&) override {
    bool fresh = seen.emplace(peripheral->identifier(), peripheral).second;
    if (!fresh) return;
    for (auto& w : std::vector<std::weak_ptr<Discoverer>>(discoverers)) {
      auto d = w.lock();
      if (!d) continue;
      if (auto delegate = d->delegate_.lock()) delegate->discovererDeviceDidAppear(peripheral->identifier());
    }
  }

  std::shared_ptr<EPCentralManager> central;
  bool scanning = false;
  std::map<platform::UUID, platform::bluetooth::PeripheralRef> seen;
  std::vector<std::weak_ptr<Discoverer>> discoverers;
  std::vector<bool> proximitySettings;
  int discoverersMade = 0;
};

// The platform peripheral of a peer that the shared central manager knows, with the central
// handle that keeps that manager (and so the peripheral object) alive.
struct KnownPeripheral {
  std::shared_ptr<EPCentralManager> central;
  platform::bluetooth::PeripheralRef peripheral;
};
inline KnownPeripheral knownPeripheral(platform::testing::TaskEnvironment& env, const platform::UUID& id) {
  KnownPeripheral known;
  auto owner = std::make_shared<RecordingOwner>();
  onFactoryQueue(env, [&] { known.central = EPFactory::sharedFactory()->newCentralManagerWithDelegate(owner); });
  onFactoryQueue(env, [&] {
    auto found = known.central->manager()->retrievePeripheralsWithIdentifiers({id});
    if (!found.empty()) known.peripheral = found[0];
  });
  return known;
}

// Keeps what a reader reports: each value read and each failure.
class RecordingReaderDelegate : public EPCharacteristicReaderDelegate {
 public:
  void characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>&,
                                    const std::optional<platform::Data>& data) override {
    reads.push_back(data);
  }
  void characteristicReader_didFailWithError(const std::shared_ptr<EPCharacteristicReader>&,
                                             const platform::ErrorRef& error) override {
    errors.push_back(error);
  }
  size_t reports() const { return reads.size() + errors.size(); }
  std::vector<std::optional<platform::Data>> reads;
  std::vector<platform::ErrorRef> errors;
};

// A phone in the air that the shared central manager knows, with an observer factory on it:
// the ground that readers, writers and observers are tested on. `preparePhone` gives the
// phone its characteristics before it is looked up; `releaseObjects` drops, on the factory
// queue, what a test made before the factory goes; `settleSeconds` is how long teardown
// lets the invalidations run.
class ObservedPhoneTest : public ::testing::Test, public AirFixtureBase {
 protected:
  ObservedPhoneTest(const platform::UUID& phoneID, double settleSeconds)
      : phoneID_(phoneID), settleSeconds_(settleSeconds) {}
  virtual void preparePhone() = 0;
  virtual void releaseObjects() {}

  void SetUp() override {
    dir.usePlatformDirectories();
    theFactory(env);
    scan->install();
    phone = air->addPhone(phoneID_);
    preparePhone();
    known = knownPeripheral(env, phoneID_);
    ASSERT_TRUE(known.peripheral);
    onFactoryQueue(env, [&] { observers = EPPeripheralObserverFactory::initWithPeripheral(known.peripheral); });
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      releaseObjects();
      observers.reset();
      known = {};
    });
    env.advance(settleSeconds_);
    TestScan::uninstall();
  }

  platform::testing::TempDir dir;
  std::shared_ptr<TestScan> scan = std::make_shared<TestScan>();
  platform::bluetooth::sim::RemotePhoneRef phone;
  KnownPeripheral known;
  std::shared_ptr<EPPeripheralObserverFactory> observers;

 private:
  platform::UUID phoneID_;
  double settleSeconds_;
};
