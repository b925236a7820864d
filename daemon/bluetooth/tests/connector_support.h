#pragma once

// A stand-in for the layer's shared scan as the connectors reach it: one scan of the shared
// central manager while any discoverer lives, the peers it saw, and a record of what the
// connectors asked.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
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
