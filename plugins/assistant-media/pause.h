#pragma once

// Pause and stop, worked out endpoint by endpoint: a whole group is paused with one
// command, part of a group is taken out of it so that the rest plays on.

#include <string>

#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/host.h"

class QDAssistantPausePlayback : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantPausePlayback"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};

class QDAssistantStopPlayback : public QDAssistantHandlerWith<assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantStopPlayback"; }
  void performWithCompletion(assistanthost::ReplyCompletion completion) override;
};
