#pragma once

#include <memory>
#include <string>

// The recovery of one device: the undo steps of its pairing, run when a recovery is
// requested.
class VKRecoveryManager {
 public:
  virtual ~VKRecoveryManager() = default;
  std::string className() const { return "VKRecoveryManager"; }

  bool recoveryRequested() const { return _recoveryRequested; }
  virtual void setRecoveryRequested(bool requested) { _recoveryRequested = requested; }

 private:
  bool _recoveryRequested = false;
};

using VKRecoveryManagerRef = std::shared_ptr<VKRecoveryManager>;
