/*
 * Connects a device with the delegate of its single pairing attempt. Events from the device's side
 * enter the list, which relays them to the pairer it holds weakly, and the pairer passes them to
 * its delegate. The delegate's answer is parked in the pairer until update() finds everything
 * ready to send it. The list keeps itself and the device alive while a pairer exists, and the
 * pairer's destructor triggers the recount that ends this.
 */
#include "daemon/bluetooth/EPPairer.h"

#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

namespace {
std::string errorText(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPPairerList

EPPairerList::EPPairerList() : _sequence("EPPairerList", EPFactory::queue()) {}

std::shared_ptr<EPPairerList> EPPairerList::initWithDeviceInfo_withDelegate(const std::shared_ptr<EPDeviceInfo>& info,
                                                                           const std::shared_ptr<EPDevice>& device) {
  auto list = std::make_shared<EPPairerList>();
  list->_info = info;
  list->_delegate = device;
  return list;
}

std::shared_ptr<EPPairer> EPPairerList::newPairerWithDelegate_withParameters(
    const std::shared_ptr<EPPairerDelegate>& delegate, const std::optional<platform::Value::Dictionary>& parameters) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto device = _info ? _info->device() : nullptr;
  // An earlier pairer has to be released before a new one can be had; finishing its attempt is not
  // enough while someone still holds it.
  if (!device || hasPairer()) return nullptr;
  device->setParameters(parameters.value_or(platform::Value::Dictionary{}));
  auto pairer = EPPairer::initWithDevice_withDelegate_pairerList(device, delegate, shared_from_this());
  // Held weakly, so the list does not prolong the attempt: it is for the caller to keep the
  // returned pairer.
  _pairer = pairer;
  update();
  return pairer;
}

void EPPairerList::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // me.reset() below may give up the last other reference to this list, so this one carries it to
  // the end of the method.
  auto keep = shared_from_this();
  bool has = hasPairer();
  // Only a change between having and not having a pairer is reported. The new state is stored
  // before the device is called, so an update() made from within that call does not report it
  // again.
  if (has != _hasPairer) {
    _hasPairer = has;
    if (has) {
      // A deliberate cycle: the list owns itself for as long as a pairer is alive. The branch
      // below breaks it.
      me = keep;
      _strongDelegate = _delegate.lock();
      if (auto device = _delegate.lock()) device->pairerListDidBecomeNonEmpty(keep);
    } else {
      // The device is told first, while _strongDelegate still keeps it alive.
      if (auto device = _delegate.lock()) device->pairerListDidBecomeEmpty(keep);
      me.reset();
      _strongDelegate.reset();
    }
  }
  if (auto pairer = _pairer.lock()) pairer->update();
}

// The argument is not needed: when a pairer's destructor runs, the weak pointer to it has already
// expired, so the recount in update() sees it as gone.
void EPPairerList::removePairer(const EPPairer*) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPPairerList::reset() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto pairer = _pairer.lock()) pairer->reset();
  update();
}

EPResourceRef EPPairerList::pairer_newEndpointWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto pairer = _pairer.lock();
  return pairer ? pairer->pairer_newEndpointWithDelegate(owner) : nullptr;
}

void EPPairerList::pairer_requestWithType_passkey(int32_t type, std::optional<uint32_t> passkey) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto pairer = _pairer.lock()) pairer->pairer_requestWithType_passkey(type, passkey);
}

void EPPairerList::pairerDidBeginToPair() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto pairer = _pairer.lock()) pairer->pairerDidBeginToPair();
}

void EPPairerList::pairer_completedWithError(const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The delegate may release the pairer during the callback, which leads through its destructor to
  // update() and drops the list's hold on itself. This reference keeps the list valid for the
  // reset() that follows.
  auto keep = shared_from_this();
  if (auto pairer = _pairer.lock()) pairer->pairer_completedWithError(error);
  reset();
}

// ---------------------------------------------------------------------------------------
// EPPairer

EPPairer::EPPairer() : _sequence("EPPairer", EPFactory::queue()) {}

std::shared_ptr<EPPairer> EPPairer::initWithDevice_withDelegate_pairerList(
    const std::shared_ptr<EPDevice>& device, const std::shared_ptr<EPPairerDelegate>& delegate,
    const std::shared_ptr<EPPairerList>& list) {
  auto pairer = std::make_shared<EPPairer>();
  epLifeLog()->logDefault("init %@[%p]", pairer->className(), pairer.get());
  pairer->_device = device;
  pairer->_delegate = delegate;
  pairer->_pairerList = list;
  // The pairer passes itself as the owner, so it must already be in a shared pointer here. A peer
  // that is a peripheral makes this side the central.
  pairer->_agent = EPFactory::sharedFactory()->agentManager()->newAgentWithDelegate_fromCentral(
      pairer, device && device->isPeripheral());
  if (device && !device->isPeripheral() && delegate && delegate->implements_pairerDidBeginToPair()) {
    std::weak_ptr<EPPairer> weak = pairer;
    // Queued so that the caller has the returned pairer before its delegate hears of it. Nothing
    // is called if the pairer has been let go by then, or if completion has already taken its
    // delegate.
    EPFactory::queue()->async([weak] {
      auto self = weak.lock();
      if (self && self->_delegate) self->_delegate->pairerDidBeginToPair(self);
    });
  }
  return pairer;
}

EPPairer::~EPPairer() {
  epLifeLog()->logDefault("dealloc %@[%p]", className(), this);
  if (!_pairerList) return;
  // A pairer let go elsewhere (an owner's destructor) has its list recount on the list's queue.
  const auto& queue = EPFactory::queue();
  if (!queue || queue->isCurrent()) {
    _pairerList->removePairer(this);
  } else {
    // The captured list pointer keeps the list alive until the block runs; the pairer no longer
    // exists then, so no pointer to it is passed.
    queue->async([list = _pairerList] { list->removePairer(nullptr); });
  }
}

std::string EPPairer::description() const {
  return platform::format("%@[%p] %@", className(), this, _device ? _device->uuid().string() : "(null)");
}

void EPPairer::respondWithType_accept_data(int32_t type, bool accept, const platform::Value::Dictionary& data) {
  VESK_CHECK_SEQUENCE(_sequence);
  epLibraryLog()->logDefault("ExtensiblePair EPPairer respondWithType:accept:data: called");
  // One answer is kept at a time: a second call before the first is sent replaces its type,
  // decision and data.
  _type = type;
  _accept = accept;
  _data = data;
  _shouldRespond = true;
  update();
}

void EPPairer::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_shouldRespond || !_device) return;
  auto available = [](const EPResourceRef& r) {
    return r && r->availability() == EPResourceAvailabilityResourceIsAvailable;
  };
  // While one of these conditions fails the answer stays parked. If the agent becomes available
  // before the device reaches the start-to-pair phase, this returns with _shouldRespond still set,
  // and a later update() tries again.
  if (!available(_agent) || !available(_device->pairingConnector()) || !available(_device->pipe()) ||
      _device->pairingPhase() != EPPairingPhaseStartToPair)
    return;
  // Cleared before the call to the agent, so an update() that it leads to cannot send the same
  // answer twice.
  _shouldRespond = false;
  const char* typeName = EPDevice::stringFromPairingType(_type);
  epLibraryLog()->logDefault("EPPairer answering the pairing request of %@ type %@ accept %d",
                             _device->uuid().string(), typeName ? typeName : "(null)", _accept ? 1 : 0);
  if (auto agent = _agent->agent()) agent->respondToPairingRequest(_device->peer(), _type, _accept, _data);
}

void EPPairer::invalidateWithError(const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (error) {
    epLibraryLog()->logError("ExtensiblePair EPPairer invalidateWithError: called with error %@", errorText(error));
  } else {
    epLibraryLog()->logDefault("ExtensiblePair EPPairer invalidateWithError: called with no error");
  }
  // Only the device is told here. The delegate learns of the outcome when a completion is relayed
  // through pairer_completedWithError().
  if (_device) _device->cancelPairingWithError(error);
}

EPResourceRef EPPairer::pairer_newEndpointWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_delegate) return nullptr;
  epLibraryLog()->logDefault("Calling pairer:newEndpointWithDelegate: with pairer %@ on %@[%p]", description(),
                             _delegate->className(), _delegate.get());
  return _delegate->pairer_newEndpointWithDelegate(shared_from_this(), owner);
}

void EPPairer::pairer_requestWithType_passkey(int32_t type, std::optional<uint32_t> passkey) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_delegate) return;
  const char* typeName = EPDevice::stringFromPairingType(type);
  epLibraryLog()->logDefault("Calling pairer:requestWithType:passkey: with pairer %@ on %@[%p] type %@", description(),
                             _delegate->className(), _delegate.get(), typeName ? typeName : "(null)");
  _delegate->pairer_requestWithType_passkey(shared_from_this(), type, passkey);
}

void EPPairer::pairer_completedWithError(const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_delegate) return;
  // Taking the delegate out first makes completion a one-time event: later relays find no delegate
  // and return. The local pointer keeps it alive through the call, after which the pairer no
  // longer holds it.
  auto delegate = std::move(_delegate);
  _delegate.reset();
  if (error) {
    epLibraryLog()->logError("Calling pairer:completedWithError: with pairer %@ on %@[%p] with error %@",
                             description(), delegate->className(), delegate.get(), errorText(error));
  } else {
    epLibraryLog()->logDefault("Calling pairer:completedWithError: with pairer %@ on %@[%p] with no error",
                               description(), delegate->className(), delegate.get());
  }
  delegate->pairer_completedWithError(shared_from_this(), error);
}

void EPPairer::pairerDidBeginToPair() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_delegate || !_delegate->implements_pairerDidBeginToPair()) return;
  epLibraryLog()->logDefault("Calling pairerDidBeginToPair: with pairer %@ on %@[%p]", description(),
                             _delegate->className(), _delegate.get());
  _delegate->pairerDidBeginToPair(shared_from_this());
}

void EPPairer::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  // It does not matter which resource changed, since update() tests them all afresh.
  update();
}
