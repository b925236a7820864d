#include "platform/runtime/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

namespace {

// Straight from the kernel's generator: a process that only names things (most of them,
// most of the time) never loads and seeds a user-space generator for it.
bool kernelRandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

UUID UUID::random() {
  Bytes bytes;
  if (!kernelRandomBytes(bytes.data(), bytes.size())) {
    // An identifier from a failed random source could collide or be guessed; nothing
    // sound can go on without one.
    std::fprintf(stderr, "platform::UUID::random: the secure random source failed\n");
    std::abort();
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    if (isDashPosition(i + 1)) return std::nullopt;
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::string() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Written into place: every log line about a device makes one.
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[bytes_[i] >> 4];
    out[at++] = kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

bool UUID::isNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace platform

size_t std::hash<platform::UUID>::operator()(const platform::UUID& u) const noexcept {
  // FNV-1a over the 16 bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : u.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}
