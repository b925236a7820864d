/*
 * Checks the crypto functions against known vectors and at the edges of what they accept: zero
 * lengths, zero iterations, and keys or counters of the wrong size. Refusals show as an empty
 * optional or a false return. The random-failure switch is state shared across the process, so the
 * test that sets it has to restore it.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::crypto {
namespace {

Data fromHex(const std::string& hex) {
  Data out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Crypto, RandomDataHasTheLengthAskedAndCanBeMadeToFail) {
  auto a = randomData(32), b = randomData(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomData(0), Data{});
  // The switch outlives this test, so the check below is an EXPECT: a failed ASSERT would return
  // with the failure still on.
  testing::setRandomFailure(true);
  EXPECT_FALSE(randomData(8));
  testing::setRandomFailure(false);
  EXPECT_TRUE(randomData(8));
}

TEST(Crypto, Pbkdf2MatchesTheReferenceVectorAndRefusesEmptyRequests) {
  // 99 is neither outcome, so reading 0 later proves the call wrote it.
  int status = 99;
  auto key = pbkdf2HmacSha256(dataFromString("passwd"), dataFromString("salt"), 1, 32, &status);
  ASSERT_TRUE(key);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(hexString(*key), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_FALSE(pbkdf2HmacSha256(dataFromString("p"), {}, 0, 32, &status));
  EXPECT_NE(status, 0);
  EXPECT_FALSE(pbkdf2HmacSha256(dataFromString("p"), {}, 1, 0));
}

TEST(Crypto, AesCtrMatchesTheReferenceVectorInAnySplitAndRefusesBadSizes) {
  const Data key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Data counter = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Data plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string expected = "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5";
  // 5 and 31 stop inside a 16-byte block, so the second call must go on with the unused keystream;
  // 0 makes the first call empty.
  for (size_t split : {size_t(0), size_t(5), size_t(16), size_t(31)}) {
    Data bytes = plain;
    AesCtr cipher(key, counter);
    ASSERT_TRUE(cipher.valid());
    ASSERT_TRUE(cipher.transform(bytes.data(), split));
    ASSERT_TRUE(cipher.transform(bytes.data() + split, bytes.size() - split));
    EXPECT_EQ(hexString(bytes), expected) << split;
  }
  EXPECT_FALSE(AesCtr(Data(31), counter).valid());
  EXPECT_FALSE(AesCtr(key, Data(15)).valid());
  uint8_t byte = 0;
  EXPECT_FALSE(AesCtr(Data(3), counter).transform(&byte, 1));
}

}  // namespace
}  // namespace platform::crypto
