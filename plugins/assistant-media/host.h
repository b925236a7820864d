#pragma once

// What every handler of the plug-in shares with the voice-assistant host: the log
// handle, the reply shorthands and the registration of the handler classes in the
// host's table.

#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/log/log.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

namespace assistanthost = platform::assistanthost;

// The plug-in's log handle (subsystem "com.orvix.Cantorel", category "Assistant").
const platform::LogRef& QDAssistantLog();

// Dictionary forms of the plain replies, as handed to a completion.
platform::Value QDAssistantSucceededReply();
platform::Value QDAssistantFailedReply();
platform::Value QDAssistantFailedReplyWithReason(const std::string& reason);
platform::Value QDAssistantFailedReplyWithErrorCode(int64_t errorCode);
platform::Value QDAssistantReplyValue(const assistanthost::HostObject& reply);

// A reply dictionary's class name ("" for anything else); for tests and logs.
std::string QDAssistantReplyClassName(const platform::Value& reply);

// Puts every handler and sync-handler class of the plug-in into the host's table; each
// handler the table makes is handed the facilities.
void QDAssistantRegisterHandlerClasses(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities);
