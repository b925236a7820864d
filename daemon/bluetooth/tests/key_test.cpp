/*
 * Tests the sealing of migration payloads with keys derived from a stored raw key, a salt and the
 * time. The fixture puts a key into a fake keychain and plays the other phone with the static
 * EPKey functions, so envelopes can be exchanged in both directions. Later tests change the date,
 * single bytes, the stored items or the random source and expect a refusal. The last test covers
 * the separate AES-CTR stream function.
 */
#include "daemon/bluetooth/EPKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "platform/crypto/crypto.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::Data;
using platform::Date;

// A window boundary well after the reference date, and a time inside that window.
constexpr double kWindow = 300;
// This is 600,000,017 seconds: 2,000,000 whole windows of 300 plus 17, so a shift of up to 282
// seconds forward stays in the same window.
const Date kInWindowN(kWindow * 2'000'000 + 17);

// Steps by 7 and wraps at 256, so the data is repeatable and another first byte gives other data;
// bytes(8, 3) starts 3, 10, 17.
Data bytes(size_t n, uint8_t first) {
  Data d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(first + i * 7);
  return d;
}

class KeyTest : public ::testing::Test {
 protected:
  // The raw key has to be in the keychain before the tests use the key. The keymaster and the key
  // are then made on the queue they belong to.
  KeyTest() {
    keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, rawKey);
    onQueue([&] {
      keymaster = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
          "migration", false, unlock, nullptr, queue);
      key = keymaster->newKeyWithDelegate(owner);
    });
  }
  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }

  // The phone's side: it pads the other way round.
  Data peerEnvelope(const Data& plaintext, const Date& date, const Data& keyBytes) {
    Data salt = bytes(8, 3);
    // The device seals with true and opens with false, so the phone's side seals with false and
    // opens with true. Only the 8-byte salt travels; each side rebuilds the padded one.
    auto padded = EPKey::paddedSalt_forEncryption(salt, false);
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(keyBytes, 0, *padded, date);
    auto ciphertext = EPKey::encryptPayloadRaw_withSalt_key(plaintext, *padded, *derived);
    VKPBBTMigrationCiphertext envelope;
    envelope.setSalt(salt);
    envelope.setCiphertext(*ciphertext);
    return envelope.data();
  }
  // Derives with index 0 only and tries no neighbouring window, so the date has to lie in the
  // window the payload was sealed in.
  std::optional<Data> peerOpen(const Data& data, const Date& date) {
    auto envelope = VKPBBTMigrationCiphertext::initWithData(data);
    if (!envelope) return std::nullopt;
    auto padded = EPKey::paddedSalt_forEncryption(envelope->salt(), true);
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, *padded, date);
    return EPKey::decryptPayloadRaw_withSalt_key(envelope->ciphertext(), *padded, *derived);
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ScopedFakeKeychain keychain;
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.key");
  // Built from the queue and the shared key bag, so both members above have to exist first.
  std::shared_ptr<EPUnlockAssertionManager> unlock = EPUnlockAssertionManager::initWithQueue(queue, platform::keybag::KeyBag::shared());
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPKeymaster> keymaster;
  std::shared_ptr<EPKey> key;
  Data rawKey = bytes(32, 11);
};

TEST_F(KeyTest, PayloadsTravelBothWaysWithThePeerButNotBackToTheSameSide) {
  ASSERT_EQ(key->availability(), EPResourceAvailabilityResourceIsAvailable);
  const Data plaintext = platform::dataFromString("challenge and phone name");

  auto sealed = key->encryptPayload(plaintext);
  ASSERT_TRUE(sealed);
  auto envelope = VKPBBTMigrationCiphertext::initWithData(*sealed);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->salt().size(), 8u);
  // Sealing adds 32 bytes: the 24 bytes of this text become 56.
  EXPECT_EQ(envelope->ciphertext().size(), plaintext.size() + 32);
  EXPECT_EQ(peerOpen(*sealed, Date::now()), plaintext);
  EXPECT_FALSE(key->decryptPayload(*sealed)) << "the paddings differ by direction";

  EXPECT_EQ(key->decryptPayload(peerEnvelope(plaintext, Date::now(), rawKey)), plaintext);
  EXPECT_NE(key->encryptPayload(plaintext), sealed) << "a new salt each time";
  EXPECT_FALSE(logs.contains(platform::hexString(rawKey)));
}

// Sealed in the window starting at 600,000,000, the payload opens 300 seconds earlier or later but
// not 600, which leaves room for clocks that differ a little.
TEST_F(KeyTest, APayloadIsAcceptedOnlyInItsWindowAndTheTwoBeside) {
  auto padded = EPKey::paddedSalt_forEncryption(bytes(8, 1), true);
  // The same padded salt is used for sealing and opening, so the date is the only thing that
  // changes between the rows.
  auto sealed = key->encryptPayloadRaw_withSalt_date(platform::dataFromString("p"), *padded, kInWindowN);
  ASSERT_TRUE(sealed);
  struct Case {
    double shift;
    bool opens;
  };
  for (const Case& c : {Case{-kWindow, true}, Case{0, true}, Case{kWindow, true}, Case{2 * kWindow, false},
                        Case{-2 * kWindow, false}}) {
    auto opened = key->decryptPayloadRaw_withSalt_date(*sealed, *padded, kInWindowN.dateByAddingTimeInterval(c.shift));
    EXPECT_EQ(opened.has_value(), c.opens) << c.shift;
  }
}

TEST_F(KeyTest, AnyChangedByteOrAnEmptyPlaintextIsRejected) {
  auto sealed = peerEnvelope(platform::dataFromString("a longer payload"), Date::now(), rawKey);
  auto envelope = VKPBBTMigrationCiphertext::initWithData(sealed);
  ASSERT_TRUE(envelope);
  // Covers the first byte, one further in and the last one; the 16-byte text gives 48 bytes, so
  // the last position is 47.
  for (size_t at : {size_t(0), size_t(9), envelope->ciphertext().size() - 1}) {
    Data changed = envelope->ciphertext();
    changed[at] ^= 0x01;
    VKPBBTMigrationCiphertext tampered = *envelope;
    tampered.setCiphertext(changed);
    EXPECT_FALSE(key->decryptPayload(tampered.data())) << at;
  }
  // The ciphertext is untouched, but another salt leads to another derived key.
  VKPBBTMigrationCiphertext otherSalt = *envelope;
  otherSalt.setSalt(bytes(8, 4));
  EXPECT_FALSE(key->decryptPayload(otherSalt.data()));
  VKPBBTMigrationCiphertext noSalt = *envelope;
  noSalt.setSalt(std::nullopt);
  // Emptying the log ties the line checked below to the call without a salt.
  logs.clear();
  EXPECT_FALSE(key->decryptPayload(noSalt.data()));
  EXPECT_TRUE(logs.contains("EPKey: no padded salt"));
  EXPECT_FALSE(key->decryptPayload(platform::dataFromString("\xff\xff")));

  // An empty text seals to 32 bytes, one short of the 33 that opening asks for, so an empty
  // payload can be made but never accepted.
  auto empty = peerEnvelope({}, Date::now(), rawKey);
  EXPECT_EQ(VKPBBTMigrationCiphertext::initWithData(empty)->ciphertext().size(), 32u);
  EXPECT_FALSE(key->decryptPayload(empty)) << "at least 33 bytes";
}

// A raw key needs at least 24 bytes, and the padded salt is the 8-byte salt grown to 24. Indexes
// beyond the neighbouring windows are refused.
TEST_F(KeyTest, DerivationRefusesShortKeysBadIndexesAndEarlyDates) {
  auto salt = *EPKey::paddedSalt_forEncryption(bytes(8, 1), true);
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_TRUE(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(bytes(24, 0), 0, salt, kInWindowN));
  EXPECT_FALSE(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(bytes(23, 0), 0, salt, kInWindowN));
  EXPECT_FALSE(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 2, salt, kInWindowN));
  EXPECT_FALSE(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, -2, salt, kInWindowN));
  // The values up to 0.5 show that a time must do more than be positive. NaN needs its own row
  // because it compares false with every number and would slip past a simple "less than" check.
  for (double t : {0.0, -5.0, 0.5, std::nan("")}) {
    EXPECT_FALSE(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, salt, Date(t))) << t;
  }
  EXPECT_TRUE(logs.contains("EPKeychain: timeDerivedKeyFrom Arggh! Time is negative!"));
  // The same window gives the same key; the next index is the next window's key.
  EXPECT_EQ(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, salt, kInWindowN),
            EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, salt, kInWindowN.dateByAddingTimeInterval(200)));
  // Index 1 at 17 seconds into a window gives the key of index 0 one window later, which is how
  // neighbouring windows can be tried from one date.
  EXPECT_EQ(EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 1, salt, kInWindowN),
            EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, salt, kInWindowN.dateByAddingTimeInterval(kWindow)));

  // The key is found but has only 20 bytes, so encryption fails in the derivation and not in the
  // lookup.
  keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, bytes(20, 0));
  EXPECT_FALSE(key->encryptPayload(platform::dataFromString("p")));
  EXPECT_FALSE(EPKey::paddedSalt_forEncryption(std::nullopt, true));
}

TEST_F(KeyTest, MissingKeyOrRandomnessFailsWithoutAnEnvelope) {
  // The failure switch must be turned off again, or the missing key checked further down would be
  // hidden behind the failing salt.
  platform::crypto::testing::setRandomFailure(true);
  EXPECT_FALSE(key->encryptPayload(platform::dataFromString("p")));
  EXPECT_TRUE(logs.contains("EPKey: Error creating random salt"));
  // Making a key record needs random data as well, so it fails together with the salt.
  EXPECT_FALSE(EPKey::keyFromData(rawKey));
  platform::crypto::testing::setRandomFailure(false);

  keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, std::nullopt);
  EXPECT_FALSE(key->encryptPayload(platform::dataFromString("p")));
  EXPECT_TRUE(logs.contains("EPKey: encryptPayload: Failed to retrieve key from keychain"));
  EXPECT_FALSE(key->decryptPayload(peerEnvelope({1}, Date::now(), rawKey)));
  EXPECT_TRUE(logs.contains("EPKey: decryptPayload: Failed to retrieve key from keychain"));
}

TEST_F(KeyTest, TheRecordItemsKeyIsPreferredAndStoreKeyWritesBothItems) {
  // The version depends on random data, so many rounds are made to catch a value below 1 that a
  // single one would probably miss.
  for (int i = 0; i < 300; ++i) {
    auto record = EPKey::keyFromData(rawKey);
    ASSERT_TRUE(record);
    ASSERT_GE(record->keyVersion(), 1);
    EXPECT_TRUE(record->hasKeyVersion());
  }
  const Data other = bytes(32, 99);
  // The record item now holds another key than the raw item: key() and decryption follow the
  // record, while legacyKey() still returns the raw one.
  keychain.fake->setItem("migration", EPKeychain::kMigration2Group, EPKey::keyFromData(other)->data());
  ASSERT_TRUE(key->key());
  EXPECT_EQ(key->key()->key(), other);
  EXPECT_EQ(key->legacyKey(), rawKey);
  EXPECT_EQ(key->decryptPayload(peerEnvelope({5, 6}, Date::now(), other)), (Data{5, 6}));

  const Data fresh = bytes(32, 200);
  // One call writes two forms, the plain bytes to one access group and a key record to the other,
  // so both readers find the same key.
  EXPECT_TRUE(key->storeKey(fresh));
  EXPECT_EQ(keychain.fake->item("migration", EPKeychain::kMigrationGroup), fresh);
  auto stored = VKPBMigrationKeyForKeychain::initWithData(*keychain.fake->item("migration", EPKeychain::kMigration2Group));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key(), fresh);

  // A failing keychain has to show in the result and in the log, without the key's bytes appearing
  // there.
  keychain.fake->storesSucceed = false;
  EXPECT_FALSE(key->storeKey(fresh));
  EXPECT_TRUE(logs.contains("EPKey: Unable to store key"));
  EXPECT_FALSE(logs.contains(platform::hexString(fresh)));
}

// Output that takes a few bytes at a time, or stops taking any.
class DribblingOutput : public platform::OutputStream {
 public:
  explicit DribblingOutput(size_t step, size_t limit) : step_(step), limit_(limit) {}
  ptrdiff_t write(const uint8_t* b, size_t n) override {
    // Takes the least of what is offered, the step and the space left. The data never grows past
    // the limit, so the subtraction can't wrap, and a full output returns 0.
    size_t take = std::min({n, step_, limit_ - data.size()});
    data.insert(data.end(), b, b + take);
    return ptrdiff_t(take);
  }
  Data data;

 private:
  size_t step_, limit_;
};

TEST(EPCryptStreamAESCTR, StreamsInChunksAndReportsAFullOutput) {
  const Data key = bytes(32, 5);
  // The input has 32,868 bytes, and the trailing 100 make sure that a short last piece is handled
  // too.
  const Data input = bytes(16384 * 2 + 100, 1);
  Data expected = input;
  // The reference transforms everything in one call from the same first counter block, so equal
  // output shows that the counter runs on correctly between pieces.
  platform::crypto::AesCtr reference(key, EPKey::initialCounterBlock());
  ASSERT_TRUE(reference.transform(expected.data(), expected.size()));

  platform::MemoryInputStream in(input);
  // Each write takes at most 1000 bytes, so the function has to go on with the rest after a short
  // write or the output would have gaps.
  DribblingOutput out(1000, SIZE_MAX);
  EXPECT_EQ(EPCryptStreamAESCTR(in, out, key), 0);
  EXPECT_EQ(out.data, expected);

  platform::MemoryInputStream again(input);
  // Holds only 20,000 of the 32,868 bytes, so the stream fails midway and the function returns its
  // error code.
  platform::MemoryOutputStream full(20000);
  EXPECT_EQ(EPCryptStreamAESCTR(again, full, key), -36);
  platform::MemoryInputStream third(input);
  platform::MemoryOutputStream any;
  // A 16-byte key is refused with the same code, so the caller can't tell it from a write failure.
  EXPECT_EQ(EPCryptStreamAESCTR(third, any, bytes(16, 0)), -36);
}

}  // namespace
