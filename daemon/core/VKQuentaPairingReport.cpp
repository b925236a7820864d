/*
 * Builds a signed report about a pair of devices and uploads it by HTTPS POST. Identifiers from
 * the registry's device and from the local getters are gathered in a data object, which a wrapper
 * serialises to XML, signs with the device identity and joins to the identity's certificate. The
 * reporter does that inside a registry read block, then serialises the wrapper's dictionary as the
 * request body and uploads it. The session calls back into the reporter to validate the server,
 * and the upload's completion records a metric. The certificate and the submission URL are cached
 * for the process, each behind its own mutex.
 */
#include "daemon/core/VKQuentaPairingReport.h"

#include <chrono>
#include <mutex>

#include "daemon/foundation/MTXMetricSubmission.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/device/property_list_writer.h"
#include "platform/device/system_version.h"
#include "platform/time/clock.h"

namespace {

using platform::Data;
using platform::ErrorRef;
using platform::Value;
namespace http = platform::http;

// Gives nothing both for an absent key and for a value that is not a string, so callers need not
// tell the two apart.
std::optional<std::string> stringIn(const Value::Dictionary& properties, const char* key) {
  auto it = properties.find(Value(key));
  if (it == properties.end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

// This watch's value for a published key, read straight through its getter: the report is
// made on the registry's queue, not the one a property monitor belongs to. A getter that
// fails counts as missing, as it does in the monitor.
std::optional<std::string> localString(const VKFoundationFacilities& local, const char* key) {
  const auto& getters = VKLocalPropertyMonitor::getterTable();
  auto it = getters.find(key);
  if (it == getters.end()) return std::nullopt;
  try {
    const std::optional<Value> value = it->second(local);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
  } catch (...) {
    return std::nullopt;
  }
}

// A device's value for a key, a secure placeholder resolved through the store.
std::optional<std::string> deviceString(const VKDevice& device, const char* key,
                                        const std::shared_ptr<VKSecureDevicePropertyStore>& store) {
  const Value* value = device.valueForProperty(key);
  if (!value) return std::nullopt;
  // Tested before the plain string case, so that a placeholder is either resolved to its real
  // value or dropped. Without a store the field is simply missing from the report.
  if (VKSecureDevicePropertyID::fromValue(*value)) {
    if (!store) return std::nullopt;
    auto resolved = store->resolve(*value);
    if (!resolved || !resolved->asString()) return std::nullopt;
    return *resolved->asString();
  }
  if (!value->asString()) return std::nullopt;
  return *value->asString();
}

// Drops the literal "Unknown" so that it is not reported as if it were an identifier. The match is
// exact: "Unknown" becomes nothing, while "unknown" or an empty string passes through unchanged.
std::optional<std::string> knownCellular(std::optional<std::string> value) {
  if (value && *value == "Unknown") return std::nullopt;
  return value;
}

// An absent value adds no key at all, which keeps null values out of the property list.
void put(Value::Dictionary& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[Value(key)] = Value(*value);
}

// Guards the certificate below. Each wrapper has its own queue, so the queues alone would not keep
// two wrappers from filling the cache at once.
std::mutex gCertificateMutex;
std::optional<Data> gSharedCertificate;  // DER of the identity's certificate, once read

// Guards the cached URL below, which is shared by all reporters of the process.
std::mutex gURLMutex;
std::optional<std::string> gSubmissionURL;

// Meant for differences only: the monotonic clock does not jump when the wall clock is set. A
// reading of 2,500,000,000 ns gives 2.5.
double monotonicSeconds() {
  return static_cast<double>(platform::Clock::monotonicNanos()) / 1e9;
}

}  // namespace

// --- VKQuentaPairingReportData ---

std::shared_ptr<VKQuentaPairingReportData> VKQuentaPairingReportData::initWithDevice_andSecurePropertyStore(
    const std::shared_ptr<const VKDevice>& device, const std::shared_ptr<VKSecureDevicePropertyStore>& store,
    const VKFoundationFacilities& local) {
  auto data = std::make_shared<VKQuentaPairingReportData>();
  data->_initLocalDeviceInfo(local);
  data->_initDeviceInfoFromDevice_andSecurePropertyStore(device, store);
  return data;
}

void VKQuentaPairingReportData::_initLocalDeviceInfo(const VKFoundationFacilities& local) {
  phoneUDID = localString(local, VKDevicePropertyUDID);
  phoneSerial = localString(local, VKDevicePropertySerialNumber);
  phoneIMEI = localString(local, VKDevicePropertyIMEI);
  phoneMEID = localString(local, VKDevicePropertyMEID);
  phoneIMEI2 = localString(local, VKDevicePropertyIMEI2);
  // Kept in a local variable because the dictionary pointer taken next points into it.
  Value version = local.systemVersion->dictionary();
  if (const auto* d = version.asDictionary()) phoneVersion = stringIn(*d, platform::device::kSystemVersionMarketingVersionKey);
}

void VKQuentaPairingReportData::_initDeviceInfoFromDevice_andSecurePropertyStore(
    const std::shared_ptr<const VKDevice>& device, const std::shared_ptr<VKSecureDevicePropertyStore>& store) {
  // A null device leaves all the watch fields empty, and the report then carries only the
  // "Companion" keys.
  if (!device) return;
  watchUDID = deviceString(*device, VKDevicePropertyUDID, store);
  watchSerial = deviceString(*device, VKDevicePropertySerialNumber, store);
  // Read straight from the device, without going through the secure store; a version that is not a
  // string is left out.
  if (const Value* version = device->valueForProperty(VKDevicePropertySystemVersion); version && version->asString()) {
    watchVersion = *version->asString();
  }
  // The three cellular identifiers also pass through the "Unknown" filter, so a device that
  // reports "Unknown" for its IMEI yields a report without that key.
  watchIMEI = knownCellular(deviceString(*device, VKDevicePropertyIMEI, store));
  watchMEID = knownCellular(deviceString(*device, VKDevicePropertyMEID, store));
  watchIMEI2 = knownCellular(deviceString(*device, VKDevicePropertyIMEI2, store));
}

// Each field with its key, in the dictionary and in the archive alike.
using ReportField = std::optional<std::string> VKQuentaPairingReportData::*;
// The one place that ties a field to its key. A new field has to be added here, or neither the
// dictionary nor the archive will contain it; changing a key changes both formats.
constexpr std::pair<ReportField, const char*> kReportFields[] = {
    {&VKQuentaPairingReportData::watchUDID, "UniqueDeviceID"},
    {&VKQuentaPairingReportData::watchSerial, "SerialNumber"},
    {&VKQuentaPairingReportData::watchVersion, "SystemVersion"},
    {&VKQuentaPairingReportData::watchIMEI, "InternationalMobileEquipmentIdentity"},
    {&VKQuentaPairingReportData::watchMEID, "MobileEquipmentIdentifier"},
    {&VKQuentaPairingReportData::watchIMEI2, "InternationalMobileEquipmentIdentity2"},
    {&VKQuentaPairingReportData::phoneUDID, "CompanionUniqueDeviceID"},
    {&VKQuentaPairingReportData::phoneSerial, "CompanionSerialNumber"},
    {&VKQuentaPairingReportData::phoneIMEI, "CompanionInternationalMobileEquipmentIdentity"},
    {&VKQuentaPairingReportData::phoneMEID, "CompanionMobileEquipmentIdentifier"},
    {&VKQuentaPairingReportData::phoneIMEI2, "CompanionInternationalMobileEquipmentIdentity2"},
    {&VKQuentaPairingReportData::phoneVersion, "CompanionSystemVersion"},
};

// Walks the table through member pointers. With only a UDID and a serial number set on the watch
// side, for example, the result has just "UniqueDeviceID" and "SerialNumber".
Value::Dictionary VKQuentaPairingReportData::xmlDictionary() const {
  Value::Dictionary out;
  for (const auto& [field, key] : kReportFields) put(out, key, this->*field);
  return out;
}

// Unlike the dictionary, the archive gets an entry for each key, with an empty Value standing for
// an absent field.
void VKQuentaPairingReportData::encodeWithCoder(platform::KeyedArchiver& coder) const {
  for (const auto& [field, key] : kReportFields) {
    const auto& value = this->*field;
    coder.encodeValue_forKey(value ? Value(*value) : Value(), key);
  }
}

// --- VKQuentaPairingReportWrapper ---

std::shared_ptr<VKQuentaPairingReportWrapper> VKQuentaPairingReportWrapper::initWithQuentaPairingReportData(
    const std::shared_ptr<VKQuentaPairingReportData>& data,
    std::shared_ptr<platform::deviceidentity::IdentityService> identityService) {
  if (!data) return nullptr;
  auto wrapper = std::make_shared<VKQuentaPairingReportWrapper>();
  wrapper->identityService_ = std::move(identityService);
  ErrorRef error;
  // Serialised once and kept, because the signature covers these exact bytes. They are later
  // embedded as a data value in the outer property list; serialising the fields again for sending
  // could produce different bytes and break the signature.
  wrapper->pairingInfoXML_ = platform::device::xmlDataFromPropertyList(Value(data->xmlDictionary()), &error);
  if (!wrapper->pairingInfoXML_) {
    vk_daemon_log()->logError("Failed to serialize Quenta pairing report property list because of %{public}@",
                              vk_safeDescription(error));
    return nullptr;
  }
  if (wrapper->pairingInfoXML_->empty()) {
    vk_daemon_log()->logError("Could not serialize Quenta pairing report");
    return nullptr;
  }
  // Has to exist before the certificate is fetched, since that read is dispatched onto it.
  wrapper->queue_ = platform::DispatchQueue::create("com.orvix.VeskRegistry.QuentaPairingReportData");
  wrapper->phoneCertificate_ = wrapper->_phoneCertificateData();
  // The cached certificate is plain data without a private key, so the identity itself is fetched
  // again for signing. Certificate and signature belong together as long as the service returns
  // the same identity both times.
  auto identity = wrapper->_copyPhoneIdentity();
  wrapper->phoneSignature_ = wrapper->_signatureWithIdentity(identity);
  identity.reset();
  // Certificate and signature are both required, so a wrapper that is handed out has all three of
  // its parts.
  if (!wrapper->phoneCertificate_ || !wrapper->phoneSignature_) {
    vk_daemon_log()->logError("Quenta pairing report is not properly signed- failing to init");
    return nullptr;
  }
  return wrapper;
}

std::shared_ptr<platform::deviceidentity::Identity> VKQuentaPairingReportWrapper::_copyPhoneIdentity() {
  auto identity = identityService_->copyDeviceIdentity();
  if (!identity) vk_daemon_log()->logError("Could not retrieve device identity");
  return identity;
}

// Fetches the certificate on the wrapper's queue and under the process-wide mutex, then returns a
// copy. The local variable may be captured by reference because the read has finished, inline or
// through sync, before this method returns.
std::optional<Data> VKQuentaPairingReportWrapper::_sharedPhoneCertificate() {
  std::optional<Data> certificate;
  auto read = [this, &certificate] {
    std::lock_guard lock(gCertificateMutex);
    // Only a successful read fills the cache. After a failure it stays empty, and the next call
    // asks the identity service again.
    if (!gSharedCertificate) {
      if (auto identity = _copyPhoneIdentity()) gSharedCertificate = identity->certificateData();
      if (!gSharedCertificate) vk_daemon_log()->logError("Could not retrieve device certificate");
    }
    certificate = gSharedCertificate;
  };
  // Runs inline when already on the queue, because a sync onto the current serial queue would
  // deadlock.
  if (queue_ && !queue_->isCurrent()) queue_->sync(read);
  else read();
  return certificate;
}

std::optional<Data> VKQuentaPairingReportWrapper::_phoneCertificateData() {
  auto certificate = _sharedPhoneCertificate();
  if (!certificate) {
    vk_daemon_log()->logError("Can't create device certificate data");
    return std::nullopt;
  }
  // An empty certificate counts as a failure, which makes the wrapper's construction fail as well.
  if (certificate->empty()) {
    vk_daemon_log()->logError("Could not retrieve device certificate data");
    return std::nullopt;
  }
  return certificate;
}

// Hashes the serialised report and has the private key sign the digest, so pairingInfoXML_ must be
// set before this is called. A null identity gives no signature; _copyPhoneIdentity has already
// logged that case.
std::optional<Data> VKQuentaPairingReportWrapper::_signatureWithIdentity(
    const std::shared_ptr<platform::deviceidentity::Identity>& identity) {
  if (!identity || !pairingInfoXML_) return std::nullopt;
  const Data digest = VKSHA256(*pairingInfoXML_);
  auto key = identity->copyPrivateKey();
  if (!key) {
    vk_daemon_log()->logError("Could not copy private key");
    return std::nullopt;
  }
  // A key that reports a block size of zero is treated as unusable, and no signature is attempted.
  if (key->blockSize() == 0) {
    vk_daemon_log()->logError("Could not get signature length");
    return std::nullopt;
  }
  auto signature = key->signSHA256Digest(digest);
  if (!signature) {
    vk_daemon_log()->logError("Could not sign message hash");
    return std::nullopt;
  }
  return signature;
}

void VKQuentaPairingReportWrapper::_resetSharedPhoneCertificateForTesting() {
  std::lock_guard lock(gCertificateMutex);
  gSharedCertificate.reset();
}

// The outer property list: the report's XML goes in as an opaque data value, not as a nested
// dictionary, so the signed bytes reach the receiver unchanged.
Value::Dictionary VKQuentaPairingReportWrapper::xmlDictionary() const {
  Value::Dictionary out;
  if (pairingInfoXML_) out[Value("PairingInfoXML")] = Value(*pairingInfoXML_);
  if (phoneCertificate_) out[Value("CompanionDeviceCertificate")] = Value(*phoneCertificate_);
  if (phoneSignature_) out[Value("CompanionDeviceSignature")] = Value(*phoneSignature_);
  return out;
}

void VKQuentaPairingReportWrapper::encodeWithCoder(platform::KeyedArchiver& coder) const {
  auto encode = [&coder](const std::optional<Data>& value, const char* key) {
    coder.encodeValue_forKey(value ? Value(*value) : Value(), key);
  };
  encode(pairingInfoXML_, "PairingInfoXML");
  encode(phoneCertificate_, "CompanionDeviceCertificate");
  encode(phoneSignature_, "CompanionDeviceSignature");
}

// --- VKQuentaPairingReporter ---

std::shared_ptr<VKQuentaPairingReporter> VKQuentaPairingReporter::init(const VKCoreFacilities& facilities,
                                                                       const VKFoundationFacilities& local) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr is needed
  // anyway, since sending calls shared_from_this().
  std::shared_ptr<VKQuentaPairingReporter> reporter(new VKQuentaPairingReporter(facilities, local));
  reporter->queue_ = platform::DispatchQueue::create("com.orvix.VeskRegistry.quentaPairingReporter");
  return reporter;
}

// The preference is consulted on the first call only. A missing, non-string or empty value selects
// the default URL, and a later change to the preference has no effect until the cache is reset.
std::string VKQuentaPairingReporter::_submissionURL() {
  std::lock_guard lock(gURLMutex);
  if (!gSubmissionURL) {
    auto preferences = VKPreferences::initWithDomain(kPreferencesDomain);
    auto value = preferences->objectForKeyedSubscript(kURLPreferenceKey);
    if (value && value->asString() && !value->asString()->empty()) gSubmissionURL = *value->asString();
    else gSubmissionURL = kDefaultURL;
  }
  return *gSubmissionURL;
}

void VKQuentaPairingReporter::_resetSubmissionURLForTesting() {
  std::lock_guard lock(gURLMutex);
  gSubmissionURL.reset();
}

// Collects and signs the report under the registry's read block, then serialises the envelope and
// starts the upload outside it. A missing device ID or registry, or a failed build, ends the
// submission before anything is sent.
void VKQuentaPairingReporter::submitPairingReportWithRegistry_deviceID(const std::shared_ptr<VKRegistryServer>& registry,
                                                                       const std::optional<platform::UUID>& deviceID) {
  if (!deviceID) {
    vk_daemon_log()->logError("Pairing reporter asked to submit with a nil device");
    return;
  }
  if (!registry) return;
  std::shared_ptr<VKQuentaPairingReportWrapper> wrapper;
  const platform::UUID id = *deviceID;
  // The block writes to the local wrapper by reference and the result is used right afterwards, so
  // this relies on the block having run before the call returns.
  registry->grabRegistryWithReadBlock(
      [this, &wrapper, id](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store& store) {
        // A missing collection gives a null device, and the report is then built from the local
        // values alone.
        std::shared_ptr<const VKDevice> device = collection ? collection->objectForKeyedSubscript(id) : nullptr;
        auto data = VKQuentaPairingReportData::initWithDevice_andSecurePropertyStore(device, store, local_);
        if (!data) {
          vk_daemon_log()->logError("Failed to create Quenta pairing report data");
          return;
        }
        vk_daemon_log()->logError("Created Quenta pairing report data");
        wrapper = VKQuentaPairingReportWrapper::initWithQuentaPairingReportData(data, facilities_.deviceIdentity);
        if (!wrapper) {
          vk_daemon_log()->logError("Failed to create Quenta pairing report");
          return;
        }
        vk_daemon_log()->logError("Created Quenta pairing report wrapper");
      });
  if (!wrapper) return;
  // Stored before sending, because the upload's completion looks the device up again through both.
  // The registry is held weakly, so a pending upload does not keep it alive.
  registry_ = registry;
  deviceID_ = deviceID;
  ErrorRef error;
  auto body = platform::device::xmlDataFromPropertyList(Value(wrapper->xmlDictionary()), &error);
  if (!body) {
    vk_daemon_log()->logError("Failed to serialize Quenta pairing report property list because of %{public}@",
                              vk_safeDescription(error));
    vk_daemon_log()->logError("Could not archive Quenta pairing report");
    return;
  }
  vk_daemon_log()->logDefault("Sending Quenta pairing report");
  _sendPairingActivityData(*body);
}

// Uploads the body in a session of its own that is ephemeral and neither accepts nor stores
// cookies. The reporter is the session's delegate, so the server's challenge arrives at
// didReceiveChallenge.
void VKQuentaPairingReporter::_sendPairingActivityData(const Data& body) {
  http::SessionConfiguration configuration;
  configuration.ephemeral = true;
  configuration.acceptCookies = false;
  configuration.cookieStorage = false;
  delegateQueue_ = platform::DispatchQueue::create("com.orvix.VeskRegistry.QuentaPairingReporter");
  // Requires that a shared_ptr already owns the reporter, which init provides.
  auto self = shared_from_this();
  auto session = facilities_.http->sessionWithConfiguration(configuration, self, delegateQueue_);
  if (!session) {
    vk_daemon_log()->logError("Could not send Quenta pairing report error %{public}@", std::string("no session"));
    return;
  }
  http::Request request;
  request.url = _submissionURL();
  request.method = "POST";
  // Taken before the upload starts, so the reported duration covers the whole exchange, including
  // the server validation.
  const double start = monotonicSeconds();
  // The completion holds the reporter until the upload has ended.
  session->uploadTask(request, body,
                      [self, session, start](const std::optional<Data>&, const std::optional<http::Response>& response,
                                             const ErrorRef& error) mutable {
                        if (error) {
                          vk_daemon_log()->logError("Could not send Quenta pairing report error %{public}@",
                                                    vk_safeDescription(error));
                        } else {
                          // Without an HTTP response the status is 0. An HTTP error does not count
                          // as a transport error: a 500 also takes this branch and is passed to
                          // the metric as 500.
                          long status = response && response->isHTTP ? response->statusCode : 0;
                          double duration = monotonicSeconds() - start;
                          // Null if the registry has gone away during the upload; the device then
                          // stays null and no metric is submitted.
                          auto registry = self->registry();
                          std::shared_ptr<const VKDevice> device;
                          if (registry && self->deviceID_) {
                            const platform::UUID id = *self->deviceID_;
                            // The device is looked up anew instead of being kept from the
                            // submission, so one removed in the meantime is noticed. As before,
                            // the result is read straight after the call.
                            registry->grabRegistryWithReadBlock(
                                [&device, id](const VKRegistryServer::Collection& collection,
                                              const VKRegistryServer::Store&) {
                                  if (collection) device = collection->objectForKeyedSubscript(id);
                                });
                          }
                          if (device) {
                            MTXMetricSubmission::submitRequestReportWithDevice_requestType_duration_andResponseCode(
                                device, "quentaPairingReport", duration, static_cast<uint32_t>(status));
                            vk_daemon_log()->logDefault("Quenta pairing report successfully sent with response code %ld",
                                                        status);
                          } else {
                            vk_daemon_log()->logError("Quenta pairing report failed because the device disappeared");
                          }
                        }
                        // Reached on success and on error alike. The session is invalidated while
                        // the completion still holds it; then the completion's own references to
                        // session and reporter are dropped, so that they do not keep each other
                        // alive. Resetting the captures is why the lambda is mutable.
                        session->invalidateAndCancel();
                        session.reset();
                        self.reset();
                      });
}

// Accepts the server only if the challenge is for server trust, the chain evaluates as valid for
// the expected host and the certificate is marked Extended Validation. Each path calls the
// completion exactly once, through either refuse or accept.
void VKQuentaPairingReporter::didReceiveChallenge(const std::shared_ptr<http::Session>& session,
                                                  const http::AuthenticationChallenge& challenge,
                                                  ChallengeCompletion completion) {
  vk_daemon_log()->logDefault("Starting server validation");
  const std::string host = challenge.protectionSpace.host;
  // Both helpers hold copies of what they need, because they may run after this method has
  // returned.
  auto refuse = [host, completion] {
    vk_daemon_log()->logError("Refusing suspicious server connection to %{public}@", host);
    completion(http::ChallengeDisposition::CancelAuthenticationChallenge);
  };
  auto accept = [completion] {
    vk_daemon_log()->logDefault("Accepting server connection");
    completion(http::ChallengeDisposition::UseCredential);
  };
  // Other kinds of challenge, such as a request for a password, are cancelled instead of being
  // left to default handling.
  if (challenge.protectionSpace.authenticationMethod != http::kAuthenticationMethodServerTrust) {
    vk_daemon_log()->logError("Authentication method is not server trust, it is %{public}@",
                              challenge.protectionSpace.authenticationMethod);
    refuse();
    return;
  }
  auto trust = challenge.serverTrust;
  if (!trust) {
    vk_daemon_log()->logError("Missing server trust");
    refuse();
    return;
  }
  trust->setNetworkFetchAllowed(true);
  // Always the service's own host, also when the preference points the URL elsewhere.
  trust->setSSLServerPolicyHostname(kDefaultHost);
  // Runs on the reporter's own queue, not the session's delegate queue. The callback captures the
  // trust object to keep it alive until the result has been read.
  trust->evaluateAsync(queue_, [trust, refuse, accept](http::TrustResult result) {
    // Despite its name, Unspecified is the ordinary success result of a trust evaluation: the
    // chain is valid and the user has set no explicit trust for it. Any other result is refused.
    if (result != http::TrustResult::Unspecified) {
      vk_daemon_log()->logError("SSL validation failed, trust result was %ld", static_cast<long>(result));
      refuse();
      return;
    }
    auto information = trust->copyResult();
    if (!information) {
      vk_daemon_log()->logError("No trust result information found");
      refuse();
      return;
    }
    vk_daemon_log()->logDefault("Trust result information: %@", Value(*information).description());
    auto ev = information->find(Value(http::kTrustExtendedValidationKey));
    // The key must be present, hold a boolean and be true. An absent key, a false value or one of
    // another type leads to refusal, even though the chain itself was valid.
    if (ev != information->end() && ev->second.isBool() && *ev->second.asBool()) {
      vk_daemon_log()->logDefault("Extended Validation certificate confirmed");
      accept();
    } else {
      vk_daemon_log()->logError("Not an Extended Validation certificate");
      refuse();
    }
  });
}
