/*
 * Drives the pairing reporter from a device ID to the HTTP request and checks what is sent, logged
 * and counted. A submission reads the paired phone from the registry and this watch's own values
 * from the simulated attributes, signs the report with the identity in the keychain and posts it
 * to a simulated server. That server plays the authentication challenge and the response, so tests
 * can vary either one. Tests that expect a delivery call storeIdentity before submit, and addPhone
 * as well when the report should describe a phone.
 */
#include <gtest/gtest.h>

#include "daemon/core/VKQuentaPairingReport.h"
#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/property_list.h"
#include "platform/device/system_version.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/deviceidentity/tests/test_identity.h"
#include "platform/diagnostics/sim/simulated_diagnostics.h"
#include "platform/http/sim/simulated_http.h"
#include "platform/keychain/keychain.h"
#include "platform/prefs/preferences.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/files/paths.h"

namespace {

using platform::Data;
using platform::UUID;
using platform::Value;
namespace attr = platform::deviceattributes::key;
namespace http = platform::http;

// The caller must already know that v holds a dictionary, because the pointer is followed without
// a check. The result refers into v and must not outlive it.
const Value::Dictionary& dict(const Value& v) { return *v.asDictionary(); }

class QuentaReportTest : public ::testing::Test {
 protected:
  // The system root, the keychain, the phone certificate and the submission URL are process-wide,
  // so each test starts by replacing or resetting them. The previous root and keychain are kept
  // for TearDown. The directories are redirected before the registry is created, so that it works
  // in the temporary directory.
  void SetUp() override {
    temp_.usePlatformDirectories();
    previousRoot_ = platform::paths::setSystemRootDirectory(temp_.path());
    previousKeychain_ = platform::keychain::Keychain::install(nullptr);
    VKQuentaPairingReportWrapper::_resetSharedPhoneCertificateForTesting();
    VKQuentaPairingReporter::_resetSubmissionURLForTesting();
    // This watch.
    attributes_.setAnswer(attr::kUniqueDeviceID, Value("watch-udid"));
    attributes_.setAnswer(attr::kSerialNumber, Value("W0001"));
    // The watch's IMEI is deliberately "Unknown", the same text as the phone's, to show that the
    // two devices' identifiers are treated differently in the report.
    attributes_.setAnswer(attr::kInternationalMobileEquipmentIdentity, Value("Unknown"));
    attributes_.setAnswer(attr::kMobileEquipmentIdentifier, Value("WMEID"));
    attributes_.setAnswer(attr::kInternationalMobileEquipmentIdentity2, Value("WIMEI2"));
    version_.setDictionary({{Value(platform::device::kSystemVersionMarketingVersionKey), Value("11.2")}});
    registry_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  }
  // Pending work is drained first, while the registry and the test keychain still exist. The
  // registry is then released before the keychain and root are put back, so it does not outlive
  // the environment it was created in.
  void TearDown() override {
    env_.runUntilIdle();
    registry_.reset();
    platform::keychain::Keychain::install(previousKeychain_);
    platform::paths::setSystemRootDirectory(previousRoot_);
  }

  // Adds a freshly made identity under the label and access group of the platform's device
  // identity. A test that leaves this call out exercises the path with no identity. The PEM bytes
  // are kept so that a test can search the log for them.
  void storeIdentity() {
    identityPEM_ = platform::deviceidentity::testing::makeIdentityPEM();
    platform::keychain::Attributes attributes{platform::deviceidentity::kIdentityKeychainLabel,
                                              platform::deviceidentity::kIdentityKeychainAccessGroup, std::nullopt,
                                              false, platform::keychain::Accessibility::AfterFirstUnlock};
    ASSERT_EQ(platform::keychain::Keychain::shared()->add(attributes, identityPEM_), platform::keychain::kStatusOK);
  }

  // The paired phone's record: its serial number kept as a secure value, its IMEI unknown.
  void addPhone() {
    // The block returns the change to make and the registry applies it. The block uses phoneID_
    // through this, and the queue is drained before addPhone returns, so the record is in place
    // for the next submission.
    registry_->grabRegistryWithWriteBlockAsync(
        [this](const VKRegistryServer::Collection&, const VKRegistryServer::Store& store) -> std::optional<VKDeviceCollectionDiff> {
          // The store hands back an identifier for the secret, and the record holds that
          // identifier instead of "P0042". The report must therefore look the serial number up
          // again to show its text.
          auto serial = store->storeSecureProperty(Value("P0042"));
          VKDevicePropertyDiffs diffs{
              {VKDevicePropertyUDID, VKDevicePropertyDiffType::set(Value("phone-udid"))},
              {VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(serial->value())},
              {VKDevicePropertySystemVersion, VKDevicePropertyDiffType::set(Value("19.1"))},
              {VKDevicePropertyIMEI, VKDevicePropertyDiffType::set(Value("Unknown"))},
              {VKDevicePropertyMEID, VKDevicePropertyDiffType::set(Value("PMEID"))},
          };
          return VKDeviceCollectionDiff(
              std::map<UUID, VKDeviceDiffType>{{phoneID_, VKDeviceDiffType::update(diffs, VKChangeTypeSet)}});
        });
    env_.runUntilIdle();
  }

  // Runs a whole submission to its end, including the server's answer and any metric, so callers
  // can check results straight after it. A nullopt id stands for a request without a device.
  void submit(std::optional<UUID> id) {
    VKQuentaPairingReporter::init(VKCoreFacilities::inForce(), VKFoundationFacilities::inForce())->submitPairingReportWithRegistry_deviceID(registry_, id);
    env_.runUntilIdle();
  }

  // Collects the response codes of this report's metrics in the order they were posted. Metrics of
  // another class or another request type are skipped, as are those that cannot be decoded.
  std::vector<uint32_t> metricCodes() const {
    std::vector<uint32_t> codes;
    for (const auto& s : metrics_.submissions()) {
      if (s.className != "MTXVeskRegistryRequestReport") continue;
      auto report = MTXVeskRegistryRequestReport::initWithData(s.metric);
      if (report && report->requestType() == "quentaPairingReport") codes.push_back(report->requestResponseCode());
    }
    return codes;
  }

  // Declared first so that it is destroyed last, after the members that may still refer to its
  // queues.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::testing::LogCapture log_;
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes_;
  platform::device::sim::SimulatedSystemVersion version_;
  platform::diagnostics::sim::SimulatedMetricService metrics_;
  http::sim::SimulatedHTTPServer server_;
  std::string previousRoot_;
  std::shared_ptr<platform::keychain::Keychain> previousKeychain_;
  std::shared_ptr<VKRegistryServer> registry_;
  Data identityPEM_;
  UUID phoneID_ = UUID::random();
};

// Follows one successful submission from the request settings, through the signed body and the
// challenge, to the log and the metric.
TEST_F(QuentaReportTest, TheSignedReportIsPostedAndTheOutcomeRecorded) {
  storeIdentity();
  addPhone();
  submit(phoneID_);

  auto delivered = server_.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].request.url, VKQuentaPairingReporter::kDefaultURL);
  EXPECT_EQ(delivered[0].request.method, "POST");
  EXPECT_TRUE(delivered[0].request.headers.empty());
  // The session keeps no state between submissions: it is ephemeral and has cookies turned off in
  // both settings.
  EXPECT_TRUE(delivered[0].configuration.ephemeral);
  EXPECT_FALSE(delivered[0].configuration.acceptCookies);
  EXPECT_FALSE(delivered[0].configuration.cookieStorage);

  std::string bodyText(delivered[0].body.begin(), delivered[0].body.end());
  auto body = platform::device::propertyListFromXML(bodyText);
  ASSERT_TRUE(body && body->asDictionary());
  // The body is an outer plist of three data values: the report itself as XML bytes, the
  // certificate and the signature.
  ASSERT_EQ(dict(*body).size(), 3u);
  const Data& info = *dict(*body).at(Value("PairingInfoXML")).asData();
  const Data& certificate = *dict(*body).at(Value("CompanionDeviceCertificate")).asData();
  const Data& signature = *dict(*body).at(Value("CompanionDeviceSignature")).asData();
  // The signature covers exactly the report bytes the body carries.
  EXPECT_TRUE(platform::deviceidentity::testing::verifySignature(certificate, info, signature));

  auto report = platform::device::propertyListFromXML(std::string(info.begin(), info.end()));
  ASSERT_TRUE(report && report->asDictionary());
  // The comparison is exact, so it also proves an absence: the phone's IMEI was "Unknown" and its
  // key is left out, while the watch's "Unknown" is sent. The phone's serial number appears as the
  // plain "P0042", not as its stored identifier.
  EXPECT_EQ(dict(*report), (Value::Dictionary{
                               {Value("UniqueDeviceID"), Value("phone-udid")},
                               {Value("SerialNumber"), Value("P0042")},
                               {Value("SystemVersion"), Value("19.1")},
                               {Value("MobileEquipmentIdentifier"), Value("PMEID")},
                               {Value("CompanionUniqueDeviceID"), Value("watch-udid")},
                               {Value("CompanionSerialNumber"), Value("W0001")},
                               // This device's identifiers go in as they are.
                               {Value("CompanionInternationalMobileEquipmentIdentity"), Value("Unknown")},
                               {Value("CompanionMobileEquipmentIdentifier"), Value("WMEID")},
                               {Value("CompanionInternationalMobileEquipmentIdentity2"), Value("WIMEI2")},
                               {Value("CompanionSystemVersion"), Value("11.2")},
                           }));

  auto answers = server_.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].disposition, http::ChallengeDisposition::UseCredential);
  // The trust policy is tied to the default host name, which matters once the URL can be changed
  // by preference.
  EXPECT_EQ(answers[0].policyHostname, std::optional<std::string>(VKQuentaPairingReporter::kDefaultHost));
  EXPECT_TRUE(answers[0].networkFetchAllowed);
  EXPECT_TRUE(log_.contains("Extended Validation certificate confirmed"));
  EXPECT_TRUE(log_.contains("Quenta pairing report successfully sent with response code 200"));
  EXPECT_EQ(metricCodes(), std::vector<uint32_t>{200});
  // The session is invalidated once the submission is over.
  EXPECT_EQ(server_.sessionsInvalidated(), 1u);
  // Nothing of the key reaches the log.
  std::string pem(identityPEM_.begin(), identityPEM_.end());
  // Skips the PEM header line, which is the same for any key, and takes 40 characters of the
  // encoded data. That is long enough not to turn up in a log line by chance.
  std::string keyLine = pem.substr(pem.find('\n') + 1, 40);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(keyLine), std::string::npos);
}

// Runs one submission for each kind of challenge. Seven must be cancelled and the last one
// accepted, which shows that each condition is enough to refuse the server by itself.
TEST_F(QuentaReportTest, OnlyAValidExtendedValidationServerIsAccepted) {
  storeIdentity();
  addPhone();
  using Challenge = http::sim::SimulatedHTTPServer::Challenge;
  struct Case {
    const char* name;
    Challenge challenge;
    const char* logLine;
    bool accepted;
  };
  // The rows follow the order of the checks: method, presence of a trust object, trust result,
  // then the Extended Validation flag. Proceed is refused although it is a positive result, since
  // Unspecified is the one accepted here. A missing flag and a false flag are both refused, but
  // with different log lines. The default Challenge is the acceptable one.
  const std::vector<Case> cases = {
      {"client certificate", Challenge{http::kAuthenticationMethodClientCertificate, std::nullopt, true, http::TrustResult::Unspecified, true}, "Authentication method is not server trust, it is ClientCertificate", false},
      {"password", Challenge{http::kAuthenticationMethodHTTPBasic, std::nullopt, true, http::TrustResult::Unspecified, true}, "Authentication method is not server trust", false},
      {"no trust", Challenge{http::kAuthenticationMethodServerTrust, std::nullopt, false, http::TrustResult::Unspecified, true}, "Missing server trust", false},
      {"user-confirmed", Challenge{http::kAuthenticationMethodServerTrust, std::nullopt, true, http::TrustResult::Proceed, true}, "SSL validation failed, trust result was 1", false},
      {"fatal", Challenge{http::kAuthenticationMethodServerTrust, std::nullopt, true, http::TrustResult::FatalTrustFailure, true}, "SSL validation failed, trust result was 6", false},
      {"no information", Challenge{http::kAuthenticationMethodServerTrust, std::nullopt, true, http::TrustResult::Unspecified, std::nullopt}, "No trust result information found", false},
      {"not EV", Challenge{http::kAuthenticationMethodServerTrust, std::nullopt, true, http::TrustResult::Unspecified, false}, "Not an Extended Validation certificate", false},
      {"EV", Challenge{}, "Extended Validation certificate confirmed", true},
  };
  // The server's list of deliveries grows over the whole loop, so each case is compared with the
  // count left by the case before it.
  size_t deliveredBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy the check for the current one.
    log_.clear();
    server_.setChallenge(c.challenge);
    submit(phoneID_);
    EXPECT_TRUE(log_.contains(c.logLine));
    EXPECT_EQ(server_.delivered().size(), deliveredBefore + (c.accepted ? 1 : 0));
    deliveredBefore = server_.delivered().size();
    auto answers = server_.answers();
    EXPECT_EQ(answers.back().disposition, c.accepted ? http::ChallengeDisposition::UseCredential
                                                     : http::ChallengeDisposition::CancelAuthenticationChallenge);
    // A refusal shows up twice in the log: once where the challenge is answered and once where the
    // cancelled request ends as an error.
    if (!c.accepted) {
      EXPECT_TRUE(log_.contains("Refusing suspicious server connection to activation.orvix.com"));
      EXPECT_TRUE(log_.contains("Could not send Quenta pairing report error"));
    }
  }
  // Of the eight submissions only the accepted one posts a metric, yet all eight sessions are
  // invalidated, so a refusal does not leave its session open.
  EXPECT_EQ(metricCodes().size(), 1u);
  EXPECT_EQ(server_.sessionsInvalidated(), cases.size());
}

// Once a response arrives the report counts as sent, whatever its status. An error instead of a
// response leaves a log line and no metric.
TEST_F(QuentaReportTest, EveryHTTPStatusCountsAsSentAndNetworkErrorsAreOnlyLogged) {
  storeIdentity();
  addPhone();
  server_.setResponseStatus(500);
  submit(phoneID_);
  EXPECT_TRUE(log_.contains("Quenta pairing report successfully sent with response code 500"));
  // A response that is not HTTP has no status code, so it is logged and counted with code 0.
  server_.setNonHTTPResponse();
  submit(phoneID_);
  EXPECT_TRUE(log_.contains("Quenta pairing report successfully sent with response code 0"));
  server_.setError(http::makeError(http::kErrorCannotConnect, "no route"));
  submit(phoneID_);
  EXPECT_TRUE(log_.contains("Could not send Quenta pairing report error"));
  // Three attempts give two codes, because the failed connection adds none.
  EXPECT_EQ(metricCodes(), (std::vector<uint32_t>{500, 0}));
  EXPECT_EQ(server_.attempted().size(), 3u);  // nothing is retried
}

// The preference redirects the request, but the server is still judged against the default host
// name.
TEST_F(QuentaReportTest, ThePreferenceMovesTheURLButNotTheCheckedHost) {
  storeIdentity();
  addPhone();
  auto preferences = VKPreferences::initWithDomain(VKQuentaPairingReporter::kPreferencesDomain);
  preferences->setObject_forKeyedSubscript(Value(""), VKQuentaPairingReporter::kURLPreferenceKey);
  EXPECT_EQ(VKQuentaPairingReporter::_submissionURL(), VKQuentaPairingReporter::kDefaultURL);
  // The lookup just above has already resolved the URL, so the held value is dropped to make the
  // submission below read the new preference.
  VKQuentaPairingReporter::_resetSubmissionURLForTesting();
  preferences->setObject_forKeyedSubscript(Value("https://staging.test/deviceservices/activity/pairing"),
                                           VKQuentaPairingReporter::kURLPreferenceKey);
  submit(phoneID_);
  ASSERT_EQ(server_.delivered().size(), 1u);
  EXPECT_EQ(server_.delivered()[0].request.url, "https://staging.test/deviceservices/activity/pairing");
  // The challenge comes from the staging host while the policy names the default one, so the two
  // values differ in this test.
  EXPECT_EQ(server_.answers()[0].host, "staging.test");
  EXPECT_EQ(server_.answers()[0].policyHostname, std::optional<std::string>(VKQuentaPairingReporter::kDefaultHost));
}

// Both refusals come before any networking. The first call fails on the missing device ID, the
// second has an ID but finds no identity to sign with.
TEST_F(QuentaReportTest, WithoutIdentityOrDeviceIDNothingIsSent) {
  addPhone();
  submit(std::nullopt);
  EXPECT_TRUE(log_.contains("Pairing reporter asked to submit with a nil device"));
  submit(phoneID_);
  EXPECT_TRUE(log_.contains("Could not retrieve device identity"));
  // The missing signature makes the report's creation fail, and the reporter then logs its own
  // line. The three messages trace that path from the inside out.
  EXPECT_TRUE(log_.contains("Quenta pairing report is not properly signed- failing to init"));
  EXPECT_TRUE(log_.contains("Failed to create Quenta pairing report"));
  EXPECT_TRUE(server_.attempted().empty());
  // No session is created either, so there is none that would need invalidating.
  EXPECT_EQ(server_.sessionsMade(), 0u);
}

// An ID that the registry does not know is not an early stop: a signed report with just the
// watch's side is still delivered. The missing device is noticed afterwards, which replaces the
// metric with a log line.
TEST_F(QuentaReportTest, AnUnknownDeviceIsReportedEmptyAndNoMetricIsPosted) {
  storeIdentity();
  submit(UUID::random());
  auto delivered = server_.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  auto body = platform::device::propertyListFromXML(std::string(delivered[0].body.begin(), delivered[0].body.end()));
  ASSERT_TRUE(body && body->asDictionary());
  const Data& info = *dict(*body).at(Value("PairingInfoXML")).asData();
  auto report = platform::device::propertyListFromXML(std::string(info.begin(), info.end()));
  // The phone's own identifier is absent while the watch's is present, so the report is partly
  // filled and not blank.
  EXPECT_EQ(dict(*report).count(Value("UniqueDeviceID")), 0u);
  EXPECT_EQ(dict(*report).count(Value("CompanionUniqueDeviceID")), 1u);
  EXPECT_TRUE(log_.contains("Quenta pairing report failed because the device disappeared"));
  EXPECT_TRUE(metricCodes().empty());
}

}  // namespace
