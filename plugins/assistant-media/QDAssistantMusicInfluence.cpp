/*
 * Answers and changes music influence by reading and writing the opposite flag, private listening,
 * in the playback defaults. Both handlers run synchronously and wrap a boolean setting in a
 * response object; the set handler refuses a request that would change nothing.
 */
#include "plugins/assistant-media/QDAssistantMusicInfluence.h"

#include "platform/medialibrary/playback_defaults.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/host.h"

using platform::Value;
using platform::assistanthost::HostObject;
namespace setting = QDAssistantSettingClass;

namespace {

bool privateListening(const QDAssistantFacilities& facilities) {
  // A default that was never set counts as private listening off, so influence is then reported as
  // on.
  return facilities.playbackDefaults->privateListeningEnabled().value_or(false);
}

HostObject booleanSetting(bool value, std::optional<bool> previous) {
  HostObject entity(setting::kBooleanSetting, setting::kGroup);
  entity.setProperty(setting::kValue, Value(value));
  // The previous value appears only in replies to a change; a plain read passes nullopt and leaves
  // the key out.
  if (previous) entity.setProperty(setting::kPreviousValue, Value(*previous));
  return entity;
}

HostObject response(const char* className, const HostObject& entity) {
  HostObject reply(className, setting::kGroup);
  reply.setProperty(setting::kSetting, Value(entity.dictionary()));
  return reply;
}

}  // namespace

void QDAssistantGetMusicInfluence::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  const bool influence = !privateListening(facilities_);
  const Value reply = QDAssistantReplyValue(response(setting::kGetBoolResponse, booleanSetting(influence, std::nullopt)));
  QDAssistantLog()->logDefault("music influence: %d", influence ? 1 : 0);
  if (completion) completion(reply);
}

void QDAssistantSetMusicInfluence::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  const bool current = !privateListening(facilities_);
  // A toggle is the inverse of the current influence, so it always changes the value.
  const bool next = toggle_ ? !current : value_;
  // Only an explicit value can end here. With influence on and a requested value of true, nothing
  // is written and the host gets the unchanged code.
  if (next == current) {
    if (completion) {
      completion(QDAssistantReplyValue(platform::assistanthost::commandFailed(
          "Value unchanged, No change was made", platform::assistanthost::ErrorCode::kSettingValueUnchanged)));
    }
    return;
  }
  // The stored flag is the inverse: turning influence on (next = true) writes false. A dry run
  // skips only this write, so its reply looks the same as that of a real change.
  if (!dryRun_) facilities_.playbackDefaults->setPrivateListeningEnabled(!next);
  QDAssistantLog()->logDefault("Dry run: %d, previous music influence: %d, and music influence: %d", dryRun_ ? 1 : 0,
                               current ? 1 : 0, next ? 1 : 0);
  const Value reply = QDAssistantReplyValue(response(setting::kSetBoolResponse, booleanSetting(next, current)));
  QDAssistantLog()->logDefault("Telling assistant: %{public}@", reply);
  if (completion) completion(reply);
}

bool QDAssistantSetMusicInfluence::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("toggle", toggle_), QDAssistantFieldNamed("value", value_),
      QDAssistantFieldNamed("dryRun", dryRun_));
}
