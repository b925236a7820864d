/*
 * Holds a destination class with read access only, a subclass that adds setters over the same
 * protected fields, and the result types of a send. A destination is made by a constructor or
 * factory, adjusted through the mutable subclass where needed, and turned into a player path by
 * createPlayerPath. Output devices and the output group travel beside that path, not in it. A
 * result keeps the return statuses together with the error, and its subclass adds the devices that
 * were resolved.
 */
#pragma once

// Where a remote-control command or a playback queue goes, and what a send returned.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaremote/mediaremote.h"
#include "platform/runtime/error.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

extern "C" {
extern const char* const QDAssistantWatchRadioApplicationIdentifier;  // "com.orvix.VeskRadio"
}

// The system media app's identifier as the media-remote service names it.
std::string QDAssistantSystemMediaApplicationIdentifier(const QDAssistantFacilities& facilities);

// Declared ahead because mutableCopy() in the base class names the subclass.
class QDAssistantMutableRemoteControlDestination;

// Has no setters, but a pointer to this type does not promise fixed values: the object may be the
// mutable subclass and be changed through another reference. Take a copy() to hold on to the
// values of the moment.
class QDAssistantRemoteControlDestination {
 public:
  // Leaves everything unset; the copy functions start from such an empty object and then fill it.
  QDAssistantRemoteControlDestination() = default;
  QDAssistantRemoteControlDestination(std::optional<std::string> appBundleID,
                                      std::optional<std::string> playerID,
                                      platform::mediaremote::OriginRef origin);
  // Explicit, so that an optional string is not turned into a destination by accident.
  explicit QDAssistantRemoteControlDestination(std::optional<std::string> appBundleID);
  virtual ~QDAssistantRemoteControlDestination() = default;

  // This factory and the next make objects of the base class even when called through the mutable
  // class's name, since the subclass does not replace them. To get a mutable object from an
  // identifier, use its constructor or mutableCopy().
  static std::shared_ptr<QDAssistantRemoteControlDestination> initWithAppBundleID_playerID_origin(
      std::optional<std::string> appBundleID, std::optional<std::string> playerID,
      platform::mediaremote::OriginRef origin);
  static std::shared_ptr<QDAssistantRemoteControlDestination> initWithAppBundleID(
      std::optional<std::string> appBundleID);
  static std::shared_ptr<QDAssistantRemoteControlDestination> systemMediaApplicationDestination(
      const QDAssistantFacilities& facilities);
  static std::shared_ptr<QDAssistantRemoteControlDestination> watchRadioApplicationDestination();

  virtual std::string className() const { return "QDAssistantRemoteControlDestination"; }

  // The accessors return references into the object, so they are valid only while it lives, and on
  // a mutable destination they show later changes.
  const std::optional<std::string>& appBundleID() const { return appBundleID_; }
  const std::optional<std::string>& playerID() const { return playerID_; }
  const platform::mediaremote::OriginRef& origin() const { return origin_; }
  const std::vector<std::string>& outputDeviceUIDs() const { return outputDeviceUIDs_; }
  const platform::mediaremote::EndpointRef& outputGroup() const { return outputGroup_; }
  const std::optional<std::string>& outputGroupID() const { return outputGroupID_; }

  // A new path the caller owns: the origin, a client for the bundle (when set) and a
  // player (when set).
  platform::mediaremote::PlayerPathRef createPlayerPath() const;

  // Copies keep bundle, player, devices and origin, never the output group or its ID.
  virtual std::shared_ptr<QDAssistantRemoteControlDestination> copy() const;
  // Works on either class and leaves the source untouched, which makes it the way to adjust a
  // destination received as read-only.
  std::shared_ptr<QDAssistantMutableRemoteControlDestination> mutableCopy() const;

  std::string description() const;

 protected:
  // Overwrites the target's bundle, player, devices and origin, and leaves its output group and ID
  // as they were.
  void copyInto(QDAssistantRemoteControlDestination& other) const;

  // nullopt and "" are different here: only nullopt keeps the value out of the player path.
  std::optional<std::string> appBundleID_;
  std::optional<std::string> playerID_;
  // May be null, which is what the constructor taking only a bundle identifier sets.
  platform::mediaremote::OriginRef origin_;
  std::vector<std::string> outputDeviceUIDs_;
  platform::mediaremote::EndpointRef outputGroup_;
  std::optional<std::string> outputGroupID_;
};
using QDAssistantRemoteControlDestinationRef = std::shared_ptr<QDAssistantRemoteControlDestination>;

// Adds no data of its own, only setters. They write without a lock, so an instance shared between
// threads needs ordering from its users.
class QDAssistantMutableRemoteControlDestination : public QDAssistantRemoteControlDestination {
 public:
  using QDAssistantRemoteControlDestination::QDAssistantRemoteControlDestination;

  static std::shared_ptr<QDAssistantMutableRemoteControlDestination> systemMediaApplicationDestination(
      const QDAssistantFacilities& facilities);
  static std::shared_ptr<QDAssistantMutableRemoteControlDestination> watchRadioApplicationDestination();

  std::string className() const override { return "QDAssistantMutableRemoteControlDestination"; }
  std::shared_ptr<QDAssistantRemoteControlDestination> copy() const override;

  void setAppBundleID(std::optional<std::string> v) { appBundleID_ = std::move(v); }
  void setPlayerID(std::optional<std::string> v) { playerID_ = std::move(v); }
  // Setting the reference already held changes nothing; the same goes for setOutputGroup.
  void setOrigin(platform::mediaremote::OriginRef v) {
    if (v != origin_) origin_ = std::move(v);
  }
  // Replaces the whole list; an empty vector clears it.
  void setOutputDeviceUIDs(std::vector<std::string> v) { outputDeviceUIDs_ = std::move(v); }
  void setOutputGroup(platform::mediaremote::EndpointRef v) {
    if (v != outputGroup_) outputGroup_ = std::move(v);
  }
  // Independent of setOutputGroup: setting one does not update the other, so a caller that changes
  // the group must also set the ID if it is to match.
  void setOutputGroupID(std::optional<std::string> v) { outputGroupID_ = std::move(v); }
};
using QDAssistantMutableRemoteControlDestinationRef =
    std::shared_ptr<QDAssistantMutableRemoteControlDestination>;

// What one send gave back, fixed at construction. Neither part is derived from the other; the
// statuses can be read with the functions of errors.h, such as
// QDAssistantCastrelContainsSuccessfulStatus.
class QDAssistantSendCommandResult {
 public:
  QDAssistantSendCommandResult(platform::mediaremote::ReturnStatuses returnStatuses,
                               platform::ErrorRef error)
      : returnStatuses_(std::move(returnStatuses)), error_(std::move(error)) {}
  virtual ~QDAssistantSendCommandResult() = default;
  const platform::mediaremote::ReturnStatuses& returnStatuses() const { return returnStatuses_; }
  const platform::ErrorRef& error() const { return error_; }

 private:
  platform::mediaremote::ReturnStatuses returnStatuses_;
  platform::ErrorRef error_;
};

// Can be handed on as a plain send result, but only by pointer or reference; copying it into a
// base object would drop the devices.
class QDAssistantExternalDestinationResult : public QDAssistantSendCommandResult {
 public:
  QDAssistantExternalDestinationResult(platform::mediaremote::ReturnStatuses returnStatuses,
                                       std::vector<platform::mediaremote::OutputDeviceRef> resolvedOutputDevices,
                                       platform::ErrorRef error)
      : QDAssistantSendCommandResult(std::move(returnStatuses), std::move(error)),
        resolvedOutputDevices_(std::move(resolvedOutputDevices)) {}
  const std::vector<platform::mediaremote::OutputDeviceRef>& resolvedOutputDevices() const {
    return resolvedOutputDevices_;
  }

 private:
  std::vector<platform::mediaremote::OutputDeviceRef> resolvedOutputDevices_;
};
