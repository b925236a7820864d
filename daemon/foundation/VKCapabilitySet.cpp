/*
 * Computes the set of capability UUIDs that the watch publishes. VKCopyCapabilities starts from a
 * copy of the fixed list, appends identifiers whose hardware, preference or policy condition holds
 * at that moment, and folds the result into a set value. Only the parsed constants are cached; the
 * conditions are evaluated again on each call, so a changed passcode or preference shows up only
 * when the caller asks again. Identifiers are kept as text and parsed by a helper that ends the
 * process on a malformed one.
 */
#include "daemon/foundation/VKCapabilitySet.h"

#include <cstdlib>
#include <string_view>

#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/secureelement/secure_element.h"

using platform::UUID;
using platform::Value;
namespace attr = platform::deviceattributes::key;

namespace {

// Published whatever the device's conditions. Each entry must be a well-formed UUID string, since
// the whole list is parsed on first use and one bad entry aborts the process.
constexpr const char* kFixed[] = {
    "02168E84-5DD8-4B19-9204-A79F04B33A32",
    "07E81B2D-193A-4898-BBA4-B15E85A96BE5",
    "307631AF-B309-4885-A4F2-122F156AF14B",
    "41453C7F-5D99-4842-9DE4-F37E3A4D9D50",
    "8A7396EE-44E9-401D-8546-9F60232B29E7",
    "EE952AF6-9A20-42FC-B4CB-992D2C6AEFEA",
    "B4B27F79-6817-4254-9232-37BFB09CE1B5",
    "39F111D2-C3D1-4CCC-AB05-E464DE58625D",
    "5EB8B901-444F-48F5-827F-03C90C093368",
    "62AA8EC5-64FC-43D1-B856-D28D6520FA30",
    "776E7CEE-4FCE-4780-A401-691B2C16EF68",
    "A6E3ECD8-FC98-42E0-B5AD-AC9ECA775FBE",
    "DB36394D-9CED-4841-BA1D-84B029EA25BB",
    "B8365B0F-C979-491B-86E3-EBAE195F1755",
    "8CC94E41-97B4-4CC4-9B3B-521BEC8FBE5C",
    "C5BAD2E8-BB79-4E9E-8A0D-757C60D31053",
    "DFC98DCA-E7AB-47EB-8864-FDC656ED1BBF",
    "5B2CCB95-1760-430C-97B9-34BEBB5BD70B",
    "46526F47-0B4B-41FF-A959-AC358550958C",
    "330AF1F2-FD8F-40E4-B79C-2B0C476E6EAF",
    "939B3E66-90BD-4C9E-9FE5-150D338FB4E8",
    "9EAFA034-BAB5-455F-A122-C2EB399E8FCE",
    "0AEBD96A-0D13-42E0-9D9B-3D4BFAB8B7DB",
    "01EF2814-5C39-4B0E-84B9-7B8E2CC06AA3",
    "D1E83259-F3FC-4F20-82C3-C528D45560C3",
    "ED96B2DC-49DD-470D-BFE6-1F112AF20308",
    "90F4EAD7-DC19-4601-ADB1-D1CEE0C99EF8",
    "E9CD3885-6BAE-44AF-8A2E-D2AC35470D03",
    "15AFBF9D-37E7-4B41-8698-B0E518A0F6DC",
    "2AA261DF-FF42-40DE-A14F-1177D50EBD08",
    "1171F09A-B15F-4C2C-A315-1A7A125CA54F",
    "D1C41A00-1654-467C-8793-6B4299699982",
    "2523BB16-06C1-4DEC-BD23-CC0613AB0BDF",
    "EFAF2AEE-778B-4CCF-A640-EBD8C662D59B",
    "871E76A4-AD36-4AAF-B894-13CAF677C531",
    "E5E86144-6C47-4545-8F52-A5D468C1DA85",
    "DEBFF23F-9327-44FB-A219-0428BEBD5BA7",
    "7664BE48-77C3-48E5-BEE7-7EB383BA163C",
    "CCBCAB2C-F590-4386-BC88-BFBEE2C2F7F4",
    "1F1097A5-5A0B-4795-9FBE-B206DB49FA1D",
    "784ED593-AE41-4087-B276-8C42AA1B9C36",
    "0054136F-C120-452A-93D8-9259272B812F",
    "033C7B1F-5B25-459A-8CC7-4824B9C219F7",
    "CFD76F6A-B79A-475D-BCD7-7EB10AC33956",
    "6ADE877A-70EB-43A1-A4D1-3E4BB50EFA54",
    "E2FB408E-3F1C-4F55-89DE-A25CDF6D4C39",
    "B2183583-3631-471B-AE16-57C389570AA3",
    "282F1EE6-A144-4106-AFFB-2BDB5B59FD0D",
    "135CFEB8-D730-40DE-AA77-7668663F72C4",
    "506B78D5-F8AD-489A-8BF7-AD41268D0FF2",
    "76EFD58C-2211-40CE-A4BA-891FE464B629",
    "DF99F619-B83A-4084-A29C-F15A82DE2B15",
    "91499922-4C63-41CF-884A-686713CE2738",
    "410B4A76-885F-4715-83AF-E23513740668",
    "2A8E43A1-0310-4167-8096-6A6E2F1722CE",
    "AC310276-2B5D-4C25-A6AC-7D59ED5CB5D3",
    "97181DA3-0809-43D6-9559-3FDBC5629F62",
    "37CF71A8-CFCC-41D9-ADE7-704585AFA68B",
    "A5F5D34E-AF48-47F6-A9A8-B2BDAC1D7FA2",
    "A309A9D3-F806-4E30-909A-2D301780A8EB",
    "C9D5B8D6-68B4-4C31-9CB7-4CA5309D4C83",
    "B88B6795-0FF5-4FCB-82FA-07E09D904414",
    "5DA2E6C5-2C4D-444E-B3E8-CCDEF7AB41AB",
    "8E0684E7-903A-41D9-8548-8AA1971E2C27",
    "21FFC697-E29F-4C65-878E-2AC90BAF5B9E",
};

UUID uuid(std::string_view text) {
  // The identifiers are constants; a typo must not pass silently.
  auto u = UUID::fromString(text);
  // Unlike an assert, this also acts in release builds. An identifier behind a condition is parsed
  // only when that condition holds, so a typo there shows up only on devices that meet it.
  if (!u) std::abort();
  return *u;
}

// An attribute that is missing or not a boolean counts as false, so a capability is left out
// unless the device positively reports it.
bool attributeIsTrue(platform::deviceattributes::DeviceAttributes& attributes, const char* attribute) {
  auto answer = attributes.copyAnswer(attribute);
  return answer && answer->asBool().value_or(false);
}

bool fakeTelephonyPreference() {
  // The preference is read afresh on each call; an absent or non-boolean value means no.
  auto v = VKPreferences::initWithDomain(VKLocalPropertyMonitor::kPreferencesDomain)
               ->objectForKeyedSubscript(VKFakeTelephonyCapabilityKey);
  return v && v->asBool().value_or(false);
}

// Conditions whose only source is one boolean device attribute.
struct AttributeRow {
  const char* attribute;
  const char* identifier;
};

}  // namespace

UUID VKMigrationCapability() {
  // Parsed once, on the first call; initialisation of a function-local static is thread-safe, so
  // callers need no lock.
  static const UUID u = uuid(VKMigrationCapabilityString);
  return u;
}

const std::vector<UUID>& VKFixedCapabilityIdentifiers() {
  // Built once and then shared by reference, so callers that want to add identifiers must copy it
  // first.
  static const std::vector<UUID> ids = [] {
    std::vector<UUID> out;
    for (const char* s : kFixed) out.push_back(uuid(s));
    return out;
  }();
  return ids;
}

Value VKCopyCapabilities(const VKFoundationFacilities& facilities) {
  // The device attributes, secure elements and device management in `facilities` are dereferenced
  // without a check, so all three must be set before this is called.
  auto& attributes = *facilities.deviceAttributes;
  // A deliberate copy: add() appends to this vector, and the cached fixed list must not grow from
  // call to call.
  std::vector<UUID> ids = VKFixedCapabilityIdentifiers();
  auto add = [&](const char* s) { ids.push_back(uuid(s)); };

  const bool hasTelephony = attributeIsTrue(attributes, attr::kHasTelephony);
  // Logs the hardware attribute alone. With the preference below in force the log can say NO while
  // the telephony identifier is still published.
  vk_daemon_log()->logDefault("VKLocalPropertyMonitor Capabilities: This device has telephony: %@",
                              hasTelephony ? "YES" : "NO");

  // The preference is consulted only on an internal install that lacks real telephony; on other
  // installs it has no effect.
  if (hasTelephony || (_VKIsInternalInstall() && fakeTelephonyPreference())) {
    add("4AA3FF3B-3224-42E6-995E-481F49AE9260");
  }
  const auto& se = facilities.secureElements;
  if (se->hardwareSupportsExpressModeForAccess()) add("6BD289D4-EFF7-4E48-A3AD-776E924C8723");
  // Tests a single bit of the technology mask, whatever the other bits are: 6 (binary 110) passes,
  // 3 (binary 011) does not.
  if (se->newPaymentSecureElementSupportedTechnologies() & 4u) {
    add("6C4614A2-1ECC-4405-9FEE-B5F0A5666961");
  }
  // These two identifiers depend on the same condition and are published together or not at all.
  if (se->hardwareSupportsGenericTypeAExpressMode()) {
    add("ECFC47E2-4B1A-404F-ADA3-D23DF4B06A29");
    add("E01698BF-E406-4F70-B596-496565964270");
  }
  static constexpr AttributeRow kHardwareRows[] = {
      {attr::kFeatureFlagA1, "68AB2987-CE75-463C-9EAF-9861B292F01E"},
      {attr::kFeatureFlagA2, "96B0DD78-1F0E-4F92-875F-DD6374FCCB10"},
      {attr::kFeatureFlagA3, "1E189BE1-6A71-44AA-B116-0066A83035E8"},
  };
  // A new capability that depends on one boolean attribute needs only a table row; anything with a
  // further condition needs its own branch.
  for (const auto& row : kHardwareRows) {
    if (attributeIsTrue(attributes, row.attribute)) add(row.identifier);
  }
  auto arch = attributes.copyAnswer(attr::kCPUArchitecture);
  // Checks in turn that there is an answer and that it is a string before comparing. The match is
  // exact, so "arm64" does not qualify.
  if (arch && arch->asString() && *arch->asString() == "arm64_32") {
    add("1C82900F-82DC-41A4-A79F-5F107794C4A9");
  }
  static constexpr AttributeRow kFeatureRows[] = {
      {attr::kFeatureFlagA4, "E17D2903-B868-4E6C-8E76-6D4939BEED44"},
      {attr::kFeatureFlagA5, "BFF435BD-ACFF-4AD8-9CC4-4DEA6D51BB3A"},
      {attr::kSupportsNavigation, "CB81F0AE-3F2F-4D57-8C90-F0D1A4ADD373"},
      {attr::kSupportsSwimmingWorkouts, "61415300-E200-4EDE-9853-BF83E3DE3A8A"},
      {attr::kFeatureFlagA6, "B81E9BEF-B19B-4468-8887-44BE181472C0"},
      {attr::kFeatureFlagA7, "66DE554B-3959-40C7-88B1-81E8481E3B84"},
      {attr::kFeatureFlagA8, "D1DBCF21-D875-4EA8-B63E-8182578C0B0C"},
      {attr::kFeatureFlagA9, "7EB344BD-17CE-41D0-A2C5-86AE2346CF3B"},
      {attr::kFeatureFlagA10, "FC61CF95-E168-468C-ABD5-9311FF689760"},
  };
  for (const auto& row : kFeatureRows) {
    if (attributeIsTrue(attributes, row.attribute)) add(row.identifier);
  }
  // Evaluated once and used for both decisions below, so the two identifiers cannot be based on
  // different passcode answers within one call.
  const bool alnumPasscode =
      VKLocalPropertyMonitor::probablyHasAlnumPasscode(*facilities.deviceManagement);
  // All three conditions must hold: migration is not disabled, the phone supports it, and the
  // passcode is probably not alphanumeric. Failing any one withholds only the migration
  // identifier.
  if (!VKLocalPropertyMonitor::shouldDisableMigration() &&
      VKLocalPropertyMonitor::phoneSupportsMigration() && !alnumPasscode) {
    add(VKMigrationCapabilityString);
  }
  // Depends on the passcode alone, so it is still published when migration is disabled or the
  // phone does not support it. An alphanumeric passcode removes both this and the migration
  // identifier.
  if (!alnumPasscode) add("79C6122C-6767-4098-9B1E-30DE4D6D0180");
  if (attributeIsTrue(attributes, attr::kHasSecureElement)) add("4CAAF5A2-6DD3-43EE-B2D8-C3D8C4997856");

  // The set holds each identifier once, so one that was added twice would do no harm, and the
  // order of the add() calls above does not matter to readers of the property.
  Value::Set set;
  for (const auto& id : ids) set.insert(Value(id));
  return Value(std::move(set));
}
