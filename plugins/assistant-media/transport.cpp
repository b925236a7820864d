/*
 * Turns the host's playback commands into numbered media remote commands and their outcome into a
 * reply. The start, skip, seek, speed and mode handlers build an option dictionary and go through
 * sendToRoutes to the command's hashed route UIDs. Set state, rating and the playback-imminent
 * notice address an app or an origin instead, and judge success from the returned statuses.
 * Handlers with a parameter read it from a member in performWithCompletion, so setValue_forField
 * or the setter has to run first. Background discovery spans two handlers: the imminent notice
 * starts it, and start playback stops it when its reply arrives.
 */
#include "plugins/assistant-media/transport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/routes.h"
#include "plugins/assistant-media/sending.h"

using platform::Value;
using platform::mediaremote::ReturnStatuses;
using platform::mediaremote::SendError;
namespace OptionKey = platform::mediaremote::OptionKey;

namespace {

// Takes the options by value, so the caller's dictionary is left alone. A context ID already among
// them is overwritten by refId.
Value::Dictionary withContext(const std::string& refId, Value::Dictionary options = {}) {
  options[Value(OptionKey::kContextID)] = Value(refId);
  return options;
}

// The routes come from the command itself, so a handler passes *this and the send goes to the
// routes the host put on it.
void sendToRoutes(const QDAssistantFacilities& facilities, const assistanthost::Command& command,
                  platform::mediaremote::CommandNumber number, Value::Dictionary options,
                  assistanthost::ReplyCompletion completion) {
  QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilities, number, options, command.hashedRouteUIDs(),
                                                   std::move(completion));
}

// Wraps a completion that may be empty, so the result can be called without a check; with an empty
// one the reply is dropped.
assistanthost::ReplyCompletion orNothing(assistanthost::ReplyCompletion completion) {
  return [completion = std::move(completion)](const Value& reply) {
    if (completion) completion(reply);
  };
}

// A number object's value as a double and as a clamped 32-bit integer.
double doubleOf(const Value& v) { return v.asDouble().value_or(0); }
// Drops the fraction and clamps: 1500.9 gives 1500 and 3e9 gives 2147483647. The NaN test has to
// come first, because NaN fails both range comparisons and would reach the cast, which is
// undefined for it.
int32_t int32Of(const Value& v) {
  const double d = doubleOf(v);
  if (std::isnan(d)) return 0;
  if (d >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (d <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// One row of a mode table: the host's name for a mode and the number sent in its place.
struct ModeNumber {
  const char* name;
  int32_t number;
};

// A mode the host names, sent to the routes as the remote numbers it under `key`; a name
// not among `modes` fails at once.
void sendMode(const QDAssistantFacilities& facilities, const assistanthost::Command& command,
              const std::string& mode, std::initializer_list<ModeNumber> modes, const char* key,
              platform::mediaremote::CommandNumber number, assistanthost::ReplyCompletion completion) {
  // A std::string compared with a C string compares the text, so the match is exact and
  // case-sensitive.
  const auto known = std::find_if(modes.begin(), modes.end(), [&](const ModeNumber& m) { return mode == m.name; });
  if (known == modes.end()) {
    // The reply is given before this call returns and nothing is sent.
    orNothing(std::move(completion))(QDAssistantFailedReply());
    return;
  }
  Value::Dictionary options;
  options[Value(key)] = Value(known->number);
  sendToRoutes(facilities, command, number, withContext(command.refId(), options), orNothing(std::move(completion)));
}

}  // namespace

void QDAssistantStartPlayback::performWithCompletion(assistanthost::ReplyCompletion completion) {
  sendToRoutes(facilities_, *this, 0, withContext(refId()),
               [completion = orNothing(std::move(completion))](const Value& reply) {
                 // Runs whatever the reply says, so a failed start ends discovery too, and it is
                 // done before the host hears the result.
                 QDAssistantStopBackgroundDiscovery();
                 completion(reply);
               });
}

void QDAssistantSkipToNextItem::performWithCompletion(assistanthost::ReplyCompletion completion) {
  sendToRoutes(facilities_, *this, 4, withContext(refId()), orNothing(std::move(completion)));
}

void QDAssistantSkipToPreviousItem::performWithCompletion(assistanthost::ReplyCompletion completion) {
  Value::Dictionary options = withContext(refId());
  // Sent with every skip to the previous item, in addition to the context ID; the skip to the next
  // item has no such option.
  options[Value(OptionKey::kRequestDefermentToPlaybackQueuePosition)] = Value(true);
  sendToRoutes(facilities_, *this, 5, options, orNothing(std::move(completion)));
}

// Splits a signed interval into a direction, carried by the command number, and a magnitude in
// seconds. For example -15000 becomes command 18 with an interval of 15.0, and 1500 becomes
// command 17 with 1.5.
void QDAssistantSkipTimeInterval::performWithCompletion(assistanthost::ReplyCompletion completion) {
  // Zero counts as forward, and so does a value that has no double, since doubleOf gives 0 for it.
  const uint32_t command = doubleOf(timeInterval_) >= 0 ? 17 : 18;
  // Widened to 64 bits before the absolute value is taken: the lowest 32-bit integer, -2147483648,
  // has no positive counterpart in 32 bits.
  const int64_t magnitude = std::llabs(int64_t(int32Of(timeInterval_)));
  Value::Dictionary options;
  options[Value(OptionKey::kSkipInterval)] = Value(double(magnitude) / 1000.0);
  sendToRoutes(facilities_, *this, command, withContext(refId(), options), orNothing(std::move(completion)));
}

// The host's number object goes into the options without conversion, so its numeric type is kept.
// The position is the only option set.
void QDAssistantSeekToPlaybackPosition::performWithCompletion(assistanthost::ReplyCompletion completion) {
  Value::Dictionary options;
  options[Value(OptionKey::kPlaybackPosition)] = position_;
  sendToRoutes(facilities_, *this, 24, options, orNothing(std::move(completion)));
}

// The factor is sent as a double with no range check, and it is the only option set.
void QDAssistantSetPlaybackSpeed::performWithCompletion(assistanthost::ReplyCompletion completion) {
  Value::Dictionary options;
  options[Value(OptionKey::kPlaybackRate)] = Value(scalingFactor_);
  sendToRoutes(facilities_, *this, 19, options, orNothing(std::move(completion)));
}

void QDAssistantSetShuffleMode::performWithCompletion(assistanthost::ReplyCompletion completion) {
  namespace mode = platform::assistanthost::ShuffleMode;
  // The numbers belong to the remote and not to the host, so a new mode needs a row here. With
  // kSongs the options carry 3 under kShuffleMode.
  sendMode(facilities_, *this, mode_, {{mode::kOff, 1}, {mode::kAlbums, 2}, {mode::kSongs, 3}}, OptionKey::kShuffleMode,
           26, std::move(completion));
}

void QDAssistantSetRepeatMode::performWithCompletion(assistanthost::ReplyCompletion completion) {
  namespace mode = platform::assistanthost::RepeatMode;
  // The numbering is separate from the shuffle table: here 3 is kAll and 1 is kNone.
  sendMode(facilities_, *this, mode_, {{mode::kAll, 3}, {mode::kOne, 2}, {mode::kNone, 1}}, OptionKey::kRepeatMode, 25,
           std::move(completion));
}

// Maps the host's state to a command number and sends it to the now playing app, not to the
// command's routes. States 1, 2 and 3 become commands 0, 1 and 3.
void QDAssistantSetState::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  platform::mediaremote::CommandNumber command;
  switch (state_) {
    case 1: command = 0; break;
    case 2: command = 1; break;
    case 3: command = 3; break;
    // Any other state, including the initial 0, is answered at once with a reason. The return also
    // keeps command from being read without a value.
    default:
      reply(QDAssistantFailedReplyWithReason("Unsupported command"));
      return;
  }
  QDAssistantOptions options;
  // With an empty refId the options stay as constructed, so no blank context ID is sent.
  if (!refId().empty()) options = withContext(refId());
  QDAssistantSendCommandToNowPlayingApp(
      facilities_, command, options, [reply](SendError, const ReturnStatuses& statuses) {
        // The SendError is not looked at; the reply depends on whether a successful status is
        // among those returned.
        reply(QDAssistantCastrelContainsSuccessfulStatus(statuses) ? QDAssistantSucceededReply()
                                                                   : QDAssistantFailedReply());
      });
}

std::optional<assistanthost::HostObject> QDAssistantSetOutputSource::_validate() { return std::nullopt; }
std::optional<assistanthost::HostObject> QDAssistantSetOutputSource::_perform() { return std::nullopt; }

// _perform runs only when _validate returned no object. An object from either one becomes the
// reply; with none, the completion gets a default Value, and it is called before this method
// returns.
void QDAssistantSetOutputSource::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = _validate();
  if (!reply) reply = _perform();
  if (completion) completion(reply ? QDAssistantReplyValue(*reply) : Value());
}

// Starts route discovery ahead of the expected playback and passes the notice on to the system
// media app.
void QDAssistantMusicPlaybackImminent::performWithCompletion(assistanthost::ReplyCompletion completion) {
  QDAssistantLog()->logDefault("Received notification that music playback is imminent. Will tell system media app.");
  auto group = QDAssistantGetCommandGroup();
  // Entered before the send, so the group counts this command as running by the time the callback
  // can leave it.
  group->enter();
  QDAssistantStartBackgroundDiscovery(facilities_);
  QDAssistantSendCommandToSystemMediaApp(
      facilities_, 132, std::nullopt,
      [group, completion = std::move(completion)](SendError, const ReturnStatuses& statuses) {
        if (completion) {
          completion(QDAssistantCastrelContainsSuccessfulStatus(statuses) ? QDAssistantSucceededReply()
                                                                          : QDAssistantFailedReply());
        }
        // Outside the test for a completion, so that each enter gets its leave even when nobody
        // wants a reply. It comes last, so the reply has been handed over before the group is
        // released.
        group->leave();
      });
}

// Works in two asynchronous steps: it first asks for the companion origin, then sends the rating
// to the now playing app of the origin chosen.
void QDAssistantRateMediaEntity::performWithCompletion(assistanthost::ReplyCompletion completion) {
  Value::Dictionary options;
  // Scales by a fifth, so 4 becomes 0.8. The cast to double avoids integer division, which would
  // turn 4 into 0. Ratings outside 0 to 5 are not clamped: 6 gives 1.2.
  options[Value(OptionKey::kRating)] = Value(static_cast<float>(static_cast<double>(rating_) / 5.0));
  // Facilities and options are copied into the callback, which therefore does not depend on this
  // handler still existing when the origin arrives.
  QDAssistantWatchGetCompanionOriginIfAvailable(facilities_, [facilities = facilities_, options,
                                                              reply = orNothing(std::move(completion))](
                                                                 const platform::mediaremote::OriginRef& companion) {
    // With no companion, the rating goes to this device's own origin.
    auto origin = companion ? companion : facilities.mediaRemote->localOrigin();
    QDAssistantSendCommandToNowPlayingAppForOrigin(
        facilities, 20, options, origin, [reply](SendError, const ReturnStatuses& s) {
          reply(QDAssistantCastrelContainsSuccessfulStatus(s) ? QDAssistantSucceededReply() : QDAssistantFailedReply());
        });
  });
}

// Liking and disliking share one helper and differ only in the command number, 21 here and 22
// below.
void QDAssistantLikesMediaEntity::performWithCompletion(assistanthost::ReplyCompletion completion) {
  QDAssistantSendFeedbackCommand(facilities_, 21, std::move(completion));
}

void QDAssistantDislikesMediaEntity::performWithCompletion(assistanthost::ReplyCompletion completion) {
  QDAssistantSendFeedbackCommand(facilities_, 22, std::move(completion));
}

// Ties the host's field name to the member that performWithCompletion reads. The value is kept as
// a number object; rounding and clamping wait until the command is performed.
bool QDAssistantSkipTimeInterval::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("timeInterval", timeInterval_));
}

// The field name carries the unit, while the member it fills is position_.
bool QDAssistantSeekToPlaybackPosition::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("positionInMilliseconds", position_));
}

bool QDAssistantSetPlaybackSpeed::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("scalingFactor", scalingFactor_));
}

// The name is not checked against the known modes here; an unknown one fails only when the command
// is performed.
bool QDAssistantSetShuffleMode::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("shuffleMode", mode_));
}

bool QDAssistantSetRepeatMode::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value, QDAssistantFieldNamed("repeatMode", mode_));
}

// Any integer can be stored; performWithCompletion is where unsupported states are turned down.
bool QDAssistantSetState::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value, QDAssistantFieldNamed("state", state_));
}

bool QDAssistantRateMediaEntity::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value, QDAssistantFieldNamed("rating", rating_));
}
