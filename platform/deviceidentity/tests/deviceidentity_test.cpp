/*
 * Follows an identity from a stored keychain item to a verified signature, then tries the inputs
 * that identityFromPEM must refuse. The fixture redirects the platform directories and swaps out
 * the installed keychain for each test, and TearDown puts the earlier one back.
 */
#include "platform/deviceidentity/deviceidentity.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "platform/deviceidentity/tests/test_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/testing/temp_dir.h"

namespace platform::deviceidentity {
namespace {

Data sha256(const Data& message) {
  Data digest(32);
  SHA256(message.data(), message.size(), digest.data());
  return digest;
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    previous_ = keychain::Keychain::install(nullptr);
  }
  void TearDown() override { keychain::Keychain::install(previous_); }
  void store(const Data& value) {
    // The label and access group are the ones copyDeviceIdentity queries for; with others the item
    // would not be found.
    keychain::Attributes attributes{kIdentityKeychainLabel, kIdentityKeychainAccessGroup, std::nullopt, false,
                                    keychain::Accessibility::AfterFirstUnlock};
    ASSERT_EQ(keychain::Keychain::shared()->add(attributes, value), keychain::kStatusOK);
  }
  platform::testing::TempDir temp_;
  std::shared_ptr<keychain::Keychain> previous_;
};

TEST_F(DeviceIdentityTest, TheKeychainIdentitySignsWhatItsCertificateVerifies) {
  EXPECT_EQ(IdentityService::shared()->copyDeviceIdentity(), nullptr);  // none stored yet
  // The service returned nullptr just before, and the same shared service must find the item now,
  // so a miss may not be cached.
  store(testing::makeIdentityPEM());
  auto identity = IdentityService::shared()->copyDeviceIdentity();
  ASSERT_TRUE(identity);
  auto certificate = identity->certificateData();
  ASSERT_TRUE(certificate);
  auto key = identity->copyPrivateKey();
  ASSERT_TRUE(key);
  // 256 bytes are the modulus of a 2048-bit key, and an RSA signature is as long as the modulus.
  EXPECT_EQ(key->blockSize(), 256u);
  Data message{'<', 'p', 'l', 'i', 's', 't', '>'};
  auto signature = key->signSHA256Digest(sha256(message));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 256u);
  // The verifier gets the message itself, while the signer got only its digest.
  EXPECT_TRUE(testing::verifySignature(*certificate, message, *signature));
  Data other{'x'};
  EXPECT_FALSE(testing::verifySignature(*certificate, other, *signature));
  EXPECT_FALSE(key->signSHA256Digest(Data(31)));  // not a SHA-256 digest
}

TEST(IdentityFromPEMTest, RefusesIncompleteOrMismatchedIdentities) {
  // Two identities are needed so that the mixed case below joins a well-formed key to a
  // well-formed certificate, leaving the mismatch as the sole ground for refusal.
  Data one = testing::makeIdentityPEM(1024);
  Data two = testing::makeIdentityPEM(1024);
  std::string a(one.begin(), one.end());
  std::string b(two.begin(), two.end());
  // Cutting at the certificate header works because the key comes first in the text.
  auto keyOf = [](const std::string& pem) { return pem.substr(0, pem.find("-----BEGIN CERTIFICATE-----")); };
  auto certOf = [](const std::string& pem) { return pem.substr(pem.find("-----BEGIN CERTIFICATE-----")); };
  auto parse = [](const std::string& text) { return identityFromPEM(Data(text.begin(), text.end())); };
  EXPECT_TRUE(parse(a));
  EXPECT_FALSE(parse(keyOf(a)));
  EXPECT_FALSE(parse(certOf(a)));
  EXPECT_FALSE(parse(keyOf(a) + certOf(b)));  // a key that is not the certificate's
  EXPECT_FALSE(parse("garbage"));
  EXPECT_FALSE(identityFromPEM(Data()));
}

}  // namespace
}  // namespace platform::deviceidentity
