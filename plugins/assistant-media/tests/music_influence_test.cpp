/*
 * Checks the commands that read and change the music influence setting, which is stored inverted
 * as the private listening default. Tests write that default directly, perform a command, then
 * compare the reply's nested setting object and, for changes, the default afterwards. Replies are
 * read right after the call, so these commands must complete synchronously.
 */
#include <gtest/gtest.h>

#include "platform/medialibrary/playback_defaults.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "plugins/assistant-media/QDAssistantMusicInfluence.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/tests/facilities.h"

using platform::Value;
namespace setting = QDAssistantSettingClass;
using platform::medialibrary::PlaybackDefaults;

namespace {

class MusicInfluenceTest : public ::testing::Test {
 protected:
  MusicInfluenceTest() { dir.usePlatformDirectories(); }

  // The value sits two levels down: the reply's properties hold the setting object, whose own
  // properties hold the named value. A missing level gives null instead of a crash.
  static const Value* settingValue(const Value& reply, const char* name) {
    const Value* s = reply.get("properties") ? reply.get("properties")->get(setting::kSetting) : nullptr;
    const Value* p = s ? s->get("properties") : nullptr;
    return p ? p->get(name) : nullptr;
  }
  Value set(bool toggle, bool value, bool dryRun) {
    QDAssistantSetMusicInfluence command(facilitiesInForce());
    command.setToggle(toggle);
    command.setValue(value);
    command.setDryRun(dryRun);
    Value reply;
    int calls = 0;
    command.performWithCompletion([&](const Value& r) { reply = r; ++calls; });
    // No queue is drained before this check, so the completion must have run exactly once before
    // performWithCompletion returned. That also keeps the by-reference captures valid.
    EXPECT_EQ(calls, 1);
    return reply;
  }

  platform::testing::TempDir dir;
  platform::testing::LogCapture logs;
};

TEST_F(MusicInfluenceTest, GetIsTheInverseOfPrivateListening) {
  // The unset case has to come first, because later rounds write the default. Unset counts as
  // private listening off, so influence reads true.
  for (std::optional<bool> privateListening : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    if (privateListening) PlaybackDefaults::shared()->setPrivateListeningEnabled(*privateListening);
    QDAssistantGetMusicInfluence command(facilitiesInForce());
    Value reply;
    command.performWithCompletion([&](const Value& r) { reply = r; });
    EXPECT_EQ(QDAssistantReplyClassName(reply), setting::kGetBoolResponse);
    EXPECT_EQ(*settingValue(reply, setting::kValue), Value(!privateListening.value_or(false)));
  }
}

TEST_F(MusicInfluenceTest, SetChangesTogglesRefusesNoChangeAndDryRuns) {
  // Influence is the negation of privateListening. Row two starts private, so influence is false;
  // the toggle makes it true and private listening ends off. Row three reports the new value false
  // but stores nothing.
  const struct {
    bool privateListening, toggle, value, dryRun;
    bool changed;          // a set-bool response rather than the unchanged failure
    bool newValue;
    bool privateAfter;
  } cases[] = {
      {true, false, false, false, false, false, true},  // already off
      {true, true, false, false, true, true, false},    // toggle on
      {false, false, false, true, true, false, false},  // dry run leaves it
      {false, false, false, false, true, false, true},
      {false, true, true, false, true, false, true},    // toggle ignores the value
  };
  for (const auto& c : cases) {
    PlaybackDefaults::shared()->setPrivateListeningEnabled(c.privateListening);
    const Value reply = set(c.toggle, c.value, c.dryRun);
    if (!c.changed) {
      EXPECT_EQ(QDAssistantReplyClassName(reply), platform::assistanthost::ClassName::kCommandFailed);
      EXPECT_EQ(*reply.get("properties")->get(platform::assistanthost::Property::kReason),
                Value("Value unchanged, No change was made"));
    } else {
      EXPECT_EQ(QDAssistantReplyClassName(reply), setting::kSetBoolResponse);
      EXPECT_EQ(*settingValue(reply, setting::kValue), Value(c.newValue));
      EXPECT_EQ(*settingValue(reply, setting::kPreviousValue), Value(!c.privateListening));
    }
    EXPECT_EQ(PlaybackDefaults::shared()->privateListeningEnabled(), c.privateAfter);
  }
  // Comes from the only dry-run row: private listening off gives previous influence 1, and the
  // requested value gives 0.
  EXPECT_TRUE(logs.contains("Dry run: 1, previous music influence: 1, and music influence: 0"));
}

}  // namespace
