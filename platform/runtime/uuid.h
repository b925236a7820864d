#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 16-byte identifier. The string form is canonical: upper-case 8-4-4-4-12.
class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  UUID() = default;  // the nil UUID
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's secure random source.
  static UUID random();
  // Accepts either case; nullopt for anything that is not exactly 8-4-4-4-12 hex.
  static std::optional<UUID> fromString(std::string_view text);

  std::string string() const;
  std::string description() const { return string(); }
  const Bytes& bytes() const { return bytes_; }
  bool isNil() const;

  auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
  size_t operator()(const platform::UUID& u) const noexcept;
};
