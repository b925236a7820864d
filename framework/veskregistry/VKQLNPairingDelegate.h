#pragma once

// What clients of the daemon may ask, as the daemon serves it and as a client's
// connection sends it: the pairing clients' 44 requests, the announcements a pairing
// proxy makes before some of them, and the registry readers' 9 requests.
//
// Argument and reply types are those of the wire (docs/client-wire.md); a reply block is
// called once. A request the daemon never answers is still answered by the transport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/date.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class VKPairingProxy;
using VKPairingProxyRef = std::shared_ptr<VKPairingProxy>;

// The pairing clients' requests, in the order of the client interface.
class VKQLNPairingDelegate {
 public:
  using EmptyReply = std::function<void()>;
  using ErrorReply = std::function<void(const platform::ErrorRef& error)>;
  using Options = platform::Value::Dictionary;

  virtual ~VKQLNPairingDelegate() = default;

  virtual void qlnBeginDiscoveryWithBlock(EmptyReply reply) = 0;                                    // 1
  virtual void qlnEndDiscoveryWithBlock(EmptyReply reply) = 0;                                      // 2
  virtual void qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(
      const std::string& name, const platform::Data& key, const Options& options, ErrorReply reply) = 0;  // 3
  virtual void qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(
      const platform::UUID& pairingID, const Options& options, ErrorReply reply) = 0;                 // 4
  virtual void qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                                       ErrorReply reply) = 0;         // 5
  virtual void qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                                            ErrorReply reply) = 0;    // 6
  virtual void qlnAbortPairingReason_withBlock(const std::string& reason, EmptyReply reply) = 0;    // 7
  virtual void qlnEnterCompatibilityState_withDeviceID(uint16_t state, const platform::UUID& pairingID) = 0;  // 8
  virtual void qlnNotifyActivationCompleted_withSuccess(const platform::UUID& pairingID, bool success) = 0;     // 9
  virtual void qlnNotifyPasscode_withDeviceID(int64_t passcode, const platform::UUID& pairingID) = 0;        // 10
  virtual void qlnUnpairWithDeviceID_withOptions_operationHasBegun(const std::optional<platform::UUID>& pairingID,
                                                                    const Options& options, ErrorReply reply) = 0;  // 11
  virtual void qlnPairingShouldContinue() = 0;                                                      // 12
  virtual void qlnSuspendPairingClientCrashMonitoring(EmptyReply reply) = 0;                        // 13
  virtual void qlnResumePairingClientCrashMonitoring(EmptyReply reply) = 0;                         // 14
  virtual void qlnRetriggerUnpairInfoDialogWithBlock(EmptyReply reply) = 0;                         // 15
  virtual void qlnTriggerVersion4Workaround() = 0;                                                  // 16
  virtual void qlnSubmitQuentaPairingReport(EmptyReply reply) = 0;                                  // 17
  virtual void qlnPairingClientDidEnterPhase_withBlock(const std::string& phase, EmptyReply reply) = 0;  // 18
  // A switch request may name no device: the watch then has none active (before pairing another).
  virtual void qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(
      const std::optional<platform::UUID>& pairingID, bool isMagicSwitch, ErrorReply reply) = 0;      // 19
  virtual void qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(
      const std::optional<platform::UUID>& pairingID,
      std::function<void(const platform::ErrorRef& error, const std::optional<std::string>& assertionID)> reply) = 0;  // 20
  virtual void qlnInvalidateSwitchAssertionWithIdentifier_block(const std::string& assertionID,
                                                                 ErrorReply reply) = 0;               // 21
  virtual void qlnActiveDeviceAssertions(
      std::function<void(const std::optional<platform::UUID>& pairingID, const std::vector<std::string>& assertions)>
          reply) = 0;                                                                               // 22
  virtual void qlnBeginMigrationWithDeviceID_completion(const platform::UUID& pairingID, ErrorReply reply) = 0;  // 23
  virtual void qlnBeginMigrationWithCompletion(ErrorReply reply) = 0;                               // 24
  virtual void qlnPairWithSimulator_withCompletion(const std::string& identifier, ErrorReply reply) = 0;    // 25
  virtual void qlnUnpairWithSimulator_withCompletion(const std::string& identifier, ErrorReply reply) = 0;  // 26
  virtual void qlnSwitchToSimulator_withCompletion(const std::string& identifier, ErrorReply reply) = 0;    // 27
  virtual void qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
      std::function<void(const std::optional<platform::Data>& data)> reply) = 0;                    // 28
  virtual void qlnPutMigrationChallengeCharacteristicWriteData_completion(const platform::Data& data,
                                                                           std::function<void(bool)> reply) = 0;  // 29
  virtual void qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(const std::string& requestType,
                                                                                    double duration, uint32_t errorCode,
                                                                                    EmptyReply reply) = 0;  // 30
  virtual void qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(
      int64_t priority, int64_t messageSize,
      std::function<void(bool success, double roundTripSeconds, double sendSeconds)> reply) = 0;     // 31
  virtual void qlnStartWatchSetupPushWithBlock(EmptyReply reply) = 0;                               // 32
  virtual void qlnStopWatchSetupPushWithBlock(EmptyReply reply) = 0;                                // 33
  virtual void qlnScanForMigratableWatchesWithBlock(EmptyReply reply) = 0;                          // 34
  virtual void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const platform::UUID& pairingID,
                                                               EmptyReply reply) = 0;                 // 35
  virtual void qlnBeginMigrationWithDeviceID_passcode_withBlock(const platform::UUID& pairingID,
                                                                 const std::string& passcode, EmptyReply reply) = 0;  // 36
  virtual void qlnGetLastMigrationRequestPhoneNameWithCompletion(
      std::function<void(const std::optional<std::string>& name)> reply) = 0;                        // 37
  virtual void qlnKeepPhoneUnlockedInternalTestSPI(EmptyReply reply) = 0;                           // 38
  virtual void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& advertisedName,
      std::function<void(bool found, const platform::Value& metadata)> reply) = 0;                  // 39
  virtual void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool flagged, const platform::ErrorRef& error)> reply) = 0;                // 40
  virtual void qlnClearRecoveryFlagWithCompletion(ErrorReply reply) = 0;                            // 41
  virtual void qlnFakeDuplexoIsCompleteWithCompletion(ErrorReply reply) = 0;                        // 42
  virtual void qlnGetLastSwitchIndex(std::function<void(uint32_t index, const platform::ErrorRef& error)> reply) = 0;  // 43
  virtual void qlnGetMigrationCountForPairingID_completion(
      const platform::UUID& pairingID, std::function<void(uint32_t count, const platform::ErrorRef& error)> reply) = 0;  // 44
};

// What a pairing proxy announces just before it forwards a request of certain kinds, in
// the same block on the pairing queue, so that nothing comes between the two.
class VKPairingServicesDelegate {
 public:
  virtual ~VKPairingServicesDelegate() = default;
  virtual void proxyWillBeginPairing(const VKPairingProxyRef& proxy) = 0;                       // before 5, 6
  virtual void proxyWillAbortPairing(const VKPairingProxyRef& proxy) = 0;                       // before 7
  virtual void proxyWillBeginUnpairing(const VKPairingProxyRef& proxy) = 0;                     // before 11
  virtual void proxyWillBeginAdvertising(const VKPairingProxyRef& proxy) = 0;                   // before 5, 6
  virtual void proxyWillEndAdvertising(const VKPairingProxyRef& proxy) = 0;                     // before 7
  virtual void proxyWillBeginDiscovering(const VKPairingProxyRef& proxy) = 0;                   // before 1
  virtual void proxyWillEndDiscovering(const VKPairingProxyRef& proxy) = 0;                     // before 2
  virtual void proxyWillTakeSwitchAssertion(const VKPairingProxyRef& proxy) = 0;                // before 20
  virtual void proxyRequestsSuspensionOfCrashMonitoring(const VKPairingProxyRef& proxy) = 0;    // before 13
  virtual void proxyRequestsResumptionOfCrashMonitoring(const VKPairingProxyRef& proxy) = 0;    // before 14
  virtual void proxyWillBeginPushing(const VKPairingProxyRef& proxy) = 0;                       // before 32
  virtual void proxyWillEndPushing(const VKPairingProxyRef& proxy) = 0;                         // before 33
  // The serial queue requests and announcements are delivered on.
  virtual platform::DispatchQueueRef pairingQueue() const = 0;
  // Before 10: a passcode is accepted only from the client that runs the pairing, so the
  // daemon must know who sent it.
  virtual void proxyWillNotifyPasscode(const VKPairingProxyRef& proxy) = 0;
};

// One connected client of a listener, as a registry reader may learn of it.
struct VKClientInfo {
  std::string serviceName;
  std::string appPath;
  int64_t pid = 0;
  platform::Date connectedAt;
  std::string className() const { return "VKClientInfo"; }
};

// The registry readers' requests. The registry server answers them; the registry proxy
// gates them first.
class VKQLNRegistryDelegate {
 public:
  using Collection = std::shared_ptr<VKMutableDeviceCollection>;
  using Store = std::shared_ptr<VKSecureDevicePropertyStore>;
  using History = std::shared_ptr<VKDeviceCollectionHistory>;
  // Secure property ID (its UUID string) -> value.
  using SecureValues = platform::Value::Dictionary;

  virtual ~VKQLNRegistryDelegate() = default;

  // 1: the collection, the secure store (none before the first unlock), the change token.
  virtual void qlnGetDeviceCollectionWithBlock(
      std::function<void(const Collection& collection, const Store& store, uint64_t token)> reply) = 0;
  // 2: the changes since `token`; when the token is too old or from the future, the whole
  // collection as one diff from nothing and `isFullCollection` YES. Secure values of the
  // properties the diff sets, when asked for and readable.
  virtual void qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
      uint64_t token, bool getSecureProperties,
      std::function<void(const std::optional<VKDeviceCollectionDiff>& diff, const SecureValues& secureValues,
                         bool isFullCollection, uint64_t newToken)>
          reply) = 0;
  // 3: the values of the given placeholders that are known and readable.
  virtual void qlnRetrieveSecureProperties_block(const std::set<VKSecureDevicePropertyID>& identifiers,
                                                 std::function<void(const SecureValues& values)> reply) = 0;
  // 4
  virtual void qlnGetChangeHistoryWithBlock(std::function<void(const History& history)> reply) = 0;
  // 5
  virtual void qlnSwitchIndex(std::function<void(uint32_t switchIndex)> reply) = 0;
  // 6: none when no switch has that index.
  virtual void qlnDeviceIDAtSwitchIndex_withBlock(
      uint32_t switchIndex,
      std::function<void(const std::optional<platform::UUID>& pairingID, const std::optional<platform::Date>& date)>
          reply) = 0;
  // 7
  virtual void qlnClientInfo(std::function<void(const std::vector<VKClientInfo>& clients)> reply) = 0;
  // 8: secure values are stored first and the diff's placeholders refer to them.
  virtual void qlnApplyDiff_withSecureProperties_block(const VKDeviceCollectionDiff& diff,
                                                       const SecureValues& secureValues,
                                                       std::function<void(const platform::ErrorRef& error)> reply) = 0;
  // 9
  virtual void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const platform::UUID& pairingID,
                                                               std::function<void()> reply) = 0;
};
