/*
 * Lets a client process call the two services as ordinary methods, each class wrapping one
 * VKQLNClientConnection. A client starts with create, sets its handlers, makes requests in any
 * number and ends with invalidate. Completions take the reply's values first and the transport
 * error last, and that last argument has to be read first, because the values are mere defaults
 * when it is set. The pairing class also receives notices from its service and locks its handlers
 * for that; the registry class takes none and has no lock.
 */
#pragma once

// A client process's typed connections to the daemon's pairing and registry services.
// Every operation ends once: with the service's reply, or with a transport error (the
// service cannot be reached, the connection dropped, the request's bound passed) given
// as `transportError` and the reply's values left empty. Completions and notices run on
// the connection's queue. Reached from two queues at least, a client's own threads and the
// connection's queue where notices arrive: the handlers keep their lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/veskregistry/VKQLNClientConnection.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"

// Handlers should be set before the first request that can lead to a notice: one that arrives
// while no handler is set is dropped and not delivered later.
class VKPairingClientConnection {
 public:
  using Done = std::function<void(const platform::ErrorRef& transportError)>;
  using ErrorDone = std::function<void(const platform::ErrorRef& error, const platform::ErrorRef& transportError)>;
  using Options = platform::Value::Dictionary;

  // The only way to get an instance, as the constructor is private. The timeout in the options
  // becomes the first request bound, which setRequestTimeout can change later.
  static std::shared_ptr<VKPairingClientConnection> create(VKQLNClientConnection::Options options = {});

  // A new OOB key (none: the key was withdrawn), or the passkey the watch shows.
  void setOOBKeyChangedHandler(std::function<void(const std::optional<platform::Data>& key)> handler);
  // The handler runs without the lock held, so it may set handlers or make requests itself.
  void setDeviceNeedsPasscodeHandler(std::function<void(const platform::UUID& pairingID, uint32_t passcode)> handler);
  // Holds one handler for the connection as a whole; it is not called through the notice path of
  // the two above.
  void setInvalidationHandler(platform::Block handler);
  // A bound for the next requests made (0: none).
  void setRequestTimeout(double seconds);

  // A Done reports only whether the transport worked. The reply has no values to hand over, so an
  // empty error does not show what the service made of the request.
  void beginDiscovery(Done done);
  void endDiscovery(Done done);
  // An ErrorDone gets two errors. The first is the service's own and is empty when the transport
  // failed, so success means that both are empty.
  void companionOOBDiscoverAndPair(const std::string& name, const platform::Data& key, const Options& options,
                                   ErrorDone done);
  void companionPasscodePair(const platform::UUID& pairingID, const Options& options, ErrorDone done);
  void oobAdvertiseAndPair(const std::string& advertisedName, ErrorDone done);
  void passcodeAdvertiseAndPair(const std::string& advertisedName, ErrorDone done);
  void abortPairing(const std::string& reason, Done done);
  // The requests without a reply of their own end when the service has taken them.
  void enterCompatibilityState(uint16_t state, const platform::UUID& pairingID, Done done);
  void notifyActivationCompleted(const platform::UUID& pairingID, bool success, Done done);
  void notifyPasscode(int64_t passcode, const platform::UUID& pairingID, Done done);
  // Here the pairing ID may be left out, which companionPasscodePair does not allow.
  void unpair(const std::optional<platform::UUID>& pairingID, const Options& options, ErrorDone done);
  void pairingShouldContinue(Done done);
  void suspendPairingClientCrashMonitoring(Done done);
  void resumePairingClientCrashMonitoring(Done done);
  void retriggerUnpairInfoDialog(Done done);
  void triggerVersion4Workaround(Done done);
  void submitQuentaPairingReport(Done done);
  void pairingClientDidEnterPhase(const std::string& phase, Done done);
  // No pairing ID: no device active.
  void switchActiveDevice(const std::optional<platform::UUID>& pairingID, bool isMagicSwitch, ErrorDone done);
  void switchActiveDeviceWithAssertion(
      const std::optional<platform::UUID>& pairingID,
      std::function<void(const platform::ErrorRef& error, const std::optional<std::string>& assertionID,
                         const platform::ErrorRef& transportError)>
          done);
  // Takes the assertion ID that switchActiveDeviceWithAssertion delivered. That ID is optional
  // there, so it must be checked before it is passed on.
  void invalidateSwitchAssertion(const std::string& assertionID, ErrorDone done);
  void activeDeviceAssertions(std::function<void(const std::optional<platform::UUID>& pairingID,
                                                 const std::vector<std::string>& assertions,
                                                 const platform::ErrorRef& transportError)>
                                  done);
  void beginMigrationWithDeviceID(const platform::UUID& pairingID, ErrorDone done);
  void beginMigration(ErrorDone done);
  void pairWithSimulator(const std::string& identifier, ErrorDone done);
  void unpairWithSimulator(const std::string& identifier, ErrorDone done);
  void switchToSimulator(const std::string& identifier, ErrorDone done);
  void getMigrationPairingCharacteristicReadData(
      std::function<void(const std::optional<platform::Data>& data, const platform::ErrorRef& transportError)> done);
  // Read accepted only when there is no transport error; it is false otherwise.
  void putMigrationChallengeCharacteristicWriteData(
      const platform::Data& data, std::function<void(bool accepted, const platform::ErrorRef& transportError)> done);
  void submitServerRequestReport(const std::string& requestType, double duration, uint32_t errorCode, Done done);
  void pingActiveWobbet(int64_t priority, int64_t messageSize,
                        std::function<void(bool success, double roundTripSeconds, double sendSeconds,
                                           const platform::ErrorRef& transportError)>
                            done);
  void startWatchSetupPush(Done done);
  void stopWatchSetupPush(Done done);
  void scanForMigratableWatches(Done done);
  void setMigrationConsented(bool consented, const platform::UUID& pairingID, Done done);
  // Reports no service error, so a passcode that was turned down cannot be told from one that was
  // taken by this completion alone.
  void beginMigrationWithPasscode(const platform::UUID& pairingID, const std::string& passcode, Done done);
  // An empty name without a transport error means that the reply held none.
  void getLastMigrationRequestPhoneName(
      std::function<void(const std::optional<std::string>& name, const platform::ErrorRef& transportError)> done);
  void keepPhoneUnlockedInternalTest(Done done);
  void waitForWatchPairingExtendedMetadata(
      const std::string& advertisedName,
      std::function<void(bool found, const platform::Value& metadata, const platform::ErrorRef& transportError)> done);
  // Both errors must be empty before flagged means anything. The same holds for index and count in
  // the two requests with this shape below.
  void checkIfFlaggedForRecovery(
      std::function<void(bool flagged, const platform::ErrorRef& error, const platform::ErrorRef& transportError)> done);
  void clearRecoveryFlag(ErrorDone done);
  void fakeDuplexoIsComplete(ErrorDone done);
  void getLastSwitchIndex(
      std::function<void(uint32_t index, const platform::ErrorRef& error, const platform::ErrorRef& transportError)> done);
  void getMigrationCount(
      const platform::UUID& pairingID,
      std::function<void(uint32_t count, const platform::ErrorRef& error, const platform::ErrorRef& transportError)> done);

  // Passed straight to the connection. The handlers set on this object are not cleared by it.
  void invalidate();
  // The connection's own queue. A completion that blocks it holds up the replies and notices
  // behind it if the queue is serial.
  platform::DispatchQueueRef queue() const;

 private:
  VKPairingClientConnection() = default;
  std::shared_ptr<VKQLNClientConnection> connection_;
  // Defined in the .cpp, which keeps the mutex and the wire format out of this header. A
  // shared_ptr can hold a type that is still incomplete here.
  struct Handlers;
  // Shared so that the connection's notice handler can hold it weakly. Members are destroyed in
  // reverse order, so this goes before connection_, and a notice that comes in during teardown
  // finds no handlers and is dropped.
  std::shared_ptr<Handlers> handlers_;
};

// Keeps no copy of what it fetches: the collection, tokens and secure values go straight to the
// completion, and holding on to them is up to the caller.
class VKRegistryClientConnection {
 public:
  using Collection = VKQLNRegistryDelegate::Collection;
  using Store = VKQLNRegistryDelegate::Store;
  using History = VKQLNRegistryDelegate::History;
  using SecureValues = VKQLNRegistryDelegate::SecureValues;

  static std::shared_ptr<VKRegistryClientConnection> create(VKQLNClientConnection::Options options = {});
  void setInvalidationHandler(platform::Block handler);
  // Applies to requests made after the call. Unlike its pairing counterpart it is not locked, so
  // it belongs on the thread that makes the requests.
  void setRequestTimeout(double seconds);

  // The token marks the state the collection was read at and is what getDiffSinceToken takes to
  // ask for later changes. It is 0 when the transport failed.
  void getDeviceCollection(std::function<void(const Collection& collection, const Store& store, uint64_t token,
                                              const platform::ErrorRef& transportError)>
                               done);
  // The diff is optional, so test it even when there is no transport error.
  void getDiffSinceToken(uint64_t token, bool getSecureProperties,
                         std::function<void(const std::optional<VKDeviceCollectionDiff>& diff,
                                            const SecureValues& secureValues, bool isFullCollection, uint64_t newToken,
                                            const platform::ErrorRef& transportError)>
                             done);
  void retrieveSecureProperties(const std::set<VKSecureDevicePropertyID>& identifiers,
                                std::function<void(const SecureValues& values, const platform::ErrorRef& transportError)> done);
  void getChangeHistory(std::function<void(const History& history, const platform::ErrorRef& transportError)> done);
  void switchIndex(std::function<void(uint32_t switchIndex, const platform::ErrorRef& transportError)> done);
  // Both the pairing ID and the date may be missing from a proper reply, so each needs its own
  // test.
  void deviceIDAtSwitchIndex(uint32_t switchIndex,
                             std::function<void(const std::optional<platform::UUID>& pairingID,
                                                const std::optional<platform::Date>& date,
                                                const platform::ErrorRef& transportError)>
                                 done);
  void clientInfo(std::function<void(const std::vector<VKClientInfo>& clients, const platform::ErrorRef& transportError)> done);
  void applyDiff(const VKDeviceCollectionDiff& diff, const SecureValues& secureValues,
                 std::function<void(const platform::ErrorRef& error, const platform::ErrorRef& transportError)> done);
  // A method of the same name exists on the pairing class; this one can also report the service's
  // error.
  void setMigrationConsented(bool consented, const platform::UUID& pairingID,
                             std::function<void(const platform::ErrorRef& error, const platform::ErrorRef& transportError)> done);

  void invalidate();
  platform::DispatchQueueRef queue() const;

 private:
  VKRegistryClientConnection() = default;
  // Set once by create and not replaced, so the methods use it without a null test.
  std::shared_ptr<VKQLNClientConnection> connection_;
  double requestTimeout_ = 0;  // set from the thread that makes the requests
};
