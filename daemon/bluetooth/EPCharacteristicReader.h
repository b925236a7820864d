/*
 * Declares a one-shot read driven by events. Timer, resource and GATT callbacks all arrive at one
 * object, which records how far it has got in a single state number and keeps the service and
 * characteristic search in an EPGattDiscovery. The central, the observer and the connector are
 * held strongly and the delegate weakly, so the outcome has somewhere to go only while the
 * delegate's owner keeps it alive. All of this state belongs to the factory queue and is not
 * locked.
 */
#pragma once

// Reads one GATT characteristic of one remote peer, once, and tells its delegate exactly
// once. It brings up what it needs by itself (central manager, connection, service and
// characteristic discovery) through a small state machine that is re-evaluated whenever
// anything it depends on changes. A timer bounds each attempt from its entry into Connecting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPGattDiscovery.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/data.h"

// The domain is part of an error's identity: the codes below reuse numbers that the writer also
// uses, 555 and 666, so a caller has to compare the domain and the code together.
inline constexpr const char* EPCharacteristicReaderErrorDomain = "com.orvix.veskregistry.extensiblepair.read";
enum : int64_t {
  EPCharacteristicReaderErrorTimeout = 555,
  EPCharacteristicReaderErrorInvalidated = 666,
};

// EPCharacteristicReaderState
enum : uint32_t {
  // The states take their numbers from the EPGattStep values, so a state can be handed to
  // EPGattDiscovery and its answer compared without a conversion table. Keep the two lists in
  // step; a number defined only here would mean nothing to the discovery code.
  EPCharacteristicReaderStateIdle = EPGattStepIdle,
  EPCharacteristicReaderStateConnecting = EPGattStepConnecting,
  EPCharacteristicReaderStateDiscoverServices = EPGattStepDiscoverServices,
  EPCharacteristicReaderStateWaitingForServices = EPGattStepWaitingForServices,
  EPCharacteristicReaderStateDiscoverNextCharacteristics = EPGattStepDiscoverNextCharacteristics,
  EPCharacteristicReaderStateWaitingForCharacteristics = EPGattStepWaitingForCharacteristics,
  // The one state whose name differs from its step: the shared step is just "operating", which is
  // a read here and a write in EPCharacteristicWriter.
  EPCharacteristicReaderStateReading = EPGattStepOperating,
};
using EPCharacteristicReaderState = uint32_t;

// Needed ahead of the delegate, whose signatures mention the reader before it is defined.
class EPCharacteristicReader;

// Both calls pass the reader itself, so one delegate can serve several readers and tell their
// results apart. A missing service or characteristic is reported through the read call with an
// empty optional, not through the error call, so implementers must test the data before using it.
class EPCharacteristicReaderDelegate {
 public:
  virtual ~EPCharacteristicReaderDelegate() = default;
  // No data when the peer has no such service or characteristic.
  virtual void characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                            const std::optional<platform::Data>& data) = 0;
  virtual void characteristicReader_didFailWithError(const std::shared_ptr<EPCharacteristicReader>& reader,
                                                     const platform::ErrorRef& error) = 0;
};

// An instance must be owned by a shared_ptr, because shared_from_this() on any other instance
// throws std::bad_weak_ptr. That is why creation goes through the static inits.
class EPCharacteristicReader : public EPResourceOwnerDelegate,
                               public platform::bluetooth::PeripheralDelegate,
                               public std::enable_shared_from_this<EPCharacteristicReader> {
 public:
  // In seconds, the unit newDispatchTimerOfDuration_withTimeoutBlock takes.
  static constexpr double kDefaultTimeout = 30.0;
  // Failures before this many finish attempts are absorbed and the read is tried again.
  static constexpr int32_t kAbsorbedFailures = 3;

  // Must run on the factory queue.
  static std::shared_ptr<EPCharacteristicReader> initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(
      const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate, double timeout,
      const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
      const platform::UUID& characteristicUUID);
  static std::shared_ptr<EPCharacteristicReader> initWithDelegate_peripheral_serviceUUID_characteristicUUID(
      const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate,
      const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
      const platform::UUID& characteristicUUID);
  EPCharacteristicReader(const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate, double timeout,
                         std::shared_ptr<EPPeripheralObserver> peripheral, platform::UUID serviceUUID,
                         platform::UUID characteristicUUID);  // use the inits above
  ~EPCharacteristicReader() override;

  // Like the delegate callbacks, this must be called on the factory queue; the sequence rule at
  // the end of the class exempts only construction and destruction.
  void invalidate();
  // A plain read of an unlocked field, so its value is meaningful only on the factory queue, and
  // it may already have moved on when a later block runs.
  EPCharacteristicReaderState state() const { return _state; }
  double timeout() const { return _timeout; }
  // Never filled: the value goes to the delegate only.
  const std::optional<platform::Data>& readData() const { return _readData; }
  static std::string stringForEPCharacteristicReaderState(EPCharacteristicReaderState state);

  std::string className() const override { return "EPCharacteristicReader"; }

  // Availability changes of the resources this reader owns arrive here, with the resource that
  // changed as the argument.
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  // The GATT callbacks name the peripheral they concern, which is what fromOurPeer() needs to tell
  // this reader's peer from another.
  void peripheralDidDiscoverServices(const platform::bluetooth::PeripheralRef& peripheral,
                                     const platform::ErrorRef& error) override;
  void peripheralDidDiscoverCharacteristics(const platform::bluetooth::PeripheralRef& peripheral,
                                            const platform::bluetooth::ServiceRef& service,
                                            const platform::ErrorRef& error) override;
  void peripheralDidUpdateValue(const platform::bluetooth::PeripheralRef& peripheral,
                                const platform::bluetooth::CharacteristicRef& characteristic,
                                const platform::ErrorRef& error) override;

 private:
  void update();
  void setState(EPCharacteristicReaderState state);
  void _updateStateWithNewState(EPCharacteristicReaderState state);
  void read();
  void _readTimedOut();
  void _readFinishedWithError_withData(const platform::ErrorRef& error, const std::optional<platform::Data>& data);
  platform::DispatchTimerRef newDispatchTimerOfDuration_withTimeoutBlock(double seconds, platform::Block block);
  bool fromOurPeer(const platform::bluetooth::PeripheralRef& peripheral) const;
  bool observerAvailable() const;
  platform::bluetooth::PeripheralRef platformPeripheral() const;

  double _timeout;
  // Weak, so that a reader and a delegate that holds it do not keep each other alive. It has to be
  // locked before each use and may come back null.
  std::weak_ptr<EPCharacteristicReaderDelegate> _delegate;
  std::shared_ptr<EPCentralManager> _central;
  std::shared_ptr<EPPeripheralObserver> _peripheral;
  // Holds the two UUIDs being looked for as well as the search progress, which is why the class
  // has no UUID fields of its own.
  EPGattDiscovery _discovery;
  // Counted against kAbsorbedFailures. It belongs to the reader and not to one connection, as a
  // retry may run over a new one.
  int32_t _readAttemptCounter = 0;
  bool _waitingForRead = false;
  platform::DispatchTimerRef _timer;
  // Starts in Idle, so a reader that has only been constructed has not begun to connect.
  EPCharacteristicReaderState _state = EPCharacteristicReaderStateIdle;
  std::shared_ptr<EPPeripheralConnector> _connector;
  // Separate from the state, because Idle alone cannot tell a reader that has not started from one
  // that was shut down.
  bool _invalidated = false;
  std::optional<platform::Data> _readData;
  // Everything but construction and destruction runs on the factory queue.
  platform::SequenceChecker _sequence;
};
