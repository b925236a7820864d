#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/VKCoreFacilities.h"
#include "daemon/foundation/VKFoundationFacilities.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "platform/device/system_version.h"
#include "platform/deviceidentity/deviceidentity.h"
#include "platform/dispatch/queue.h"
#include "platform/http/http.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"
#include "platform/runtime/value.h"

// The identities of the two devices of a pairing: the "watch" fields hold the device
// handed to the report (the paired phone), the "phone" fields, under the "Companion"
// keys, the device that builds it (this watch), whose identity signs the report.
class VKQuentaPairingReportData : public platform::SecureCoding {
 public:
  // This watch's identifiers and version are read through `local`.
  static std::shared_ptr<VKQuentaPairingReportData> initWithDevice_andSecurePropertyStore(
      const std::shared_ptr<const VKDevice>& device, const std::shared_ptr<VKSecureDevicePropertyStore>& store,
      const VKFoundationFacilities& local);
  static bool supportsSecureCoding() { return true; }

  // The present fields only, under their keys.
  platform::Value::Dictionary xmlDictionary() const;

  std::optional<std::string> watchUDID, watchSerial, watchVersion, watchIMEI, watchMEID, watchIMEI2;
  std::optional<std::string> phoneUDID, phoneSerial, phoneIMEI, phoneMEID, phoneIMEI2, phoneVersion;

  std::string className() const override { return "VKQuentaPairingReportData"; }
  // Writes all twelve; reading one back is not supported.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver&) { return nullptr; }

  void _initLocalDeviceInfo(const VKFoundationFacilities& local);
  void _initDeviceInfoFromDevice_andSecurePropertyStore(const std::shared_ptr<const VKDevice>& device,
                                                        const std::shared_ptr<VKSecureDevicePropertyStore>& store);
};

// The signed envelope: the report as an XML property list, the identity's certificate
// and the RSASSA-PKCS1-v1_5 SHA-256 signature over exactly those report bytes.
class VKQuentaPairingReportWrapper : public platform::SecureCoding {
 public:
  // None when the report cannot be serialised or signed (logged). The identity that signs it
  // comes from `identityService`.
  static std::shared_ptr<VKQuentaPairingReportWrapper> initWithQuentaPairingReportData(
      const std::shared_ptr<VKQuentaPairingReportData>& data,
      std::shared_ptr<platform::deviceidentity::IdentityService> identityService);

  platform::Value::Dictionary xmlDictionary() const;

  const std::optional<platform::Data>& pairingInfoXML() const { return pairingInfoXML_; }
  const std::optional<platform::Data>& phoneCertificate() const { return phoneCertificate_; }
  const std::optional<platform::Data>& phoneSignature() const { return phoneSignature_; }
  const platform::DispatchQueueRef& queue() const { return queue_; }

  std::string className() const override { return "VKQuentaPairingReportWrapper"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver&) { return nullptr; }

  std::shared_ptr<platform::deviceidentity::Identity> _copyPhoneIdentity();
  std::optional<platform::Data> _sharedPhoneCertificate();
  std::optional<platform::Data> _phoneCertificateData();
  std::optional<platform::Data> _signatureWithIdentity(const std::shared_ptr<platform::deviceidentity::Identity>& identity);

  // The process keeps the certificate once read; tests start over.
  static void _resetSharedPhoneCertificateForTesting();

 private:
  std::optional<platform::Data> pairingInfoXML_;
  std::optional<platform::Data> phoneCertificate_;
  std::optional<platform::Data> phoneSignature_;
  platform::DispatchQueueRef queue_;
  std::shared_ptr<platform::deviceidentity::IdentityService> identityService_;
};

// Files the signed report with the activation web service over HTTPS, after checking
// that the server presents an Extended Validation certificate for the service's host.
// One per submission; it keeps itself alive until its upload has ended.
class VKQuentaPairingReporter : public platform::http::SessionDelegate,
                                public std::enable_shared_from_this<VKQuentaPairingReporter> {
 public:
  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kURLPreferenceKey = "quentaURL";
  static constexpr const char* kDefaultHost = "activation.orvix.com";
  static constexpr const char* kDefaultURL = "https://activation.orvix.com/deviceservices/activity/pairing";

  static std::shared_ptr<VKQuentaPairingReporter> init(const VKCoreFacilities& facilities,
                                                       const VKFoundationFacilities& local);

  void submitPairingReportWithRegistry_deviceID(const std::shared_ptr<VKRegistryServer>& registry,
                                                const std::optional<platform::UUID>& deviceID);

  // Worked out once per process.
  static std::string _submissionURL();
  static void _resetSubmissionURLForTesting();
  void _sendPairingActivityData(const platform::Data& body);

  void didReceiveChallenge(const std::shared_ptr<platform::http::Session>& session,
                           const platform::http::AuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override;

  const platform::DispatchQueueRef& queue() const { return queue_; }
  std::shared_ptr<VKRegistryServer> registry() const { return registry_.lock(); }
  const std::optional<platform::UUID>& deviceID() const { return deviceID_; }

  std::string className() const { return "VKQuentaPairingReporter"; }

 private:
  VKQuentaPairingReporter(const VKCoreFacilities& facilities, const VKFoundationFacilities& local)
      : facilities_(facilities), local_(local) {}

  VKCoreFacilities facilities_;
  VKFoundationFacilities local_;
  platform::DispatchQueueRef queue_;
  platform::DispatchQueueRef delegateQueue_;
  std::weak_ptr<VKRegistryServer> registry_;
  std::optional<platform::UUID> deviceID_;
};
