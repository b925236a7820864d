#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"

// One preferences domain, every access serialised on a private queue: reads wait for
// it, writes, flushes and domain changes do not. Made with create() / initWithDomain().
// It reads the process's store through its slot: a domain view is made in two dozen places
// (statics, value helpers, other modules' free functions) that hold no facilities, and the
// store itself follows the preferences directory a test moves.
class VKPreferences : public std::enable_shared_from_this<VKPreferences> {
 public:
  static std::shared_ptr<VKPreferences> create();
  static std::shared_ptr<VKPreferences> initWithDomain(const std::string& domain);
  virtual ~VKPreferences();
  VKPreferences(const VKPreferences&) = delete;
  VKPreferences& operator=(const VKPreferences&) = delete;

  void setDomain(const std::string& domain);
  // nullopt when the key has no value (or no domain is set). Must not be called from
  // this object's queue.
  std::optional<platform::Value> objectForKeyedSubscript(const std::string& key);
  // A null value removes the key. Readers see it at once; it reaches the file at the
  // next synchronize.
  void setObject_forKeyedSubscript(const platform::Value& value, const std::string& key);
  void synchronize();

  std::optional<std::string> domain() const;
  const platform::DispatchQueueRef& queue() const { return queue_; }

  std::string className() const { return "VKPreferences"; }

 protected:
  VKPreferences();

  // Queue-bound.
  virtual void _setDomain(const std::string& domain);
  std::optional<platform::Value> _objectForKeyedSubscript(const std::string& key);
  void _setObject_forKeyedSubscript(const platform::Value& value, const std::string& key);
  void _synchronize();
  void _clear();
  // A boot-volatile domain is emptied at each boot, so its file need not survive a power cut.
  virtual bool isBootVolatile() const { return false; }

 private:
  platform::DispatchQueueRef queue_;
  // Written only on the queue; domain() reads it through the queue too.
  std::optional<std::string> domain_;
};

// State valid until the next reboot: the first setDomain of an object compares the
// domain's "__BOOTTIME" with the kernel's boot time and empties the domain when they
// differ.
class VKVolatilePreferences : public VKPreferences {
 public:
  static std::shared_ptr<VKVolatilePreferences> create();
  static std::shared_ptr<VKVolatilePreferences> initWithDomain(const std::string& domain);

  static constexpr const char* kBootTimeKey = "__BOOTTIME";
  // Whole seconds plus microseconds / 1 000 000; 0 when unreadable or its seconds are 0.
  static double currentBootTime();

  std::string className() const { return "VKVolatilePreferences"; }

 protected:
  VKVolatilePreferences() = default;
  void _setDomain(const std::string& domain) override;
  void _clearIfFirstAccessSinceBoot();
  bool isBootVolatile() const override { return true; }
};
