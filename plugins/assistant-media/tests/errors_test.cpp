/*
 * Checks the tables that turn numeric codes into what the host understands: errors with their
 * descriptions, player statuses, play states and queue insertion positions. The functions under
 * test need no services, so plain tests without a fixture are enough. Much of the value lies in
 * the inputs outside the tables, which must give a defined fallback.
 */
#include <gtest/gtest.h>

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/errors.h"

namespace code = platform::assistanthost::ErrorCode;

TEST(AssistantErrorsTest, ErrorsOfTheDomainCarryTheirDescription) {
  auto e = QDAssistantCreateError(4);
  EXPECT_EQ(e->domain(), "QDAssistantErrorDomain");
  EXPECT_EQ(e->localizedDescription(), "The output context was unable to be prepared for playback.");
  EXPECT_EQ(QDAssistantCreateError(9)->localizedDescription(), "A safety timeout expired");
  // A code outside the table keeps its number but gets no description entry at all.
  auto outside = QDAssistantCreateError(12);
  EXPECT_EQ(outside->code(), 12);
  EXPECT_EQ(outside->userInfoValue(platform::ErrorKey::kLocalizedDescription), nullptr);
  EXPECT_EQ(QDAssistantCreateError(-1)->userInfoValue(platform::ErrorKey::kLocalizedDescription), nullptr);

  // The send error does not become the error's code, which is 5. It is kept in the user info, so 7
  // can still be read from there.
  auto send = QDAssistantCreateSendCommandError(7);
  EXPECT_EQ(send->code(), 5);
  EXPECT_EQ(send->localizedDescription(), "Castrel failed to send the remote control command to the player.");
  ASSERT_NE(send->userInfoValue("CastrelSendCommandErrorCode"), nullptr);
  EXPECT_EQ(send->userInfoValue("CastrelSendCommandErrorCode")->asUInt64(), 7u);
}

// A success anywhere wins, so {3, 0} gives 0. Otherwise the first status with a host code decides:
// {7, 20} passes over 7 and maps 20. If none has one, or the list is empty, the result is -1.
TEST(AssistantErrorsTest, StatusesMapToHostCodesInListOrder) {
  struct Case {
    platform::mediaremote::ReturnStatuses statuses;
    int64_t expected;
  } cases[] = {
      {{3, 1}, code::kItemDoesNotExistInLibrary},
      {{3, 0}, 0},
      {{3, 7}, -1},
      {{101, 1}, code::kCannotSetQueueWithManuallyCuratedUpNext},
      {{7, 20}, code::kAudioPlaybackDeviceNotFound},
      {{100}, code::kSkipAdvertisement},
      {{}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QDAssistantErrorCodeFromReturnStatuses(c.statuses), c.expected);
  }
  EXPECT_TRUE(QDAssistantCastrelContainsSuccessfulStatus({3, 0}));
  EXPECT_FALSE(QDAssistantCastrelContainsSuccessfulStatus({}));
  // Skips every 3 and returns the first other status, here 7. A result of 0 can also mean that the
  // list was empty or held nothing but 3s.
  EXPECT_EQ(QDAssistantGetFirstNonLegacyStatus({3, 3, 7, 1}), 7u);
  EXPECT_EQ(QDAssistantGetFirstNonLegacyStatus({3, 3}), 0u);
  EXPECT_EQ(QDAssistantGetFirstNonLegacyStatus({}), 0u);
}

TEST(AssistantErrorsTest, PlayStatesAndInsertionPositions) {
  // Indexed by the playback state. State 5 shares the result of state 1, and the states from 6 up
  // give 0, as does the largest 32-bit value below.
  const int64_t expected[] = {0, 1, 2, 3, 4, 1, 0, 0};
  for (uint32_t state = 0; state < 8; ++state) {
    EXPECT_EQ(QDAssistantPlayStateFromPlaybackState(state), expected[state]) << state;
  }
  EXPECT_EQ(QDAssistantPlayStateFromPlaybackState(0xFFFFFFFFu), 0);
  const std::string head = "Head", tail = "Tail", later = "Later", other = "tail";
  EXPECT_EQ(QDAssistantInsertionPositionFromString(&head), 0);
  EXPECT_EQ(QDAssistantInsertionPositionFromString(&tail), 1);
  EXPECT_EQ(QDAssistantInsertionPositionFromString(&later), 2);
  // Matching is case-sensitive: "tail" is not recognised and gets the same position as "Head", and
  // so does a null pointer.
  EXPECT_EQ(QDAssistantInsertionPositionFromString(&other), 0);
  EXPECT_EQ(QDAssistantInsertionPositionFromString(nullptr), 0);
}
