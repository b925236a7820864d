/*
 * Declares commands that are filled first and performed afterwards: setters or setValue_forField
 * store the fields, and performWithCompletion reads them together with the route identifiers. The
 * three concrete group classes add just a kind and a class name, while their shared base holds the
 * group identifier and does the work. The two volume classes stand apart from that base.
 */
#pragma once

// Output groups and volume: move, add to and remove from a group; set, step and read a
// volume.

#include <string>
#include <string_view>

#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/host.h"

// The three group commands share one scheme; they differ in the media-remote call and the
// response class.
class QDAssistantOutputGroupCommand : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  const std::string& hashedGroupIdentifier() const { return hashedGroupIdentifier_; }
  void setHashedGroupIdentifier(std::string v) { hashedGroupIdentifier_ = std::move(v); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 protected:
  // Chosen by the subclass and read by the shared performWithCompletion. A new kind needs its own
  // remote call in the switch there, and its own response class, which otherwise falls back to the
  // one for Move.
  enum class Kind { Move, Add, Remove };
  virtual Kind kind() const = 0;

 private:
  std::string hashedGroupIdentifier_;
};

class QDAssistantMoveOutputGroupToDevices : public QDAssistantOutputGroupCommand {
 public:
  using QDAssistantOutputGroupCommand::QDAssistantOutputGroupCommand;
  // Has to match the name the class is registered under, which is taken from the spelling of the
  // class.
  std::string className() const override { return "QDAssistantMoveOutputGroupToDevices"; }

 protected:
  Kind kind() const override { return Kind::Move; }
};

class QDAssistantAddOutputDevicesToGroup : public QDAssistantOutputGroupCommand {
 public:
  using QDAssistantOutputGroupCommand::QDAssistantOutputGroupCommand;
  std::string className() const override { return "QDAssistantAddOutputDevicesToGroup"; }

 protected:
  Kind kind() const override { return Kind::Add; }
};

class QDAssistantRemoveOutputDevicesFromGroup : public QDAssistantOutputGroupCommand {
 public:
  using QDAssistantOutputGroupCommand::QDAssistantOutputGroupCommand;
  std::string className() const override { return "QDAssistantRemoveOutputDevicesFromGroup"; }

 protected:
  Kind kind() const override { return Kind::Remove; }
};

class QDAssistantSetVolumeLevel : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetVolumeLevel"; }
  const std::string& actionType() const { return actionType_; }
  void setActionType(std::string v) { actionType_ = std::move(v); }
  float volumeValue() const { return volumeValue_; }
  void setVolumeValue(float v) { volumeValue_ = v; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // Matched against the host's set, increase and decrease actions when the command is performed;
  // any other text changes no volume.
  std::string actionType_;
  // The target level when setting, but the size of the step when increasing or decreasing: 0.25
  // with the increase action turns 0.5 into 0.75.
  float volumeValue_ = 0;
};

// Adds no fields of its own: the one device to read comes from the route identifiers.
class QDAssistantGetVolumeLevel : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantGetVolumeLevel"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};
