// Arbitrary bytes as what the phone sends under the migration key. The first byte picks:
//  0: the bytes are a ciphertext envelope record: it is read, its salt padded and its
//     ciphertext opened with a fixed key; what opens re-seals to the same ciphertext;
//  1: the bytes are a plaintext: sealed the phone's way, put in an envelope, read back
//     and opened, it must come out unchanged;
//  else: the bytes are a bare ciphertext opened with the fixed key.
// Nothing may crash. (The key itself comes from the keychain in the daemon; its time
// derivation is a fixed function of key, salt and date and is no decoder of input.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "platform/log/log.h"

namespace {

using platform::Data;

const Data& fixedKey() {
  static const Data key = [] {
    platform::setStandardErrorLogging(false);
    Data raw(32);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 37 + 1);
    return raw;
  }();
  return key;
}

void open(const Data& ciphertext, const Data& padded) {
  auto plaintext = EPKey::decryptPayloadRaw_withSalt_key(ciphertext, padded, fixedKey());
  if (!plaintext) return;
  auto sealed = EPKey::encryptPayloadRaw_withSalt_key(*plaintext, padded, fixedKey());
  if (!sealed || *sealed != ciphertext) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Data rest(data + 1, data + size);
  switch (data[0]) {
    case 0: {
      auto envelope = VKPBBTMigrationCiphertext::initWithData(rest);
      if (!envelope || !envelope->hasSalt()) return 0;
      auto padded = EPKey::paddedSalt_forEncryption(envelope->salt(), false);
      if (!padded || padded->size() != envelope->salt().size() + 16) std::abort();
      open(envelope->ciphertext(), *padded);
      return 0;
    }
    case 1: {
      if (rest.empty()) return 0;  // an opened payload holds at least one byte
      const Data salt(8, 3);
      auto padded = EPKey::paddedSalt_forEncryption(salt, false);
      auto sealed = padded ? EPKey::encryptPayloadRaw_withSalt_key(rest, *padded, fixedKey()) : std::nullopt;
      if (!sealed) std::abort();
      VKPBBTMigrationCiphertext envelope;
      envelope.setSalt(salt);
      envelope.setCiphertext(*sealed);
      auto read = VKPBBTMigrationCiphertext::initWithData(envelope.data());
      if (!read || read->salt() != salt) std::abort();
      auto opened = EPKey::decryptPayloadRaw_withSalt_key(read->ciphertext(), *padded, fixedKey());
      if (!opened || *opened != rest) std::abort();
      return 0;
    }
    default:
      open(rest, Data(24, 0));
      return 0;
  }
}
