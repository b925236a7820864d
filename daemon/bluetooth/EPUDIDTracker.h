#pragma once

// Whether this device is still the one on which the registry's state was saved: the
// SHA-256 digest of the device's unique identifier is kept in a small archive in the
// registry state directory and compared with the digest of the current identifier.

#include <memory>
#include <optional>
#include <string>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"

class EPUDIDData : public platform::SecureCoding {
 public:
  static constexpr const char* kUDIDSHA256Key = "UDIDSHA256";

  EPUDIDData() = default;
  // A record whose stored digest is that of the given string.
  static std::shared_ptr<EPUDIDData> initWithTestUDID(const std::string& udid);

  static bool supportsSecureCoding() { return true; }
  using DeviceAttributesRef = std::shared_ptr<platform::deviceattributes::DeviceAttributes>;

  // The digest of the device's current unique identifier, read at each call; nullopt
  // when the device answers none.
  static std::optional<platform::Data> UDIDSHA256(const DeviceAttributesRef& deviceAttributes);

  // True when the live digest differs from the stored one (or either is missing).
  bool UDIDChanged(const DeviceAttributesRef& deviceAttributes) const;
  // Stores the live digest; the record keeps the service for its archive.
  void resetUDID(const DeviceAttributesRef& deviceAttributes);
  const std::optional<platform::Data>& storedUDIDSHA256() const { return _UDIDSHA256; }

  // Writes the live digest (of the service last reset with), not the stored one.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"EPUDIDData", &initWithCoder};
  static void registerArchivedClass();

  std::string className() const override { return "EPUDIDData"; }

 private:
  std::optional<platform::Data> _UDIDSHA256;
  DeviceAttributesRef _deviceAttributes;
};

// Synchronous and queue-less: its maker reads and writes through it on the maker's own thread.
class EPUDIDTracker {
 public:
  // From the "testDeviceUDID" preference of "com.orvix.veskregistry" when set, otherwise
  // from the UDID file (a missing or damaged file is logged and leaves no record). The
  // device attributes answer the live identifier.
  explicit EPUDIDTracker(EPUDIDData::DeviceAttributesRef deviceAttributes);

  // Stores the live digest and writes it to the UDID file atomically; a failure is
  // logged and leaves the file as it was.
  void writeUDID();
  // True when there is no record or the record's digest is not the live one.
  bool UDIDChanged() const;

  std::string className() const { return "EPUDIDTracker"; }

 private:
  EPUDIDData::DeviceAttributesRef _deviceAttributes;
  std::shared_ptr<EPUDIDData> _data;
};
