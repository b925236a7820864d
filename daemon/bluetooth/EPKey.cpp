/*
 * Turns the stored migration key into payload encryption and back. On the way out, encryptPayload
 * draws a salt, pads it, derives a key for the current time window, appends a digest to the
 * plaintext and runs the cipher; the envelope carries the salt so that the receiver can repeat the
 * derivation. decryptPayload reverses this and tries the neighbouring windows too, using the
 * digest to tell which derived key was right. The key bytes are read from the keychain during each
 * operation and are not held in a member. Failures come back as an empty optional, a null pointer
 * or false.
 */
#include "daemon/bluetooth/EPKey.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/uuid.h"

namespace {

// AES-CTR over the whole of `input`, through the streams the cipher reads and writes: the
// cipher's result and what it wrote.
std::pair<int32_t, platform::Data> cryptAESCTR(platform::Data input, const platform::Data& key) {
  // The written bytes are collected after both streams are closed. When the cipher fails part way,
  // the pair still holds what was written up to then, so callers check the result before using the
  // data.
  platform::MemoryInputStream in(std::move(input));
  platform::MemoryOutputStream out;
  in.open();
  out.open();
  int32_t result = EPCryptStreamAESCTR(in, out, key);
  in.close();
  out.close();
  return {result, out.data()};
}

constexpr size_t kChunk = 16384;
constexpr size_t kDigestLength = 32;
// Also returned for a wrong key length, a cipher that could not be set up and a failed transform,
// so the number in a log does not tell these cases apart.
constexpr int32_t kWriteFailed = -36;

platform::LogRef keyLog() { return vk_daemon_log(); }

}  // namespace

// Counter mode combines the data with a key stream, so this one routine both encrypts and
// decrypts, and the output is as long as the input. One cipher object serves the whole stream,
// which lets the counter run on from chunk to chunk.
int32_t EPCryptStreamAESCTR(platform::InputStream& input, platform::OutputStream& output, const platform::Data& key) {
  if (key.size() != 32) return kWriteFailed;
  platform::crypto::AesCtr cipher(key, EPKey::initialCounterBlock());
  if (!cipher.valid()) return kWriteFailed;
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    ptrdiff_t n = input.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    if (!cipher.transform(buffer.data(), size_t(n))) return kWriteFailed;
    // A stream may accept fewer bytes than offered: of 16384 bytes it might take 10000, and the
    // next pass offers the remaining 6384. A result of zero counts as failure, since otherwise
    // this loop could spin forever.
    size_t done = 0;
    while (done < size_t(n)) {
      ptrdiff_t written = output.write(buffer.data() + done, size_t(n) - done);
      if (written <= 0) return kWriteFailed;
      done += size_t(written);
    }
  }
  return 0;
}

// Both sides must start from the same 16 bytes, or decryption yields noise and the digest check
// fails. As the block is constant, the key stream depends on the key alone; the fresh salt behind
// each derived key is what makes it differ between payloads.
const platform::Data& EPKey::initialCounterBlock() {
  static const platform::Data block = {0x5a, 0x1e, 0x9c, 0x3b, 0x7d, 0x20, 0x4f, 0x86,
                                       0xa1, 0xc4, 0xe0, 0x7b, 0x93, 0xd2, 0x5f, 0x68};
  return block;
}

// Null when the handle has no manager or the manager is of another type; keyName then falls back
// to an empty name.
std::shared_ptr<EPKeymaster> EPKey::keymaster() const {
  return std::dynamic_pointer_cast<EPKeymaster>(_resourceManager);
}

std::string EPKey::keyName() const {
  auto manager = keymaster();
  return manager ? manager->name() : std::string();
}

std::shared_ptr<VKPBMigrationKeyForKeychain> EPKey::key() const {
  auto item = EPKeychain::retrieveKeyWithName_keychainGroup(keyName(), EPKeychain::kMigration2Group);
  if (!item) return nullptr;
  return VKPBMigrationKeyForKeychain::initWithData(*item);
}

// Uses a fixed item name in the first group, so unlike key() it does not depend on the keymaster's
// name.
std::optional<platform::Data> EPKey::legacyKey() const {
  return EPKeychain::retrieveKeyWithName_keychainGroup(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup);
}

// The record wins when both items exist. The raw item is used when the record is absent, does not
// parse or has no key field.
std::optional<platform::Data> EPKey::keyBytes() const {
  if (auto record = key(); record && record->hasKey()) return record->key();
  return legacyKey();
}

std::optional<platform::Data> EPKey::keyBytesFor(const char* operation) const {
  auto bytes = keyBytes();
  if (!bytes) keyLog()->logError("EPKey: %s: Failed to retrieve key from keychain", operation);
  return bytes;
}

std::optional<platform::Data> EPKey::randomData(size_t length) {
  auto bytes = platform::crypto::randomData(length);
  if (!bytes) keyLog()->logError("EPKey: Error creating random bytes");
  return bytes;
}

// The flag picks the UUID whose 16 bytes are appended, so an 8-byte salt becomes 24 bytes. Since
// the two directions pad differently, they derive different keys from the same salt, and a payload
// made by encryptPayload does not decrypt with this side's own decryptPayload.
std::optional<platform::Data> EPKey::paddedSalt_forEncryption(const std::optional<platform::Data>& salt,
                                                              bool forEncryption) {
  auto uuid = platform::UUID::fromString(forEncryption ? kEncryptionPaddingUUID : kDecryptionPaddingUUID);
  if (!uuid) {
    keyLog()->logError("EPKey: salt padder malformed UUID");
    return std::nullopt;
  }
  if (!salt) {
    keyLog()->logError("EPKey: padded salt something something");
    return std::nullopt;
  }
  platform::Data padded = *salt;
  padded.insert(padded.end(), uuid->bytes().begin(), uuid->bytes().end());
  if (padded.size() != salt->size() + 16) {
    keyLog()->logError("EPKey: padded salt something something");
    return std::nullopt;
  }
  return padded;
}

std::shared_ptr<VKPBMigrationKeyForKeychain> EPKey::keyFromData(const platform::Data& rawKey) {
  auto record = std::make_shared<VKPBMigrationKeyForKeychain>();
  record->setKey(rawKey);
  int32_t version = 0;
  // The version must be positive. Four random bytes read as a signed number are negative about
  // half the time (FF FF FF FF is -1), and zero is refused too, so the draw repeats until it lands
  // in 1 to 2147483647.
  while (version < 1) {
    auto bytes = randomData(4);
    if (!bytes) return nullptr;
    uint32_t v = 0;
    std::memcpy(&v, bytes->data(), 4);
    version = static_cast<int32_t>(v);
  }
  record->setKeyVersion(version);
  return record;
}

// The password is the counter and the stored key together, so a 32-byte key arrives here as 40
// bytes. The result is 32 bytes long because EPCryptStreamAESCTR refuses any other key length.
std::optional<platform::Data> EPKey::derivedKeyFrom_salt(const platform::Data& password, const platform::Data& salt) {
  if (password.size() < 32) {
    keyLog()->logError("EPKeychain: derivedKeyFrom Missing key or something");
    return std::nullopt;
  }
  int status = 0;
  auto derived = platform::crypto::pbkdf2HmacSha256(password, salt, kIterations, 32, &status);
  if (!derived) {
    keyLog()->logError("EPKey: derivedKeyFrom Failed to create key (%{public}@)", std::to_string(status));
  }
  return derived;
}

// The password is the number of the 300-second window, shifted by keyIndex, followed by the key.
// At 1000 seconds after the reference date the window is 1000 / 300 = 3, so indexes -1, 0 and 1
// give counters 2, 3 and 4.
std::optional<platform::Data> EPKey::timeDerivedKeyFrom_keyIndex_salt_date(const platform::Data& key, int64_t keyIndex,
                                                                           const platform::Data& salt,
                                                                           const platform::Date& date) {
  if (keyIndex < -1 || keyIndex > 1) {
    keyLog()->logError("EPKeychain: Key index out-of-range");
    return std::nullopt;
  }
  const double seconds = date.timeIntervalSinceReferenceDate();
  uint64_t t = 0;
  // Converting a double that does not fit the integer type is undefined in C++, so large values
  // are clamped first. The limit is the largest double below 2^64.
  if (seconds >= 18446744073709549568.0) {
    t = std::numeric_limits<uint64_t>::max();
  } else if (seconds > 0) {  // NaN and negative times stay 0
    t = static_cast<uint64_t>(seconds);
  }
  // Fractions are cut off, so a date less than one second after the reference date is refused as
  // well.
  if (t == 0) {
    keyLog()->logError("EPKeychain: timeDerivedKeyFrom Arggh! Time is negative!");
    return std::nullopt;
  }
  const int64_t counter = static_cast<int64_t>(t / 300) + keyIndex;
  platform::Data password(8);
  // The counter is laid out lowest byte first whatever the host's byte order, because the peer
  // must build the same password: 3 becomes 03 followed by seven zero bytes. A counter of -1,
  // possible in the first window with index -1, becomes eight FF bytes.
  const uint64_t bits = static_cast<uint64_t>(counter);
  for (size_t i = 0; i < 8; ++i) password[i] = uint8_t(bits >> (8 * i));
  password.insert(password.end(), key.begin(), key.end());
  auto derived = derivedKeyFrom_salt(password, salt);
  std::fill(password.begin(), password.end(), 0);
  return derived;
}

std::optional<platform::Data> EPKey::timeDerivedKeyFrom_keyIndex_salt(const platform::Data& key, int64_t keyIndex,
                                                                      const platform::Data& salt) {
  return timeDerivedKeyFrom_keyIndex_salt_date(key, keyIndex, salt, platform::Date::now());
}

std::optional<platform::Data> EPKey::encryptPayloadRaw_withSalt_key(const platform::Data& plaintext,
                                                                    const platform::Data&,
                                                                    const platform::Data& derivedKey) {
  // The digest is taken over the plaintext and encrypted along with it, behind it. A 10-byte
  // plaintext therefore gives 42 bytes of ciphertext.
  platform::Data digest = VKSHA256(plaintext);
  if (digest.size() != kDigestLength) {
    keyLog()->logError("EPKey: encryptPayloadRaw:withSalt:key: Failed to sha plaintext");
    return std::nullopt;
  }
  platform::Data input = plaintext;
  input.insert(input.end(), digest.begin(), digest.end());
  auto [result, output] = cryptAESCTR(std::move(input), derivedKey);
  if (result != 0) {
    keyLog()->logError("EPKey: encryptPayloadRaw:withSalt:key: Could not encrypt payload (%{public}@)",
                       std::to_string(result));
    return std::nullopt;
  }
  return output;
}

std::optional<platform::Data> EPKey::decryptPayloadRaw_withSalt_key(const platform::Data& ciphertext,
                                                                    const platform::Data&,
                                                                    const platform::Data& derivedKey) {
  if (derivedKey.empty()) {
    keyLog()->logError("EPKey: decryptPayloadRaw:withSalt:key: Failed to retrieve key from keychain");
    return std::nullopt;
  }
  auto [result, output] = cryptAESCTR(ciphertext, derivedKey);
  // At least one plaintext byte must precede the 32-byte digest, so 33 bytes is the shortest input
  // accepted. The check also keeps the iterator arithmetic below within the buffer.
  if (result != 0 || output.size() < kDigestLength + 1) return std::nullopt;
  platform::Data plaintext(output.begin(), output.end() - kDigestLength);
  platform::Data digest(output.end() - kDigestLength, output.end());
  // A wrong key still decrypts to bytes of the right length; this comparison is what exposes it.
  // The mismatch is not logged, since the caller may simply be trying the wrong window.
  if (VKSHA256(plaintext) != digest) return std::nullopt;
  return plaintext;
}

std::optional<platform::Data> EPKey::encryptPayloadRaw_withSalt_date(const platform::Data& plaintext,
                                                                     const platform::Data& paddedSalt,
                                                                     const platform::Date& date) const {
  auto bytes = keyBytesFor("encryptPayloadRaw:withSalt:date");
  if (!bytes) return std::nullopt;
  auto derived = timeDerivedKeyFrom_keyIndex_salt_date(*bytes, 0, paddedSalt, date);
  if (!derived) {
    keyLog()->logError("EPKey: encryptPayloadRaw:withSalt:date: Failed to create time derived key");
    return std::nullopt;
  }
  return encryptPayloadRaw_withSalt_key(plaintext, paddedSalt, *derived);
}

std::optional<platform::Data> EPKey::decryptPayloadRaw_withSalt_date(const platform::Data& ciphertext,
                                                                     const platform::Data& paddedSalt,
                                                                     const platform::Date& date) const {
  auto bytes = keyBytesFor("decryptPayloadRaw:withSaltdate");
  if (!bytes) return std::nullopt;
  // The current window is tried first because each attempt costs a full key derivation. A payload
  // made at 1199 seconds (window 3) and opened at 1201 (window 4) fails with index 0 and succeeds
  // with -1; index 1 covers a sender whose clock runs ahead.
  for (int64_t index : {int64_t(0), int64_t(-1), int64_t(1)}) {
    auto derived = timeDerivedKeyFrom_keyIndex_salt_date(*bytes, index, paddedSalt, date);
    if (!derived) continue;
    if (auto plaintext = decryptPayloadRaw_withSalt_key(ciphertext, paddedSalt, *derived)) return plaintext;
  }
  keyLog()->logError("EPKey: decryptPayloadRaw:withSalt:date: Could not decrypt and verify payload");
  return std::nullopt;
}

std::optional<platform::Data> EPKey::encryptPayload(const platform::Data& plaintext) const {
  // Stops before any salt is drawn when there is no key, and logs the failure under this method's
  // name. The bytes themselves are fetched again in encryptPayloadRaw_withSalt_date.
  if (!keyBytesFor("encryptPayload")) return std::nullopt;
  auto salt = randomData(kSaltLength);
  if (!salt) {
    keyLog()->logError("EPKey: Error creating random salt");
    return std::nullopt;
  }
  auto padded = paddedSalt_forEncryption(salt, true);
  if (!padded) {
    keyLog()->logError("EPKey: no padded salt");
    return std::nullopt;
  }
  auto ciphertext = encryptPayloadRaw_withSalt_date(plaintext, *padded, platform::Date::now());
  if (!ciphertext) return std::nullopt;
  VKPBBTMigrationCiphertext envelope;
  // The envelope holds the salt without its padding; the receiver adds the padding for its own
  // direction.
  envelope.setSalt(*salt);
  envelope.setCiphertext(*ciphertext);
  return envelope.data();
}

std::optional<platform::Data> EPKey::decryptPayload(const platform::Data& data) const {
  if (!keyBytesFor("decryptPayload")) return std::nullopt;
  auto envelope = VKPBBTMigrationCiphertext::initWithData(data);
  std::optional<platform::Data> padded;
  if (envelope && envelope->hasSalt()) {
    padded = paddedSalt_forEncryption(envelope->salt(), false);
  }
  // An envelope that does not parse, one without a salt and a failed padding all end here, which
  // is why envelope can be dereferenced below.
  if (!padded) {
    keyLog()->logError("EPKey: no padded salt");
    return std::nullopt;
  }
  return decryptPayloadRaw_withSalt_date(envelope->ciphertext(), *padded, platform::Date::now());
}

bool EPKey::storeKey(const platform::Data& rawKey) const {
  auto record = keyFromData(rawKey);
  const std::string name = keyName();
  // All removals come before the first store. The keymaster's name may equal the raw item's name,
  // and removing it from the first group later would then delete the raw bytes just written.
  EPKeychain::removeKeyWithName_keychainGroup(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup);
  EPKeychain::removeKeyWithName_keychainGroup(name, EPKeychain::kMigrationGroup);
  EPKeychain::removeKeyWithName_keychainGroup(name, EPKeychain::kMigration2Group);
  bool rawStored =
      EPKeychain::storeKeyWithData_name_keychainGroup(rawKey, EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup);
  // A null record, left by a failed random draw, skips this store and makes the whole call report
  // failure.
  bool recordStored =
      record && EPKeychain::storeKeyWithData_name_keychainGroup(record->data(), name, EPKeychain::kMigration2Group);
  if (rawStored && recordStored) return true;
  // Each placeholder shows name and group for an item that failed and stays blank for one that was
  // stored.
  clientLog()->logError("EPKey: Unable to store key %@ %@",
                        rawStored ? std::string() : std::string(EPKeychain::kRawKeyName) + "/" +
                                                        EPKeychain::kMigrationGroup,
                        recordStored ? std::string() : name + "/" + EPKeychain::kMigration2Group);
  return false;
}
