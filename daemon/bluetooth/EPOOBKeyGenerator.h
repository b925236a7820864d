#pragma once

// This side's out-of-band pairing data (the OOB key), fetched from the shared pairing agent as
// soon as it is available and handed to every generator handle. Owners hear each change of
// their handle's key at once and the matching availability later.

#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/runtime/data.h"

class EPOOBKeyGenerator;
class EPOOBKeyGeneratorManager;

// Implemented by owners that want the key; they read it from the handle (nullopt: no key now).
class EPOOBKeyGeneratorDelegate {
 public:
  virtual ~EPOOBKeyGeneratorDelegate() = default;
  virtual void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) = 0;
};

class EPOOBKeyGenerator : public EPResource {
 public:
  static constexpr const char* kClassName = "EPOOBKeyGenerator";
  std::string className() const override { return kClassName; }

  std::shared_ptr<EPOOBKeyGeneratorManager> manager() const;
  const std::optional<platform::Data>& key() const { return _key; }
  void setKey(const std::optional<platform::Data>& key);
  void clear();

  // Until the manager has handed this handle its first key, availability is held back, so
  // that an owner told "available" finds the key already in the handle.
  void setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) override;
  void handOverKey(const std::optional<platform::Data>& key);

 private:
  std::optional<platform::Data> _key;
  bool _handedOver = false;
  EPResourceAvailability _pendingAvailability = EPResourceAvailabilityResourceIsBecomingAvailable;
  platform::ErrorRef _pendingError;
};

// Lives on the factory queue (a resource manager's), checked at each entry.
class EPOOBKeyGeneratorManager : public EPResourceManager, public EPResourceOwnerDelegate {
 public:
  // On EPFactory.queue; queues a first update there.
  static std::shared_ptr<EPOOBKeyGeneratorManager> create();
  explicit EPOOBKeyGeneratorManager(platform::DispatchQueueRef queue);  // use create

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPOOBKeyGeneratorManager"; }

  std::shared_ptr<EPOOBKeyGenerator> newGeneratorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  EPResourceRef newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) override;

  const std::optional<platform::Data>& key() const { return _key; }
  void setKey(const std::optional<platform::Data>& key);
  void clear();
  void update();

  // The pairing-agent handle's availability changed.
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  std::optional<platform::Data> _key;
  std::shared_ptr<EPPairingAgent> _agent;
};
