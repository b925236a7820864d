#pragma once

// Where saga steps find their collaborators, by name. A service is registered as a
// std::shared_ptr<T> and asked for with the same T; asking with another type finds nothing.
// The platform facilities the steps use travel with it, so a step needs no slot.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "daemon/migration/VKMigrationFacilities.h"

class EPServiceRegistry {
 public:
  explicit EPServiceRegistry(VKMigrationFacilities facilities = {}) : facilities_(std::move(facilities)) {}
  virtual ~EPServiceRegistry() = default;
  const VKMigrationFacilities& facilities() const { return facilities_; }
  // For the owner, before a slip runs with it.
  void setFacilities(VKMigrationFacilities facilities) { facilities_ = std::move(facilities); }

  // The registered object (a std::shared_ptr<T>), or an empty any.
  virtual std::any serviceForName(const std::string& name) const = 0;

  template <typename T>
  std::shared_ptr<T> service(const std::string& name) const {
    std::any found = serviceForName(name);
    if (auto* typed = std::any_cast<std::shared_ptr<T>>(&found)) return *typed;
    return nullptr;
  }

 private:
  VKMigrationFacilities facilities_;
};

class EPStaticServiceRegistry : public EPServiceRegistry {
 public:
  using EPServiceRegistry::EPServiceRegistry;

  // A null service removes the name. Register under the type the steps ask for (the
  // base class, not a subclass): lookups match the registered type exactly.
  template <typename T>
  void addService_forName(std::shared_ptr<T> service, const std::string& name) {
    if (service) {
      services_[name] = std::move(service);
    } else {
      services_.erase(name);
    }
  }
  std::any serviceForName(const std::string& name) const override {
    auto it = services_.find(name);
    return it == services_.end() ? std::any() : it->second;
  }

  std::string className() const { return "EPStaticServiceRegistry"; }

 private:
  std::map<std::string, std::any> services_;
};
