#pragma once

// Whether this device is still the one on which the registry's state was saved: the
// SHA-256 digest of the device's unique identifier is kept in a small archive in the
// registry state directory and compared with the digest of the current identifier.

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"

class EPUDIDData : public platform::SecureCoding {
 public:
  static constexpr const char* kUDIDSHA256Key = "UDIDSHA256";

  EPUDIDData() = default;
  // A record whose stored digest is that of the given string.
  static std::shared_ptr<EPUDIDData> initWithTestUDID(const std::string& udid);

  static bool supportsSecureCoding() { return true; }
  // The digest of the device's current unique identifier, read at each call; nullopt
  // when the device answers none.
  static std::optional<platform::Data> UDIDSHA256();

  // True when the live digest differs from the stored one (or either is missing).
  bool UDIDChanged() const;
  // Stores the live digest.
  void resetUDID();
  const std::optional<platform::Data>& storedUDIDSHA256() const { return _UDIDSHA256; }

  // Writes the live digest, not the stored one.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"EPUDIDData", &initWithCoder};
  static void registerArchivedClass();

  std::string className() const override { return "EPUDIDData"; }

 private:
  std::optional<platform::Data> _UDIDSHA256;
};

class EPUDIDTracker {
 public:
  // From the "testDeviceUDID" preference of "com.orvix.veskregistry" when set, otherwise
  // from the UDID file (a missing or damaged file is logged and leaves no record).
  EPUDIDTracker();

  // Stores the live digest and writes it to the UDID file atomically; a failure is
  // logged and leaves the file as it was.
  void writeUDID();
  // True when there is no record or the record's digest is not the live one.
  bool UDIDChanged() const;

  std::string className() const { return "EPUDIDTracker"; }

 private:
  std::shared_ptr<EPUDIDData> _data;
};
