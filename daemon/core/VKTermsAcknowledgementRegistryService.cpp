/*
 * Keeps a log of terms events on disk and answers whether given terms were accepted on this watch.
 * An add asks the delegate for the device record, compares the event with that record and with
 * this watch, then appends it and saves the log. A check reads the log from the newest entry back
 * and, on a match, records the new event through the same add path. Requests from a remote device
 * first have the sender's ID turned into a pairing ID and then join these two paths. The log is
 * loaded at first use and kept in memory without a lock, so calls that reach it must not overlap.
 */
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/files/files.h"
#include "platform/keybag/keybag.h"
#include "platform/runtime/date.h"

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;
using SecureValues = VKTermsAcknowledgementRegistryServiceDelegate::SecureValues;

// Codes used below: 3 for a missing event or one with unusable type or text, 4 when the delegate
// or the service is gone, 6 when the device names or serial numbers do not match, 7 for a date too
// far from now, and 8 when no device is found for an ID or a check's event is missing or not from
// this watch. Load and save errors are passed on unchanged.
ErrorRef termsError(int64_t code) { return VKTermsAcknowledgementRegistry::errorWithEnum(code); }

// This watch's name and serial number; none when the device cannot tell, so that no
// event matches a watch that does not know itself.
struct LocalDevice {
  std::optional<std::string> name;
  std::optional<std::string> serialNumber;
};

// A lookup that throws, finds nothing or finds something other than a string ends the same way,
// with no value. Only the throw is logged, and it goes no further than this function.
std::optional<std::string> stringAttribute(platform::deviceattributes::DeviceAttributes& attributes,
                                           std::string_view key) {
  try {
    auto answer = attributes.copyAnswer(key);
    if (answer && answer->asString()) return *answer->asString();
  } catch (...) {
    vk_daemon_log()->logError("VKTermsAcknowledgementRegistryService: device attribute %{public}s unavailable",
                              std::string(key));
  }
  return std::nullopt;
}

// Read afresh for each request and not cached, so a new name for the watch counts from the next
// request on.
LocalDevice localDevice(platform::deviceattributes::DeviceAttributes& attributes) {
  namespace attr = platform::deviceattributes::key;
  return LocalDevice{stringAttribute(attributes, attr::kUserAssignedDeviceName),
                     stringAttribute(attributes, attr::kSerialNumber)};
}

// Name and serial number must both be known and match exactly. Stored events are compared with the
// current name: one logged as "Watch A" no longer matches once the watch is called "Watch B". The
// two presence tests come first because reading an empty optional is undefined.
bool isAcknowledgedHere(const VKTermsEvent& event, const LocalDevice& local) {
  return local.name && local.serialNumber && event.acknowledgedDeviceName() == *local.name &&
         event.acknowledgedDeviceSerialNumber() == *local.serialNumber;
}

// A record holds a property either as plain text or as a placeholder whose text is in the secure
// values. A missing property, an unresolved placeholder and a value that is not text all give
// nothing, and continueAdd treats that as a mismatch.
std::optional<std::string> recordString(const VKDevice& device, const std::string& key,
                                        const std::optional<SecureValues>& secureValues) {
  const Value* value = device.valueForProperty(key);
  if (!value) return std::nullopt;
  // Tested before the plain string, so a placeholder is looked up and not itself compared with the
  // event's text. Without secure values it cannot be resolved.
  if (auto placeholder = VKSecureDevicePropertyID::fromValue(*value)) {
    if (!secureValues) return std::nullopt;
    auto it = secureValues->find(placeholder->identifier());
    if (it == secureValues->end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
  }
  if (!value->asString()) return std::nullopt;
  return *value->asString();
}

std::string describe(const std::shared_ptr<VKTermsEvent>& event) {
  return event ? event->description() : std::string("(null)");
}

std::string describe(const std::optional<UUID>& id) { return id ? id->string() : std::string("(null)"); }

}  // namespace

platform::Slot<VKTermsAcknowledgementRegistryService>& VKTermsAcknowledgementRegistryService::slot() {
  // Allocated once and not deleted, so the slot stays usable while other statics are destroyed at
  // exit.
  static auto* slot = new platform::Slot<VKTermsAcknowledgementRegistryService>("VKTermsAcknowledgementRegistryService",
                                                                               nullptr);
  return *slot;
}

std::shared_ptr<VKTermsAcknowledgementRegistryService> VKTermsAcknowledgementRegistryService::create(
    platform::DispatchQueueRef queue, std::shared_ptr<platform::keybag::KeyBag> keyBag,
    std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
    std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  std::shared_ptr<VKTermsAcknowledgementRegistryService> service(new VKTermsAcknowledgementRegistryService(
      std::move(queue), std::move(keyBag), std::move(deviceAttributes), std::move(entitlementService)));
  // Kept out of the constructor because init calls shared_from_this, which works only once a
  // shared_ptr owns the object.
  service->init();
  return service;
}

VKTermsAcknowledgementRegistryService::VKTermsAcknowledgementRegistryService(
    platform::DispatchQueueRef queue, std::shared_ptr<platform::keybag::KeyBag> keyBag,
    std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes,
    std::shared_ptr<platform::entitlements::EntitlementService> entitlementService)
    : queue_(std::move(queue)),
      keyBag_(std::move(keyBag)),
      entitlementService_(std::move(entitlementService)),
      deviceAttributes_(std::move(deviceAttributes)) {}

void VKTermsAcknowledgementRegistryService::init() {
  // Registered before the server exists, so the classes are known by the time a request makes the
  // service read its log.
  VKTermsEventCollection::registerArchiveClasses();
  server_ = VKTermsAcknowledgementRegistryServer::create(shared_from_this(), entitlementService_);
}

std::string VKTermsAcknowledgementRegistryService::pathToTermsEventLog() { return VKDataFilePaths::pathToTermsEventLog(); }

// A device without a passcode counts as unlocked. Any other state, including one not known here,
// counts as locked.
bool VKTermsAcknowledgementRegistryService::deviceUnlocked() const {
  int32_t state = keyBag_->extendedLockState();
  return state == platform::keybag::kExtendedLockStateUnlocked ||
         state == platform::keybag::kExtendedLockStateNoPasscode;
}

void VKTermsAcknowledgementRegistryService::resume() {
  vk_daemon_log()->logDefault("VKTermsAcknowledgementRegistryService: Listening to %@",
                              VKTermsAcknowledgementRegistryProxy::machServiceName());
  ErrorRef error;
  // Failure to listen is only logged: the caller is not told, and the service object stays in
  // place.
  if (server_ && !server_->resume(&error)) {
    vk_daemon_log()->logError("VKTermsAcknowledgementRegistryService: cannot listen: %{public}@",
                              vk_safeDescription(error));
  }
}

// Ends in one of three ways: the stored log, a new empty one when the file is absent or was
// damaged and moved away, or null with an error when the existing file could not be read or moved.
std::shared_ptr<VKTermsEventCollection> VKTermsAcknowledgementRegistryService::loadEvents(ErrorRef* error) {
  const std::string path = pathToTermsEventLog();
  platform::files::removeLeftoverTemporaries(path);
  ErrorRef readError;
  auto data = platform::files::readFile(path, &readError);
  if (!data) {
    // Only a file that does not exist means a first run. Any other read error must not produce an
    // empty log, because the next save would then replace the entries still on disk.
    if (readError && readError->domain() == platform::GeneralError::kDomain &&
        readError->code() == platform::GeneralError::kNoSuchFile) {
      vk_daemon_log()->logDefault("VKTermsAcknowledgementRegistryService: Creating new VKTermsEventCollection");
      return std::make_shared<VKTermsEventCollection>();
    }
    if (error) *error = readError;
    return nullptr;
  }
  ErrorRef decodeError;
  auto collection = VKTermsEventCollection::collectionFromData(*data, &decodeError);
  if (collection) return collection;
  // A damaged log is set aside, never overwritten, and the service goes on with a new one.
  platform::files::logFileTreatedAsAbsent(vk_daemon_log(), path, vk_safeDescription(decodeError));
  const std::string aside = path + ".damaged";
  // The rename replaces an earlier ".damaged" file, so just the latest damaged log is kept. If it
  // fails, the damaged file is still at the main path, and going on with an empty log would let
  // the next save overwrite it; hence the error.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    vk_daemon_log()->logError("VKTermsAcknowledgementRegistryService: cannot set %{public}@ aside: errno %d", path,
                              errno);
    if (error) *error = decodeError;
    return nullptr;
  }
  vk_daemon_log()->logDefault("VKTermsAcknowledgementRegistryService: Creating new VKTermsEventCollection");
  return std::make_shared<VKTermsEventCollection>();
}

// A loaded log is kept for the life of the service, so later changes to the file by others are not
// seen. A failed load is not remembered, and the next call tries again.
std::shared_ptr<VKTermsEventCollection> VKTermsAcknowledgementRegistryService::events(ErrorRef* error) {
  if (!events_) events_ = loadEvents(error);
  return events_;
}

bool VKTermsAcknowledgementRegistryService::saveEvents(ErrorRef* error) {
  // With no log loaded or no change since the last save there is nothing to write, and that counts
  // as success.
  if (!events_ || !events_->dirty()) return true;
  events_->setTermsDigests(true);
  ErrorRef archiveError;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(events_, &archiveError);
  // Switched back before the result is looked at, so a failed archive does not leave the log in
  // memory in its archiving mode.
  events_->setTermsDigests(false);
  if (!data) {
    if (error) *error = archiveError;
    return false;
  }
  ErrorRef writeError;
  const std::string path = pathToTermsEventLog();
  // Run before each write, as the directory may not exist yet. Its own failure is not tested here
  // and shows up as a write error below. The modes give access to the owner alone.
  platform::files::createDirectories(VKDataFilePaths::pathToVeskRegistryStateDirectory(), 0700);
  if (!platform::files::writeFileAtomically(path, *data, 0600, &writeError)) {
    vk_daemon_log()->logError("VKTermsAcknowledgementRegistryService: cannot write %{public}@: %{public}@", path,
                              vk_safeDescription(writeError));
    if (error) *error = writeError;
    return false;
  }
  // Cleared only after the file is written. After a failed save the log stays dirty, so the next
  // save tries again.
  events_->setDirty(false);
  return true;
}

// Counts UTF-16 units without converting: each character is one unit, except those of four bytes,
// which need a surrogate pair. U+0061, U+00E9 and U+1F600 take 1 + 2 + 4 = 7 bytes and count as 1
// + 1 + 2 = 4 units.
size_t VKTermsAcknowledgementRegistryService::utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    // The first byte gives the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xF0 >> 3 is 0x1E, so
    // four. A stray byte counts as one unit and moves on by one, so the loop ends on malformed
    // text too. A sequence cut off at the end just carries i past the size, and nothing beyond the
    // string is read.
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// First half of an add: the tests that need no device record come here, and continueAdd does the
// rest once the delegate has answered. Without a pairing ID the delegate is still asked, though
// continueAdd then does not need a device.
void VKTermsAcknowledgementRegistryService::add_forDeviceID_withCompletion(
    const std::shared_ptr<VKTermsEvent>& event, const std::optional<UUID>& pairingID, AddCompletion completion) {
  auto finish = [completion](const ErrorRef& error) {
    if (completion) completion(error);
  };
  if (!event) {
    finish(termsError(3));
    return;
  }
  if (!isAcknowledgedHere(*event, localDevice(*deviceAttributes_))) {
    finish(termsError(6));
    return;
  }
  auto delegate = delegate_.lock();
  if (!delegate) {
    finish(termsError(4));
    return;
  }
  // The delegate may answer later, so the callback holds the service weakly. If the service has
  // gone by then, the completion still runs, with code 4.
  std::weak_ptr<VKTermsAcknowledgementRegistryService> weakSelf = weak_from_this();
  delegate->termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(
      pairingID, [weakSelf, event, pairingID, finish](const std::shared_ptr<const VKDevice>& device,
                                                      const std::optional<SecureValues>& secureValues) {
        auto self = weakSelf.lock();
        if (!self) {
          finish(termsError(4));
          return;
        }
        self->continueAdd(event, pairingID, device, secureValues, finish);
      });
}

// Second half of an add. The tests run in a fixed order, the first failure decides the error, and
// the log is not touched until all have passed. The completion is called without a test, so it
// must not be empty; add's wrapper sees to that.
void VKTermsAcknowledgementRegistryService::continueAdd(const std::shared_ptr<VKTermsEvent>& event,
                                                        const std::optional<UUID>& pairingID,
                                                        const std::shared_ptr<const VKDevice>& device,
                                                        const std::optional<SecureValues>& secureValues,
                                                        const AddCompletion& completion) {
  // Also guards the use of *device below. Without a pairing ID the terms were shown on this watch
  // itself, and no record is needed.
  if (pairingID && !device) {
    completion(termsError(8));
    return;
  }
  ErrorRef loadError;
  auto log = events(&loadError);
  if (!log) {
    completion(loadError);
    return;
  }
  // Read again because the name may have changed while the delegate was working.
  const LocalDevice local = localDevice(*deviceAttributes_);
  std::optional<std::string> displayName = local.name;
  std::optional<std::string> displaySerial = local.serialNumber;
  // For a paired device, the event must carry the record's localized model as its display name.
  // The model is read without secure values, so it has to be plain text in the record; the serial
  // number may come from the secure values.
  if (pairingID) {
    displayName = recordString(*device, VKDevicePropertyLocalizedModel, std::nullopt);
    displaySerial = recordString(*device, VKDevicePropertySerialNumber, secureValues);
  }
  // An unknown name or serial number fails here and is never matched against an empty string. The
  // order matters: the values are read only after both are known to exist.
  if (!displayName || !displaySerial || event->displayDeviceName() != *displayName ||
      event->displayDeviceSerialNumber() != *displaySerial || !isAcknowledgedHere(*event, local)) {
    completion(termsError(6));
    return;
  }
  // Text of nine units or fewer is refused: "123456789" fails and "1234567890" passes.
  if (event->eventType() == 0 || utf16Length(event->termsText()) <= 9) {
    completion(termsError(3));
    return;
  }
  const double age = platform::Date::now().timeIntervalSinceReferenceDate() - event->eventDate();
  // Allows a minute either way, limits included: an event dated 1000 passes at 1060 and fails at
  // 1061. Written as a negated range so that a date that is not a number is refused as well, since
  // both comparisons are then false.
  if (!(age <= 60 && age >= -60)) {
    completion(termsError(7));
    return;
  }
  log->addObject(event);
  ErrorRef saveError;
  if (!saveEvents(&saveError)) {
    completion(saveError);
    return;
  }
  completion(nullptr);
}

// The pairing ID plays no part in the search; it only goes along to the add that follows a match.
// The newest entry of type 1 or 4 with the same text and this watch's identity decides, and other
// types are passed over.
void VKTermsAcknowledgementRegistryService::checkForAcknowledgement_forDeviceID_withCompletion(
    const std::shared_ptr<VKTermsEvent>& event, const std::optional<UUID>& pairingID, CheckCompletion completion) {
  auto finish = [completion](bool acknowledged, const ErrorRef& error) {
    if (completion) completion(acknowledged, error);
  };
  const LocalDevice local = localDevice(*deviceAttributes_);
  if (!event || !isAcknowledgedHere(*event, local)) {
    finish(false, termsError(8));
    return;
  }
  ErrorRef loadError;
  auto log = events(&loadError);
  if (!log) {
    finish(false, loadError);
    return;
  }
  // Runs from the newest entry back, so a later decision outweighs an earlier one. With types 4
  // then 1 in the log the answer is no; with 1 then 4 it goes on to the add.
  for (auto it = log->rbegin(); it != log->rend(); ++it) {
    const auto& stored = *it;
    vk_daemon_log()->logDefault("Checking terms acceptance event: %@", stored->description());
    if (stored->termsText() != event->termsText() || !isAcknowledgedHere(*stored, local)) continue;
    // A definite no is a normal answer, so it carries no error.
    if (stored->eventType() == 1) {
      finish(false, nullptr);
      return;
    }
    if (stored->eventType() == 4) {
      // Changes the caller's event, which is the one then logged. It still has to pass all of
      // add's tests, so a match with an event dated more than a minute from now is answered with
      // false and code 7. Entries of type 5 do not decide later checks; the search goes past them
      // to the older type 4 entry.
      event->_setEventType(5);
      add_forDeviceID_withCompletion(event, pairingID,
                                     [finish](const ErrorRef& error) { finish(error == nullptr, error); });
      // Leaves the loop at once, because the add may already have changed the collection that the
      // iterators point into.
      return;
    }
  }
  // Nothing in the log decides the question, which means not acknowledged and is no failure.
  finish(false, nullptr);
}

// The sender is known by an ID that the log does not use, so the delegate first turns it into a
// pairing ID. A null event is not tested here: it can be described for the log, and add then
// refuses it with code 3.
void VKTermsAcknowledgementRegistryService::remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
    const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
    const UUID& mxrBTUUID, AddTermsResponseBlock responseBlock) {
  auto respond = [responseBlock](const ErrorRef& error) {
    if (responseBlock) responseBlock(error);
  };
  auto delegate = delegate_.lock();
  if (!delegate) {
    ErrorRef error = termsError(4);
    vk_daemon_log()->logError("VKTermsAcknowlegementRegistryProxy: add:(%@) forBTDeviceID:(%@) error=%@",
                              describe(event), mxrBTUUID.string(), vk_safeDescription(error));
    respond(error);
    return;
  }
  std::weak_ptr<VKTermsAcknowledgementRegistryService> weakSelf = weak_from_this();
  delegate->termsAcknowledgementServiceGetVKIDFromBTID_block(
      mxrBTUUID, [weakSelf, event, respond](const std::optional<UUID>& pairingID) {
        auto self = weakSelf.lock();
        // An unknown sender must stop here, because add takes an empty pairing ID to mean this
        // watch and would compare the event with the wrong device. The code tells the cases apart:
        // 8 for no pairing ID, 4 when the service is gone.
        if (!self || !pairingID) {
          ErrorRef error = termsError(self ? 8 : 4);
          vk_daemon_log()->logError("VKTermsAcknowlegementRegistryProxy: add:(%@) forDeviceID:(%@) error=%@",
                                    describe(event), describe(pairingID), vk_safeDescription(error));
          respond(error);
          return;
        }
        self->add_forDeviceID_withCompletion(event, pairingID, [event, pairingID, respond](const ErrorRef& error) {
          vk_daemon_log()->logDefault("VKTermsAcknowlegementRegistryProxy: add:(%@) forDeviceID:(%@) error=%@",
                                      describe(event), describe(pairingID), vk_safeDescription(error));
          respond(error);
        });
      });
}

// The check twin of the method above, with the same translation and the same codes. Each failure
// on the way answers false together with its error, and a null event is refused by the check
// itself with code 8.
void VKTermsAcknowledgementRegistryService::remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
    const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
    const UUID& mxrBTUUID, CheckTermsResponseBlock responseBlock) {
  auto respond = [responseBlock](bool acknowledged, const ErrorRef& error) {
    if (responseBlock) responseBlock(acknowledged, error);
  };
  auto delegate = delegate_.lock();
  if (!delegate) {
    ErrorRef error = termsError(4);
    vk_daemon_log()->logError(
        "VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forBTDeviceID:(%@) accepted=NO error=%@",
        describe(event), mxrBTUUID.string(), vk_safeDescription(error));
    respond(false, error);
    return;
  }
  std::weak_ptr<VKTermsAcknowledgementRegistryService> weakSelf = weak_from_this();
  delegate->termsAcknowledgementServiceGetVKIDFromBTID_block(
      mxrBTUUID, [weakSelf, event, respond](const std::optional<UUID>& pairingID) {
        auto self = weakSelf.lock();
        if (!self || !pairingID) {
          ErrorRef error = termsError(self ? 8 : 4);
          vk_daemon_log()->logError(
              "VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forDeviceID:(%@) accepted=NO "
              "error=%@",
              describe(event), describe(pairingID), vk_safeDescription(error));
          respond(false, error);
          return;
        }
        // The pairing ID is known to be set here. It is used only if the check finds a match, when
        // the new event is compared with that device's record.
        self->checkForAcknowledgement_forDeviceID_withCompletion(
            event, pairingID, [event, pairingID, respond](bool acknowledged, const ErrorRef& error) {
              vk_daemon_log()->logDefault(
                  "VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forDeviceID:(%@) accepted=%@ "
                  "error=%@",
                  describe(event), describe(pairingID), std::string(acknowledged ? "YES" : "NO"),
                  vk_safeDescription(error));
              respond(acknowledged, error);
            });
      });
}
