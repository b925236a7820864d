// A program built as veskregistryd is: OpenSSL's functions are ours, and the libraries
// come in at the first call. The program's only test, since what it checks first is that
// nothing loaded them before.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/crypto/crypto.h"

namespace platform::crypto {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

Data bytes(std::initializer_list<int> values) {
  Data data;
  for (int v : values) data.push_back(static_cast<uint8_t>(v));
  return data;
}

Data text(const std::string& s) { return Data(s.begin(), s.end()); }

TEST(OpenSSLOnFirstUseTest, TheLibrariesLoadAtTheFirstCallAndEveryFunctionAnswersAsTheirOwn) {
  ASSERT_FALSE(mapped("libcrypto.so"));
  ASSERT_FALSE(mapped("libssl.so"));

  // RFC 7914's PBKDF2-HMAC-SHA256 vector: "passwd", "salt", one iteration.
  const Data expected = bytes({0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91, 0xc2, 0x25,
                               0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65, 0xe6, 0x8b,
                               0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc, 0x49, 0xca, 0x9c, 0xcc, 0xf1, 0x79, 0xb6,
                               0x45, 0x99, 0x16, 0x64, 0xb3, 0x9d, 0x77, 0xef, 0x31, 0x7c, 0x71, 0xb8, 0x45,
                               0xb1, 0xe3, 0x0b, 0xd5, 0x09, 0x11, 0x20, 0x41, 0xd3, 0xa1, 0x97, 0x83});
  EXPECT_EQ(pbkdf2HmacSha256(text("passwd"), text("salt"), 1, 64), expected);
  EXPECT_TRUE(mapped("libcrypto.so"));

  // NIST SP 800-38A, F.5.1: the first block of AES-128 in counter mode.
  AesCtr cipher(bytes({0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c}),
                bytes({0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff}));
  ASSERT_TRUE(cipher.valid());
  Data block = bytes({0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a});
  ASSERT_TRUE(cipher.transform(block.data(), block.size()));
  EXPECT_EQ(block, bytes({0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce}));

  const auto first = randomData(32);
  const auto second = randomData(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace platform::crypto
