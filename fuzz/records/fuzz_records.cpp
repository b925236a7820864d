// Arbitrary bytes into every record's parser and into the property codec. A record that
// parses must re-encode to bytes that parse again and encode the same; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"
#include "framework/veskregistry/VKPBNumber.h"
#include "framework/veskregistry/VKPBSize.h"
#include "framework/veskregistry/VKPBPropertyValue.h"
#include "framework/veskregistry/VKPBProperty.h"
#include "framework/veskregistry/VKPBTermsEvent.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairResponse.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPairingModeResponse.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBMigrationSetKeyResponse.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationResponse.h"
#include "daemon/records/VKPBMigratedAwayRequest.h"
#include "daemon/records/VKPBNSError.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBAddTermsEventResponse.h"
#include "daemon/records/VKPBCheckTermsEventRequest.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "daemon/records/VKPBMigrationKeyForKeychain.h"
#include "daemon/records/VKPBSwitchRecord.h"
#include "daemon/records/VKPBSwitchRecordCollection.h"
#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/records/MTXVeskRegistryMigrationReport.h"
#include "daemon/records/MTXVeskRegistrySwitchReport.h"
#include "daemon/records/MTXVeskRegistryPairingAttemptReport.h"

namespace {

using Codec = VKRemoteObjectClassCPropertyCodec;

// Aborts instead of using assert, so the checks still hold in a build with NDEBUG defined, and the
// fuzzer sees a broken rule as a crash and keeps the input.
void require(bool ok) {
  if (!ok) std::abort();
}

// Gives back the parsed record, or null when the bytes are refused, which is an ordinary outcome
// and not a failure. T needs no common base here: any class with the static initializers and the
// methods called below will do.
template <typename T>
std::shared_ptr<T> check(const uint8_t* data, size_t size) {
  auto r = T::initWithBytes(data, size);
  if (!r) return nullptr;
  // Not byte-equal to the input: unknown fields are dropped, always-written fields added.
  platform::Data again = r->data();
  // The first encoding is the reference from here on: decoding it and encoding once more must give
  // the same bytes. A null result fails before it is dereferenced.
  auto back = T::initWithData(again);
  require(back && back->data() == again);
  (void)back->isEqual(*r);
  (void)r->hash();
  (void)r->dictionaryRepresentation();
  (void)r->description();
  // The copy is held to the same reference bytes, and this has to come before the merge, which may
  // change the copy. Nothing is asked of the merged result except that reaching it does no harm.
  auto c = r->copy();
  require(c->data() == again);
  c->mergeFrom(*r);
  return r;
}

using Check = void (*)(const uint8_t*, size_t);
// Drops the result of check, whose type differs with T, so that every instance has the one
// signature Check and fits in a single table.
template <typename T>
void run(const uint8_t* d, size_t n) {
  (void)check<T>(d, n);
}

// Takes the properties through a full trip: record to dictionary, dictionary to a new record, that
// record to bytes, and back to a dictionary. Input that is no VKPBPropertiesChanged ends here
// quietly.
void codec(const uint8_t* data, size_t size) {
  auto changed = check<VKPBPropertiesChanged>(data, size);
  if (!changed) return;
  platform::Value::Dictionary props = Codec::_unpackProperties(changed->properties());
  // What one end unpacks, the other packs and unpacks to the same dictionary.
  auto repacked = Codec::packProperties_thisIsAllOfThem(props, true);
  // Packing may not fail for anything that was unpacked, an empty dictionary included.
  require(repacked != nullptr);
  // Going through the encoded bytes, not straight to the properties of the repacked record, puts
  // the encoding under test as well.
  auto parsed = VKPBPropertiesChanged::initWithData(repacked->data());
  require(parsed != nullptr);
  // Dictionaries are compared, not bytes, as the repacked record need not match the encoding of
  // the one that came in.
  require(Codec::_unpackProperties(parsed->properties()) == props);
}

}  // namespace

// No byte of the input selects a parser: the whole input, even of size 0, goes to each one, so an
// input found through one record is tried on the others too. Refused input also returns 0, which
// leaves it eligible for the corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A record type is tested on its own only if it has a row here. Order carries no meaning, since
  // each row starts afresh from the same bytes.
  static const Check checks[] = {
    run<VKPBNumber>,
    run<VKPBSize>,
    run<VKPBPropertyValue>,
    run<VKPBProperty>,
    run<VKPBTermsEvent>,
    run<VKPBDeviceWillUnpairRequest>,
    run<VKPBDeviceWillUnpairResponse>,
    run<VKPBPairingModeRequest>,
    run<VKPBPairingModeResponse>,
    run<VKPBPingRequest>,
    run<VKPBPingResponse>,
    run<VKPBWatchMigrationCompletionRequest>,
    run<VKPBMigrationSetKeyRequest>,
    run<VKPBMigrationSetKeyResponse>,
    run<VKPBMigrationRequest>,
    run<VKPBMigrationResponse>,
    run<VKPBMigratedAwayRequest>,
    run<VKPBNSError>,
    run<VKPBPropertiesChanged>,
    run<VKPBPropertyRequest>,
    run<VKPBPropertyResponse>,
    run<VKPBAddTermsEventRequest>,
    run<VKPBAddTermsEventResponse>,
    run<VKPBCheckTermsEventRequest>,
    run<VKPBCheckTermsEventResponse>,
    run<VKPBWatchPairingExtendedMetadata>,
    run<VKPBBTMigrationCiphertext>,
    run<VKPBBTMigrationChallengeWrite>,
    run<VKPBBTMigrationOOBRead>,
    run<VKPBMigrationKeyForKeychain>,
    run<VKPBSwitchRecord>,
    run<VKPBSwitchRecordCollection>,
    run<MTXVeskRegistryRequestReport>,
    run<MTXVeskRegistryMigrationReport>,
    run<MTXVeskRegistrySwitchReport>,
    run<MTXVeskRegistryPairingAttemptReport>,
  };
  for (Check c : checks) c(data, size);
  // Comes after the table, so a VKPBPropertiesChanged that fails to re-encode stops in its own
  // row, and a failure here points to the packing.
  codec(data, size);
  return 0;
}
