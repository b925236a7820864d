#pragma once

// The pairing coordinator's vocabularies: pairing modes, strategies and styles, and the
// 6-byte strategy record the discovering side writes to the pairing characteristic.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/bluetooth/EPAdvertiserManager.h"
#include "daemon/bluetooth/EPDiscovererManager.h"
#include "daemon/bluetooth/EPMassUnpairer.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPPairer.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/bluetooth/VKDaemonServices.h"
#include "daemon/foundation/VKStateMachineServices.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class EPFactory;
class EPScalablePipeManager;
class EPScalablePipeManagerManager;
class VKConcurrentPipeManager;

// Pairing mode: which side this device plays and how the key is exchanged.
enum : uint32_t {
  VKPairingModeInactive = 0,
  VKPairingModeCompanionOOB = 1,
  VKPairingModeCompanionPasscode = 2,
  VKPairingModeWatchOOB = 3,
  VKPairingModeWatchPasscode = 4,
  VKPairingModeFinish = 5,
};
using VKPairingMode = uint32_t;

// Whether the messaging service's local pairing runs during Bluetooth pairing
// (simultaneous) or after it (sequential).
enum : uint32_t {
  VKPairingStrategyUnknown = 0,
  VKPairingStrategySimultaneous = 1,
  VKPairingStrategySequential = 2,
};
using VKPairingStrategy = uint32_t;

enum : uint32_t {
  VKPairingStyleNone = 0,
  VKPairingStyleOOB = 1,
  VKPairingStylePasscode = 2,
};
using VKPairingStyle = uint32_t;

// Bluetooth timeout of a simultaneous-strategy pairer, in seconds.
inline constexpr double VKSimultaneousPairingBluetoothTimeout = 35.0;

// Joins the daemon's pairing state machine to the Bluetooth layer: decides which Bluetooth
// components exist for the pairing mode, puppets the state machine while Bluetooth pairing
// runs, guards each attempt with a watchdog, records what undoes each stage reached, and at
// the end activates the new device or starts recovery. Everything runs on EPFactory.queue.
class VKExtensiblePair : public EPAdvertiserDelegate,
                         public EPDiscovererDelegate,
                         public EPPairerDelegate,
                         public EPOOBKeyGeneratorDelegate,
                         public EPMassUnpairerDelegate,
                         public EPResourceOwnerDelegate,
                         public VKStateMachinePuppetDelegate,
                         public std::enable_shared_from_this<VKExtensiblePair> {
 public:
  static constexpr size_t kStrategyRecordLength = 6;
  static constexpr char kStrategyRecordMagic[4] = {'V', 'E', 'S', 'K'};

  static constexpr const char* kWatchdogServiceIdentifier = "com.orvix.VeskRegistry.ExtensiblePair";
  static constexpr double kDiscoverWatchdogSeconds = 90.0;
  static constexpr double kRequestWatchdogSeconds = 80.0;
  static constexpr double kPairedWatchdogSeconds = 120.0;
  static constexpr const char* kPipeEndpointName = "com.orvix.ep";
  static constexpr const char* kBeginningToPairNotification = "com.orvix.veskregistry.isbeginningtopair";
  static constexpr const char* kJumpToCheckStateEvent = "extensiblePairJumpToCheckState";

  // "VKPairingStrategyUnknown" and the like; nullptr for other values.
  static const char* stringFromPairingStrategy(VKPairingStrategy strategy);
  // The magic, then the low 8 bits of each number.
  static platform::Data dataFromPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style);
  // The strategy of a record (0 unless exactly 6 bytes with the magic and a strategy of
  // 1 or 2); *style, when given, likewise.
  static VKPairingStrategy pairingStrategyFromData_andStyle(const platform::Data& data, VKPairingStyle* style);
  // From the pairing version of an advertised name: 1 simultaneous, 2 or more sequential,
  // anything else (a name that does not decode included) unknown.
  static VKPairingStrategy pairingStrategyFromAdvertisedName(std::string_view advertisedName);

  // --- the coordinator (all on EPFactory.queue)
  // Queues a first update on the factory queue.
  // The device attributes answer the metadata the phone reads. The step factory makes the
  // undo steps the coordinator adds to the daemon's recovery manager; without one it adds none.
  static std::shared_ptr<VKExtensiblePair> initWithFactory(
      const std::shared_ptr<EPFactory>& factory,
      std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
      std::shared_ptr<VKRecoveryStepFactory> stepFactory = nullptr);
  VKExtensiblePair(std::shared_ptr<EPFactory> factory,
                   std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes);  // use initWithFactory
  ~VKExtensiblePair() override;

  std::string className() const override { return "VKExtensiblePair"; }

  // The daemon, held weakly. The daemon also makes itself the machine's delegate.
  std::shared_ptr<VKDaemonServices> delegate() const { return _delegate.lock(); }
  void setDelegate(const std::shared_ptr<VKDaemonServices>& daemon) { _delegate = daemon; }

  // nullptr detaches; then sets mode 0.
  void resetWithMachine(const std::shared_ptr<VKStateMachineInterface>& machine);
  void setPairingMode(VKPairingMode mode);
  VKPairingMode pairingMode() const { return _pairingMode; }
  void setPairingStrategy_andStyle(VKPairingStrategy strategy, VKPairingStyle style);
  void advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(const std::string& advertisedName,
                                                                            VKPairingMode mode,
                                                                            std::function<void()> getStartedBlock);
  void discoverAndPairWithAdvertisedName_andOOBKey(const std::string& advertisedName, const platform::Data& key);
  void discoverAndPairWithAdvertisedName_andDeviceID(const std::string& advertisedName, const platform::UUID& deviceID);
  void respondWithPasscode(uint32_t passcode);

  // --- readiness
  void accountAndDeviceReady();
  void propertiesReceived();
  void bluetoothPaired(const platform::UUID& bluetoothUUID);
  bool isReady();
  bool hasStartedPairing() const;
  bool isPairing() const { return !_pairers.empty(); }
  bool postFailsafeObliteration() const { return _postFailsafeObliteration; }
  void setPostFailsafeObliteration(bool flag) { _postFailsafeObliteration = flag; }
  // The serialised VKPBWatchPairingExtendedMetadata served to the phone.
  platform::Data _getPairingExtendedMetadata() const;

  // --- timers, errors, puppet mode
  void setTimerDuration_withBlock(double seconds, std::function<void()> block);
  void setPairingTimer();
  void timeout(platform::PersistentTimer& timer);
  void setPairingError();
  void setStateMachineStateTo(const std::string& stateName);
  void exitPuppetStateMachineMode();
  void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>& machine,
                                    const std::string& event) override;

  // --- values kept in the machine's state
  std::optional<platform::UUID> vkDeviceUUID() const;
  void setVkDeviceUUID(const std::optional<platform::UUID>& uuid);
  std::optional<std::string> advertisedName() const;
  void setAdvertisedName(const std::optional<std::string>& name);
  std::optional<platform::Data> oobKey() const;
  void setOobKey(const std::optional<platform::Data>& key);
  std::optional<uint32_t> passcode() const;
  void setPasscode(const std::optional<uint32_t>& passcode);

  // --- read-only accessors
  const std::shared_ptr<EPFactory>& factory() const { return _factory; }
  std::shared_ptr<VKStateMachineInterface> machine() const { return _machine.lock(); }
  const std::shared_ptr<EPDiscoverer>& discoverer() const { return _discoverer; }
  const std::shared_ptr<EPAdvertiser>& advertiser() const { return _advertiser; }
  const std::shared_ptr<EPScalablePipeManagerManager>& pipeManager() const { return _pipeManager; }
  const std::shared_ptr<EPScalablePipeManager>& pipe() const { return _pipe; }
  const std::shared_ptr<EPOOBKeyGenerator>& generator() const { return _generator; }
  const std::shared_ptr<EPMassUnpairer>& unpairer() const { return _unpairer; }
  const std::vector<std::shared_ptr<EPPairer>>& pairers() const { return _pairers; }
  const std::vector<EPDeviceRef>& pairingDevices() const { return _pairingDevices; }
  VKPairingStrategy pairingStrategy() const { return _pairingStrategy; }
  VKPairingStyle pairingStyle() const { return _pairingStyle; }
  bool haveStartedCreatingPairingDevice() const { return _haveStartedCreatingPairingDevice; }
  bool haveFinishedCreatingPairingDevice() const { return _haveFinishedCreatingPairingDevice; }
  const std::optional<platform::UUID>& pairedBTDeviceUUID() const { return _pairedBTDeviceUUID; }
  bool hasWatchdog() const { return _timer != nullptr; }
  const platform::ErrorRef& lastBluetoothPairingError() const { return _lastBluetoothPairingError; }
  const std::shared_ptr<VKConcurrentPipeManager>& concurrentPipeFactory() const { return _concurrentPipeFactory; }

  void update();

  // --- owner events
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) override;
  void advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) override;
  void advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) override;
  bool implements_advertiser_receivedData() const override { return true; }
  void advertiser_receivedData(const std::shared_ptr<EPAdvertiser>&, const platform::Data& data) override;
  void discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) override;
  bool implements_discovererBluetoothMayHaveFailed() const override { return true; }
  void discovererBluetoothMayHaveFailed(const std::shared_ptr<EPDiscoverer>&) override;
  bool implements_discovererBluetoothIsWorking() const override { return true; }
  void discovererBluetoothIsWorking(const std::shared_ptr<EPDiscoverer>&) override;
  void unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                          const std::set<platform::UUID>& devices) override;
  bool implements_unpairerBluetoothMayHaveFailed() const override { return true; }
  void unpairerBluetoothMayHaveFailed(const std::shared_ptr<EPMassUnpairer>&) override;
  void pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                      std::optional<uint32_t> passkey) override;
  void pairer_completedWithError(const std::shared_ptr<EPPairer>& pairer, const platform::ErrorRef& error) override;
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>& pairer,
                                               const std::shared_ptr<EPResourceOwnerDelegate>& owner) override;
  bool implements_pairerDidBeginToPair() const override { return true; }
  void pairerDidBeginToPair(const std::shared_ptr<EPPairer>& pairer) override;

  void pairWithDevice(const EPDeviceRef& device);
  void sendBeginningToPairNotification();

 private:
  std::shared_ptr<VKStateMachineStateInterface> state() const;
  // The steps of update(), in its order.
  void applyModeChange(const std::shared_ptr<VKDaemonServices>& daemon);
  void setUpCompanionComponents();
  void setUpWatchComponents(VKPairingMode mode, const std::string& name,
                            const std::shared_ptr<VKDaemonServices>& daemon);
  void setUpAttemptOnce(VKPairingMode mode, const std::string& name, const std::shared_ptr<VKDaemonServices>& daemon);
  void puppetStateMachine(VKPairingMode mode);
  bool isAttemptUnderway(VKPairingMode mode) const;
  void tearDown();
  void callStartupBlocks();
  void readyCheck(const char* readyLine, const char* notReadyLine);
  void replayDisplayableDevices();
  void pairStep(const EPDeviceRef& device);
  void addPairer(const std::shared_ptr<EPPairer>& pairer, const EPDeviceRef& device);
  void removePairer(const std::shared_ptr<EPPairer>& pairer);
  void armWatchdog(double seconds);
  void failAndFinish(int64_t pairingErrorCode);
  void recordPairingError(int64_t code);
  void recoverAndFinish();
  void addRecoverySteps(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& steps);
  void addSetUpRecoverySteps();
  void addFirstRequestRecoverySteps();
  void pairingRequestStep(const std::shared_ptr<EPPairer>& pairer);
  void bluetoothPairingSucceeded(const std::shared_ptr<EPPairer>& pairer);
  void localPairingAdded(const platform::ErrorRef& error);
  void localPairingConnected(const platform::ErrorRef& error);
  void localPairingStoreCreated(bool created);
  void registerServedCharacteristics();
  void setupPushWritten(const platform::Data& data, const std::function<void(bool)>& done);

  VKPairingMode _nextPairingMode = VKPairingModeInactive;
  bool _pairingIsSetUp = false;
  bool _firstPairingRequestSent = false;
  std::optional<platform::UUID> _pairedBTDeviceUUID;
  platform::PersistentTimerRef _timer;
  platform::DispatchTimerRef _currentTimer;
  std::vector<std::function<void()>> _startupBlocks;
  bool _failure = false;
  std::shared_ptr<EPNullResourceManager> _pairingPipeFactory;
  std::shared_ptr<VKConcurrentPipeManager> _concurrentPipeFactory;
  std::map<platform::UUID, VKPairingStrategy> _didSetPairingStrategy;
  bool _beginningToPairNotificationSent = false;
  bool _oobKeyAdvertiseStarted = false;
  platform::ErrorRef _lastBluetoothPairingError;
  bool _postFailsafeObliteration = false;
  bool _haveStartedCreatingPairingDevice = false;
  bool _haveFinishedCreatingPairingDevice = false;
  VKPairingMode _pairingMode = VKPairingModeInactive;
  std::shared_ptr<EPFactory> _factory;
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> _deviceAttributes;
  std::shared_ptr<VKRecoveryStepFactory> _stepFactory;
  std::weak_ptr<VKStateMachineInterface> _machine;
  std::shared_ptr<EPDiscoverer> _discoverer;
  std::shared_ptr<EPAdvertiser> _advertiser;
  std::shared_ptr<EPScalablePipeManagerManager> _pipeManager;
  std::shared_ptr<EPScalablePipeManager> _pipe;
  std::shared_ptr<EPOOBKeyGenerator> _generator;
  std::shared_ptr<EPMassUnpairer> _unpairer;
  std::vector<std::shared_ptr<EPPairer>> _pairers;
  std::vector<EPDeviceRef> _pairingDevices;
  VKPairingStrategy _pairingStrategy = VKPairingStrategyUnknown;
  VKPairingStyle _pairingStyle = VKPairingStyleNone;
  std::weak_ptr<VKDaemonServices> _delegate;
  // Counts teardowns, so that the completions of an attempt that ended change nothing.
  uint64_t _attempt = 0;
  // Lives on the factory queue (the daemon's queues that target it reach it too).
  platform::SequenceChecker _sequence;
};
