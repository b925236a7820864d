/*
 * Declares a writer whose lifetime follows its queue, so callers need not keep it after queueing.
 * Public calls and peripheral callbacks change the queue or the discovery progress and then let
 * update() choose the state, while the private finishing methods are the one way an entry leaves
 * the queue. The state, the queue and the connector are shared by all these paths without a lock,
 * so they belong to the factory queue.
 */
#pragma once

// Writes to one GATT characteristic of one remote peer. Writes are queued, each with its own
// timeout, begin and completion blocks; the writer connects on demand, discovers the service
// and characteristic, issues every queued write with response, and matches each response to
// the oldest write it issued. With nothing queued it goes back to Idle and lets the
// connection go. Each queued write holds its writer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPGattDiscovery.h"
#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/data.h"

// Callers need this together with the code, because the numbers 555 and 666 also occur in the
// reader's domain.
inline constexpr const char* EPCharacteristicWriterErrorDomain = "com.orvix.veskregistry.extensiblepair.write";
enum : int64_t {
  EPCharacteristicWriterErrorTimeout = 555,
  // This and the next code each end a single queued write, the one finishEntry() picks when no
  // entry is named.
  EPCharacteristicWriterErrorServiceNotDiscovered = 565,
  EPCharacteristicWriterErrorCharacteristicNotDiscovered = 575,
  EPCharacteristicWriterErrorInvalidated = 666,
};

// EPCharacteristicWriterState
enum : uint32_t {
  // Numerically equal to the EPGattStep values, because update() passes the state to
  // EPGattDiscovery::stepOnceConnected() and stores what comes back. A state added here needs a
  // matching step there.
  EPCharacteristicWriterStateIdle = EPGattStepIdle,
  EPCharacteristicWriterStateConnecting = EPGattStepConnecting,
  EPCharacteristicWriterStateDiscoverServices = EPGattStepDiscoverServices,
  EPCharacteristicWriterStateWaitingForServices = EPGattStepWaitingForServices,
  EPCharacteristicWriterStateDiscoverNextCharacteristics = EPGattStepDiscoverNextCharacteristics,
  EPCharacteristicWriterStateWaitingForCharacteristics = EPGattStepWaitingForCharacteristics,
  EPCharacteristicWriterStateWriting = EPGattStepOperating,
};
using EPCharacteristicWriterState = uint32_t;

// The entry below holds a shared_ptr to the writer, which is defined only after it.
class EPCharacteristicWriter;

// One queued write. It is filled in by writeData_timeout_begin_completion, shared between the
// queue and its callers, and retired by finishEntry(), which clears the writer and completion
// fields.
class EPCharacteristicWriterWriteEntry {
 public:
  ~EPCharacteristicWriterWriteEntry();

  // Runs from queueing, not from issuing. It is null once it has fired.
  platform::DispatchTimerRef _timer;
  platform::Data _data;
  // May be empty. It is cleared as it is called, so it runs once however often the bytes are
  // written.
  std::function<void()> _begin;
  // May be empty, and that changes behaviour: after a reconnect a write without a completion is
  // not issued again.
  std::function<void(const platform::ErrorRef&)> _completion;
  // Issued on the current connection and not yet answered. It also decides which entry a response
  // belongs to, as the first marked entry in the queue is taken.
  bool _written = false;
  // Set just before the entry is queued and cleared just after it is removed, so the timer block
  // uses it as the test for a write that is still pending.
  std::shared_ptr<EPCharacteristicWriter> _writer;
};
using EPCharacteristicWriterWriteEntryRef = std::shared_ptr<EPCharacteristicWriterWriteEntry>;

class EPCharacteristicWriter : public EPResourceOwnerDelegate,
                               public platform::bluetooth::PeripheralDelegate,
                               public std::enable_shared_from_this<EPCharacteristicWriter> {
 public:
  // In seconds, counted from the moment of queueing.
  static constexpr double kDefaultTimeout = 30.0;

  // Must run on the factory queue.
  static std::shared_ptr<EPCharacteristicWriter> initWithPeripheral_serviceUUID_characteristicUUID(
      const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
      const platform::UUID& characteristicUUID);
  // Public for std::make_shared. An instance made directly has no central and is not the
  // observer's delegate, so its writes would only time out.
  EPCharacteristicWriter(std::shared_ptr<EPPeripheralObserver> peripheral, platform::UUID serviceUUID,
                         platform::UUID characteristicUUID);  // use the init above
  ~EPCharacteristicWriter() override;

  // begin runs directly when the bytes are first issued. completion is posted to the factory queue
  // with a null error on success, also when the write fails before anything was sent, in which
  // case begin may never have run.
  void writeData_timeout_begin_completion(const platform::Data& data, double timeout, std::function<void()> begin,
                                          std::function<void(const platform::ErrorRef&)> completion);
  void writeData_begin_completion(const platform::Data& data, std::function<void()> begin,
                                  std::function<void(const platform::ErrorRef&)> completion);
  // Ends the queued writes with the Invalidated error and releases the connection. It is final:
  // writes queued afterwards get the same error.
  void invalidate();

  EPCharacteristicWriterState state() const { return _state; }
  static std::string stringForEPCharacteristicWriterState(EPCharacteristicWriterState state);
  // Includes writes already issued that still wait for their response.
  size_t queuedWriteCount() const { return _writeFIFO.size(); }

  std::string className() const override { return "EPCharacteristicWriter"; }

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void peripheralDidDiscoverServices(const platform::bluetooth::PeripheralRef& peripheral,
                                     const platform::ErrorRef& error) override;
  void peripheralDidDiscoverCharacteristics(const platform::bluetooth::PeripheralRef& peripheral,
                                            const platform::bluetooth::ServiceRef& service,
                                            const platform::ErrorRef& error) override;
  void peripheralDidWriteValue(const platform::bluetooth::PeripheralRef& peripheral,
                               const platform::bluetooth::CharacteristicRef& characteristic,
                               const platform::ErrorRef& error) override;

 private:
  void update();
  void setState(EPCharacteristicWriterState state);
  void _updateStateWithNewState(EPCharacteristicWriterState state);
  void write();
  void _writeTimedOutWithEntry(const EPCharacteristicWriterWriteEntryRef& entry);
  // A null entry stands for the write in flight.
  void _writeFinishedWithError_withEntry(const platform::ErrorRef& error, EPCharacteristicWriterWriteEntryRef entry);
  // Finishing without the decision step that follows it.
  void finishEntry(const platform::ErrorRef& error, EPCharacteristicWriterWriteEntryRef entry);
  bool fromOurPeer(const platform::bluetooth::PeripheralRef& peripheral) const;
  platform::bluetooth::PeripheralRef platformPeripheral() const;
  static platform::ErrorRef makeError(int64_t code);

  bool _invalidated = false;
  // Null when no factory or agent manager existed at creation; the writer then does not get past
  // Connecting.
  std::shared_ptr<EPCentralManager> _central;
  std::shared_ptr<EPPeripheralObserver> _peripheral;
  EPGattDiscovery _discovery;
  // Arrival order, which is also issue order. Matching responses depends on it, so entries must
  // not be reordered.
  std::deque<EPCharacteristicWriterWriteEntryRef> _writeFIFO;
  EPCharacteristicWriterState _state = EPCharacteristicWriterStateIdle;
  // Created on entering Connecting, kept through discovery and writing, and invalidated on return
  // to Idle.
  std::shared_ptr<EPPeripheralConnector> _connector;
  // Everything but construction and destruction runs on the factory queue.
  platform::SequenceChecker _sequence;
};
