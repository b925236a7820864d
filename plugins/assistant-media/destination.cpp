/*
 * Builds destinations, copies them and turns them into media-remote player paths. The factories
 * fill in an application identifier that is given by the caller, looked up through the facilities
 * or fixed for watch radio. All copying goes through copyInto, so that one function decides what a
 * copy keeps. The mutable class repeats the two named factories and copy() in order to produce its
 * own type.
 */
#include "plugins/assistant-media/destination.h"

#include "platform/runtime/format.h"
#include "platform/runtime/value.h"

using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;

extern "C" {
// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be visible in this file only.
const char* const QDAssistantWatchRadioApplicationIdentifier = "com.orvix.VeskRadio";
}

// The legacy check comes first and yields a fixed identifier; the service's own display identifier
// is used only when that check says no.
std::string QDAssistantSystemMediaApplicationIdentifier(const QDAssistantFacilities& facilities) {
  auto remote = facilities.mediaRemote;
  if (remote->legacyMusicAppIsSystemMediaApp()) return "com.orvix.Olvane";
  return remote->systemMediaApplicationDisplayIdentifier();
}

QDAssistantRemoteControlDestination::QDAssistantRemoteControlDestination(
    std::optional<std::string> appBundleID, std::optional<std::string> playerID, OriginRef origin)
    : appBundleID_(std::move(appBundleID)), playerID_(std::move(playerID)), origin_(std::move(origin)) {}

// Leaves the player unset and the origin null, and both stay so in the player path made from it.
QDAssistantRemoteControlDestination::QDAssistantRemoteControlDestination(std::optional<std::string> appBundleID)
    : QDAssistantRemoteControlDestination(std::move(appBundleID), std::nullopt, nullptr) {}

std::shared_ptr<QDAssistantRemoteControlDestination>
QDAssistantRemoteControlDestination::initWithAppBundleID_playerID_origin(std::optional<std::string> appBundleID,
                                                                         std::optional<std::string> playerID,
                                                                         OriginRef origin) {
  return std::make_shared<QDAssistantRemoteControlDestination>(std::move(appBundleID), std::move(playerID),
                                                               std::move(origin));
}

std::shared_ptr<QDAssistantRemoteControlDestination> QDAssistantRemoteControlDestination::initWithAppBundleID(
    std::optional<std::string> appBundleID) {
  return std::make_shared<QDAssistantRemoteControlDestination>(std::move(appBundleID));
}

std::shared_ptr<QDAssistantRemoteControlDestination>
QDAssistantRemoteControlDestination::systemMediaApplicationDestination(const QDAssistantFacilities& facilities) {
  return std::make_shared<QDAssistantRemoteControlDestination>(QDAssistantSystemMediaApplicationIdentifier(facilities));
}

std::shared_ptr<QDAssistantRemoteControlDestination>
QDAssistantRemoteControlDestination::watchRadioApplicationDestination() {
  return std::make_shared<QDAssistantRemoteControlDestination>(
      std::string(QDAssistantWatchRadioApplicationIdentifier));
}

// Hides the base factory of the same name, so that a call through this class returns an object
// with setters.
std::shared_ptr<QDAssistantMutableRemoteControlDestination>
QDAssistantMutableRemoteControlDestination::systemMediaApplicationDestination(const QDAssistantFacilities& facilities) {
  return std::make_shared<QDAssistantMutableRemoteControlDestination>(
      QDAssistantSystemMediaApplicationIdentifier(facilities));
}

std::shared_ptr<QDAssistantMutableRemoteControlDestination>
QDAssistantMutableRemoteControlDestination::watchRadioApplicationDestination() {
  return std::make_shared<QDAssistantMutableRemoteControlDestination>(
      std::string(QDAssistantWatchRadioApplicationIdentifier));
}

// Unset bundle and player leave the new path's own defaults in place, whereas a set but empty
// string is still written. The origin is passed on even when null. Output devices and the output
// group have no part in the path, so a sender that needs them must read them from the destination.
platform::mediaremote::PlayerPathRef QDAssistantRemoteControlDestination::createPlayerPath() const {
  auto path = std::make_shared<platform::mediaremote::PlayerPath>();
  path->origin = origin_;
  if (appBundleID_) path->clientBundleIdentifier = *appBundleID_;
  if (playerID_) path->playerIdentifier = *playerID_;
  return path;
}

// The callers here pass a newly made object, so the output group and its ID, which are not
// written, stay empty in the copy. A field added to the class is lost on copying unless it is
// added here too.
void QDAssistantRemoteControlDestination::copyInto(QDAssistantRemoteControlDestination& other) const {
  other.appBundleID_ = appBundleID_;
  other.playerID_ = playerID_;
  other.outputDeviceUIDs_ = outputDeviceUIDs_;
  other.origin_ = origin_;
}

std::shared_ptr<QDAssistantRemoteControlDestination> QDAssistantRemoteControlDestination::copy() const {
  auto other = std::make_shared<QDAssistantRemoteControlDestination>();
  copyInto(*other);
  return other;
}

// Copying a mutable destination gives another mutable one, though the return type is the base. The
// copy is independent: later setter calls on either object do not show in the other.
std::shared_ptr<QDAssistantRemoteControlDestination> QDAssistantMutableRemoteControlDestination::copy() const {
  auto other = std::make_shared<QDAssistantMutableRemoteControlDestination>();
  copyInto(*other);
  return other;
}

// Not virtual, as the result is of the mutable class whichever class it is called on.
std::shared_ptr<QDAssistantMutableRemoteControlDestination> QDAssistantRemoteControlDestination::mutableCopy()
    const {
  auto other = std::make_shared<QDAssistantMutableRemoteControlDestination>();
  copyInto(*other);
  return other;
}

// className() is virtual, so the text names the real class even through a base reference.
std::string QDAssistantRemoteControlDestination::description() const {
  // An unset value prints as (null) and an empty string as nothing between the quotes, which keeps
  // the two apart in logs.
  auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
  platform::Value::Array devices;
  for (const auto& uid : outputDeviceUIDs_) devices.push_back(platform::Value(uid));
  return platform::format(
      "<%@ %p bundleID = \"%@\", playerID = \"%@\", origin = \"%@\", outputDeviceUIDs = %@, "
      "outputGroupLeaderUID = %@>",
      className(), static_cast<const void*>(this), text(appBundleID_), text(playerID_),
      origin_ ? origin_->description() : std::string("(null)"), platform::Value(devices).description(),
      outputGroup_ ? outputGroup_->description() : std::string("(null)"));
}
