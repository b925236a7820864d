#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/locked.h"

namespace platform {

// The process-wide instance of a facility or shared object: the one installed, else a
// default made on first use. Simulations and tests put theirs in force with an Override,
// which puts back what it replaced; overrides nest, and undoing one that is not the
// innermost stops the process with the slot's name, since whatever it restored would be
// another test's leftover. Thread-safe.
template <typename T>
class Slot {
 public:
  using Ref = std::shared_ptr<T>;

  // Kept: the default is made once. RemadeAfterInstall: each install() drops it, so the
  // next one is made afresh, for a default that reads settings (a path under the state
  // directory) when it is made; an override leaves it, and it is in force again after.
  enum class Default { Kept, RemadeAfterInstall };

  Slot(const char* name, std::function<Ref()> makeDefault, Default policy = Default::Kept)
      : name_(name), makeDefault_(std::move(makeDefault)), policy_(policy) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The installed instance, else the default (none when the slot has no default).
  Ref get() {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    if (!default_ && makeDefault_) default_ = makeDefault_();
    return default_;
  }
  // The instance in force, for a slot that the process entry fills: an empty one stops the
  // process with the slot's name, a start-up failure instead of a null found mid-pairing.
  Ref required() {
    Ref value = get();
    if (!value) {
      std::fprintf(stderr, "FATAL: %s is not wired: the process entry makes it\n", name_);
      std::fflush(stderr);
      std::abort();
    }
    return value;
  }
  // Puts `value` in force (nullptr: the default again) and answers what was installed.
  Ref install(Ref value) {
    std::lock_guard lock(mutex_);
    dropDefaultOnInstall();
    return std::exchange(installed_, std::move(value));
  }
  const char* name() const { return name_; }

  class Override {
   public:
    Override(Slot& slot, Ref value) : slot_(slot) {
      std::lock_guard lock(slot_.mutex_);
      previous_ = std::exchange(slot_.installed_, std::move(value));
      slot_.overrides_.push_back(this);
    }
    ~Override() {
      std::lock_guard lock(slot_.mutex_);
      if (slot_.overrides_.empty() || slot_.overrides_.back() != this) {
        std::fprintf(stderr, "FATAL: %s: an override was undone out of order\n", slot_.name_);
        std::fflush(stderr);
        std::abort();
      }
      slot_.overrides_.pop_back();
      slot_.installed_ = std::move(previous_);
    }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Slot& slot_;
    Ref previous_;
  };

 private:
  void dropDefaultOnInstall() {
    if (policy_ == Default::RemadeAfterInstall) default_.reset();
  }

  const char* name_;
  std::function<Ref()> makeDefault_;
  Default policy_;
  std::mutex mutex_;
  Ref installed_;
  Ref default_;
  std::vector<const Override*> overrides_;
};

// The accessors of a class whose process-wide instance lives in its slot (a static
// `slot()` of the class): `T::shared()` reads it, `T::install()` puts one in force and
// answers the one it replaces (nullptr: the default again).
template <typename T>
class SlotAccessors {
 public:
  static std::shared_ptr<T> shared() { return T::slot().get(); }
  static std::shared_ptr<T> install(std::shared_ptr<T> value) { return T::slot().install(std::move(value)); }
};

// A simulation's backend, in force in Service's slot while this lives; the override is undone
// before the backend is let go. Not copyable, so neither is the simulation that holds it.
// `set` and `read`: setLocked and readLocked on the backend.
template <typename Service, typename Backend>
class InstalledBackend {
 public:
  InstalledBackend() : InstalledBackend(std::make_shared<Backend>()) {}
  explicit InstalledBackend(std::shared_ptr<Backend> backend)
      : backend_(std::move(backend)), override_(Service::slot(), backend_) {}

  Backend* operator->() const { return backend_.get(); }
  Backend& operator*() const { return *backend_; }
  const std::shared_ptr<Backend>& get() const { return backend_; }

  template <typename Field, typename Owner, typename V>
  void set(Field Owner::*field, V&& value) const {
    setLocked(*backend_, field, std::forward<V>(value));
  }
  template <typename Field, typename Owner>
  Field read(Field Owner::*field) const {
    return readLocked(*backend_, field);
  }

 private:
  std::shared_ptr<Backend> backend_;
  typename Slot<Service>::Override override_;
};

}  // namespace platform
