/*
 * Declares a reading and a writing command for the same setting, along with the class and property
 * names of their replies. Neither handler keeps the setting: each performs against the playback
 * defaults at the time of the call, and the set command's fields only describe the request.
 */
#pragma once

// Music influence: whether listening may shape recommendations, the inverse of the media
// player's private-listening default.

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

namespace QDAssistantSettingClass {
inline constexpr const char* kGroup = "com.orvix.ace.setting";
inline constexpr const char* kBooleanSetting = "BooleanSetting";
inline constexpr const char* kGetBoolResponse = "GetBoolResponse";
inline constexpr const char* kSetBoolResponse = "SetBoolResponse";
inline constexpr const char* kValue = "value";
inline constexpr const char* kPreviousValue = "previousValue";
inline constexpr const char* kSetting = "setting";
}  // namespace QDAssistantSettingClass

class QDAssistantGetMusicInfluence : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantGetMusicInfluence"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;
};

// Set the fields before performing. When `toggle` is true, `value` is ignored and the current
// state is inverted.
class QDAssistantSetMusicInfluence : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetMusicInfluence"; }
  bool toggle() const { return toggle_; }
  void setToggle(bool toggle) { toggle_ = toggle; }
  bool value() const { return value_; }
  void setValue(bool value) { value_ = value; }
  bool dryRun() const { return dryRun_; }
  void setDryRun(bool dryRun) { dryRun_ = dryRun; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

 private:
  bool toggle_ = false;
  // Plain bool, not optional: a request with neither toggle nor value asks for influence to be
  // turned off.
  bool value_ = false;
  bool dryRun_ = false;
};
