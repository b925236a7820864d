#pragma once

// What every handler of the plug-in shares with the voice-assistant host: the log
// handle, the reply shorthands and the registration of the handler classes in the
// host's table.

#include <memory>
#include <string>
#include <type_traits>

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

// Each group of handlers puts its classes into the table; QDAssistantRegisterHandlerClasses
// calls every one of them.
void QDAssistantRegisterTransportHandlers(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities);
void QDAssistantRegisterRatingHandlers(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities);
void QDAssistantRegisterGroupAndVolumeHandlers(assistanthost::HandlerTable& table,
                                               const QDAssistantFacilities& facilities);
void QDAssistantRegisterStateQueryHandlers(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities);
void QDAssistantRegisterPauseAndStopHandlers(assistanthost::HandlerTable& table,
                                             const QDAssistantFacilities& facilities);

// Registers handler class T (a command or a sync handler), made with the facilities, under
// `className`.
template <typename T>
void QDAssistantRegisterClass(assistanthost::HandlerTable& table, const char* className,
                              const QDAssistantFacilities& facilities) {
  if constexpr (std::is_base_of_v<assistanthost::SyncHandler, T>) {
    table.registerSyncHandler(className, [facilities] {
      return std::static_pointer_cast<assistanthost::SyncHandler>(std::make_shared<T>(facilities));
    });
  } else {
    table.registerCommand(className, [facilities] {
      return std::static_pointer_cast<assistanthost::Command>(std::make_shared<T>(facilities));
    });
  }
}

// Registers handler class Class under its own name, which is the name the host looks it up by.
#define QD_ASSISTANT_REGISTER_CLASS(table, Class, facilities) QDAssistantRegisterClass<Class>(table, #Class, facilities)
