/*
 * Declares one handler class for each host command, all built on
 * QDAssistantHandlerWith<assistanthost::Command>, whose constructors they inherit. A command with
 * a parameter keeps it in a private member, filled through setValue_forField by field name or
 * through the typed setter. performWithCompletion then reads that member, sends the remote command
 * and hands the reply to the completion. The parameter therefore has to be set before the command
 * is performed, and a member left alone is sent with its initial value or leads to a failed reply.
 */
#pragma once

// The simple transport commands: play, next, previous, skip by an interval, seek, speed,
// shuffle, repeat, set state, set output source and the playback-imminent notice.

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/value.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/host.h"

// Has no parameter of its own: the command's refId and routes are all it uses. Its reply also ends
// background discovery.
class QDAssistantStartPlayback : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantStartPlayback"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// Sends one fixed command number; only the refId and the routes vary between calls.
class QDAssistantSkipToNextItem : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantSkipToNextItem"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// Differs from the skip to the next item in its command number and in one extra option that is set
// to true.
class QDAssistantSkipToPreviousItem : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantSkipToPreviousItem"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// One class serves both directions: the sign of the interval selects the forward or the backward
// command, and the remote receives a magnitude without a sign.
class QDAssistantSkipTimeInterval : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSkipTimeInterval"; }
  // Milliseconds, signed; a number object as the host gives it.
  const platform::Value& timeInterval() const { return timeInterval_; }
  void setTimeInterval(platform::Value v) { timeInterval_ = std::move(v); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // Kept as the host's object and converted only when performed. A value without a double counts
  // as 0 and gives a forward skip of length 0.
  platform::Value timeInterval_;
};

// Unlike the skip by an interval, this names an absolute place and neither converts nor clamps it.
class QDAssistantSeekToPlaybackPosition : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSeekToPlaybackPosition"; }
  // Milliseconds; a number object passed on as it is.
  const platform::Value& positionInMilliseconds() const { return position_; }
  void setPositionInMilliseconds(platform::Value v) { position_ = std::move(v); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // A default Value until set, and it would be sent like that if the command were performed first.
  platform::Value position_;
};

// The factor goes out as the playback rate exactly as given, with zero and negative values
// included.
class QDAssistantSetPlaybackSpeed : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetPlaybackSpeed"; }
  double scalingFactor() const { return scalingFactor_; }
  void setScalingFactor(double v) { scalingFactor_ = v; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // Performing the command without setting a factor asks for a rate of 1.0.
  double scalingFactor_ = 1.0;
};

// Holds the mode by name. The name is translated to the remote's number when performed, and an
// unknown name gives a failed reply without any send.
class QDAssistantSetShuffleMode : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetShuffleMode"; }
  const std::string& shuffleMode() const { return mode_; }
  // Accepts any string; the known names are listed in performWithCompletion.
  void setShuffleMode(std::string v) { mode_ = std::move(v); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  std::string mode_;
};

// Works like the shuffle handler but with its own names, numbers and option key, so the two tables
// must not be mixed.
class QDAssistantSetRepeatMode : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetRepeatMode"; }
  const std::string& repeatMode() const { return mode_; }
  void setRepeatMode(std::string v) { mode_ = std::move(v); }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  std::string mode_;
};

// Reaches the now playing app directly, so the routes on the command play no part here.
class QDAssistantSetState : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantSetState"; }
  int64_t state() const { return state_; }
  void setState(int64_t v) { state_ = v; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // 0 is not a supported state, so a handler whose state was never set replies with a failure
  // instead of sending a command.
  int64_t state_ = 0;
};

// Answers through the two steps below, with the completion called before performWithCompletion
// returns.
class QDAssistantSetOutputSource : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantSetOutputSource"; }
  // A returned object stops the command and becomes its reply; nullopt lets _perform run.
  std::optional<assistanthost::HostObject> _validate();
  // Called only after _validate has returned nullopt; an object returned here is the reply.
  std::optional<assistanthost::HostObject> _perform();
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// Two things follow from this notice: background discovery starts and the system media app is
// told. The reply reports only on the second.
class QDAssistantMusicPlaybackImminent : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantMusicPlaybackImminent"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// Takes a whole-number rating and sends it as a fraction of five, to the companion's origin when
// there is one and otherwise to the local origin.
class QDAssistantRateMediaEntity : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantRateMediaEntity"; }
  int64_t rating() const { return rating_; }
  void setRating(int64_t v) { rating_ = v; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;

 private:
  // Sent as 0.0 when no rating was set; no value is treated as missing.
  int64_t rating_ = 0;
};

// Carries no rating number; the choice of command alone expresses the feedback.
class QDAssistantLikesMediaEntity : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantLikesMediaEntity"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

// The counterpart of the handler above, with the same helper behind it and another command number.
class QDAssistantDislikesMediaEntity : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantDislikesMediaEntity"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};
