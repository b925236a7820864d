#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/VKStateMachineServices.h"
#include "daemon/statemachine/VKStateMachineFacilities.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class VKOSTransaction;
class VKPowerAssertion;
class VKPowerAssertionActivity;
class VKRecoveryManager;
class VKRecoveryStep;
class VKRecoveryStepOperation;

using VKRecoveryStepRef = std::shared_ptr<VKRecoveryStep>;

// How a step tells its running operation that its work is done.
class VKRecoveryManagerStepDelegate {
 public:
  virtual ~VKRecoveryManagerStepDelegate() = default;
  virtual void stepFinished(const VKRecoveryStepRef& step) = 0;
};

// One undo action of a pairing. Steps are archived in the recovery file and compared with
// their class's isEqual, which decides duplicates and which entries a completion removes.
class VKRecoveryStep : public VKRecoveryStepInterface, public std::enable_shared_from_this<VKRecoveryStep> {
 public:
  // Begins the work; answers the seconds the step may still take (0 or less: done).
  virtual double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) = 0;
  virtual bool isEqual(const VKRecoveryStep& other) const = 0;
  virtual std::string description() const { return className(); }
  // Whether this object is of the named step class or one of its subclasses.
  virtual bool isKindOfClass(std::string_view stepClassName) const { return stepClassName == className(); }

  // Optional operations.
  virtual bool implements_timeoutHandler() const { return false; }
  virtual void timeoutHandler() {}
  virtual bool implements_invalidate() const { return false; }
  virtual void invalidate() {}
  struct Migration {
    enum Kind { kUnaffected, kChangedInPlace, kReplaced } kind = kUnaffected;
    VKRecoveryStepRef replacement;  // for kReplaced
  };
  virtual bool implements_migrateWithDictionary() const { return false; }
  virtual Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) { return {}; }
  // Step classes whose listed steps must have ended before this one starts.
  virtual bool implements_dependencies() const { return false; }
  virtual std::vector<std::string> dependencies() const { return {}; }
  // The facilities the step's work needs; its manager hands them to every step it holds.
  virtual void useFacilities(const VKStateMachineFacilities& facilities) {}
};

// What a recovery manager tells its owner. Every operation is optional.
class VKRecoveryManagerDelegate {
 public:
  virtual ~VKRecoveryManagerDelegate() = default;
  virtual bool implements_recoveryManagerDidBeginRecovery() const { return false; }
  virtual void recoveryManagerDidBeginRecovery(VKRecoveryManager& manager) {}
  virtual bool implements_recoveryManagerDidEndRecovery() const { return false; }
  virtual void recoveryManagerDidEndRecovery(VKRecoveryManager& manager) {}
  virtual bool implements_recoveryManager_activeStateDidChange() const { return false; }
  virtual void recoveryManager_activeStateDidChange(VKRecoveryManager& manager, bool active) {}
};

// The undo steps of one paired device, kept in a recovery file so they survive a restart,
// and run on request as a dependency graph of operations, at most five at once.
//
// Its fields live on its own serial queue, which every block touching them checks; the
// synchronous operations run on that queue and must not be called from it.
class VKRecoveryManager : public platform::SecureCoding,
                          public VKRecoveryManagerInterface,
                          public std::enable_shared_from_this<VKRecoveryManager> {
 public:
  static constexpr const char* kClassName = "VKRecoveryManager";
  static constexpr int kMaxConcurrentSteps = 5;

  // The step classes a recovery file may hold.
  static const platform::ClassNames& allowedStepClasses();
  static void registerArchivedClass();

  // Step classes are looked up in `table` (the process's table unless given another).
  static std::shared_ptr<VKRecoveryManager> getManagerWithStatePath_deviceID_forReasons(
      const std::string& path, const std::optional<platform::UUID>& deviceID, const std::string& reasons,
      const VKStateMachineFacilities& facilities, const platform::ClassTable& table = platform::ClassTable::shared());
  static std::shared_ptr<VKRecoveryManager> initWithPath(const std::string& path,
                                                         const VKStateMachineFacilities& facilities);
  ~VKRecoveryManager() override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  // Steps that are not VKRecoverySteps are ignored.
  void addRecoveryStep(const std::shared_ptr<VKRecoveryStepInterface>& step) override;
  // All of them in one write of the file, before it returns.
  void addRecoverySteps(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& steps) override;
  void removeRecoveryStepClass(std::string_view stepClassName);
  void markStepAsComplete(const VKRecoveryStepRef& step);
  VKRecoveryStepRef objectForKeyedSubscript(std::string_view stepClassName);
  bool containsSteps();
  std::vector<VKRecoveryStepRef> recoverySteps();

  bool isRecoveryRequested();
  void setRecoveryRequested(bool requested);  // asynchronous
  bool isRecoveryActive();

  bool writeRecoveryDatabase();
  std::string recoveryStepsPath();
  void setRecoveryStepsPath(const std::string& path) override;

  std::optional<platform::UUID> deviceID();
  void setDeviceID(const std::optional<platform::UUID>& deviceID);
  std::shared_ptr<VKRecoveryManagerDelegate> delegate();
  void setDelegate(const std::shared_ptr<VKRecoveryManagerDelegate>& delegate);  // asynchronous
  platform::DispatchQueueRef delegateQueue();
  void setDelegateQueue(platform::DispatchQueueRef queue);

  bool shouldMigrateRecoveryManagerQS() override;
  void migrateRecoveryManagerQSWithBTUUID(const platform::UUID& bluetoothUUID) override;
  void migrateWithParameters(const platform::Value::Dictionary& parameters);

  // Starts a run asynchronously; a run already under way is not started again.
  void recover();
  std::string description();

  const platform::DispatchQueueRef& queue() const { return _queue; }

 private:
  VKRecoveryManager();
  template <typename T>
  T onQueue(const std::function<T()>& work);

  bool _writeRecoveryDatabaseToPath(const std::string& target);
  // True when any went; the caller writes the file once.
  bool _removeEntriesEqualTo(const VKRecoveryStep& step);
  void setRecoveryActive();
  void _createOperations();
  void _startRecoveryOperation();
  void dispatchSyncToDelegateQueue(const std::function<void(VKRecoveryManagerDelegate&)>& call);
  std::string _description() const;
  static void registerActivityGroupWith(const std::shared_ptr<VKPowerAssertion>& holder);

  // Touched only on _queue.
  std::vector<VKRecoveryStepRef> _recoverySteps;
  VKStateMachineFacilities _facilities;  // handed to every step held
  bool _isRecoveryRequested = false;
  std::optional<platform::UUID> _deviceID;
  std::string _path;
  std::weak_ptr<VKRecoveryManagerDelegate> _delegate;
  platform::DispatchQueueRef _delegateQueue;
  platform::DispatchQueueRef _queue;
  platform::DispatchQueueRef _operationProcessQueue;
  platform::SequenceChecker _sequence;
  // The power assertion in force when the manager was made; its activities go there.
  const std::shared_ptr<VKPowerAssertion> _powerAssertionHolder;
  platform::OperationQueueRef _operationQueue;
  std::optional<std::string> _lastWritePath;
  std::optional<platform::Data> _lastWriteHash;
  std::shared_ptr<VKPowerAssertionActivity> _powerAssertion;
  std::shared_ptr<VKOSTransaction> _recoveryTransaction;
  std::shared_ptr<VKRecoveryManager> _isRecoveryActiveSelf;
};

using VKRecoveryManagerRef = std::shared_ptr<VKRecoveryManager>;
