/*
 * Records the collection's callbacks as short words in the order they arrive, and supplies a
 * minimal central and advertisement data to feed the collection. Tests compare the words returned
 * by take(), which also empties the record, so each comparison covers only what happened since the
 * previous one.
 */
#pragma once

// Recording delegates for the discovered-device collection and the pairers.

#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/tests/connector_support.h"

class RecordingCollectionDelegate : public EPDeviceCollectionDelegate {
 public:
  void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) override {
    add("appear", d);
  }
  void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) override {
    add("disappear", d);
  }
  void collection_deviceDidBecomeDisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) override {
    add("displayable", d);
  }
  void collection_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDeviceCollection>&,
                                               const EPDeviceRef& d) override {
    add("undisplayable", d);
  }
  void collection_deviceDidBecomeProximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) override {
    add("proximate", d);
  }
  void collection_deviceDidBecomeUnproximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) override {
    add("unproximate", d);
  }
  // Pairing results carry no device and add only a word, so after one of them events and devices
  // no longer match index by index.
  void collectionPairingFailure(const std::shared_ptr<EPDeviceCollection>&) override { events.push_back("failure"); }
  void collectionPairingSuccess(const std::shared_ptr<EPDeviceCollection>&) override { events.push_back("success"); }

  void add(const char* event, const EPDeviceRef& device) {
    events.push_back(event);
    devices.push_back(device);
  }
  std::vector<std::string> take() {
    auto out = std::move(events);
    // A moved-from vector is valid but its content is unspecified, so it is cleared explicitly
    // before new events are added.
    events.clear();
    devices.clear();
    return out;
  }
  std::vector<std::string> events;
  // Holds strong references, so a device that the collection has dropped stays alive until the
  // next take().
  std::vector<EPDeviceRef> devices;
};

// A central that connected to this side.
class TestCentral : public platform::bluetooth::Central {
 public:
  // The identifier is fixed at construction and is the only thing the collection can learn from
  // this peer.
  explicit TestCentral(platform::UUID id) : id_(id) {}
  platform::UUID identifier() const override { return id_; }
  platform::UUID id_;
};

inline platform::Value::Dictionary advertisement(const char* localName) {
  platform::Value::Dictionary data;
  // A null name leaves the key out altogether, which is how an unnamed peer is made. An empty
  // string would still add the key, with an empty value.
  if (localName) data[platform::Value(platform::bluetooth::AdvertisementKey::kLocalName)] = platform::Value(localName);
  return data;
}
