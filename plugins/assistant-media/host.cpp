#include "plugins/assistant-media/host.h"

#include "plugins/assistant-media/QDAssistantLibraryAndQueueHandlers.h"


using platform::Value;

const platform::LogRef& QDAssistantLog() {
  static const platform::LogRef log = platform::Log::create("com.orvix.Cantorel", "Assistant");
  return log;
}

Value QDAssistantReplyValue(const assistanthost::HostObject& reply) { return Value(reply.dictionary()); }
Value QDAssistantSucceededReply() { return QDAssistantReplyValue(assistanthost::commandSucceeded()); }
Value QDAssistantFailedReply() { return QDAssistantReplyValue(assistanthost::commandFailed()); }
Value QDAssistantFailedReplyWithReason(const std::string& reason) {
  return QDAssistantReplyValue(assistanthost::commandFailed(reason));
}
Value QDAssistantFailedReplyWithErrorCode(int64_t errorCode) {
  return QDAssistantReplyValue(assistanthost::commandFailed(std::nullopt, errorCode));
}

std::string QDAssistantReplyClassName(const Value& reply) {
  const Value* cls = reply.get(assistanthost::DictionaryKey::kClass);
  return cls && cls->asString() ? *cls->asString() : std::string();
}

void QDAssistantRegisterHandlerClasses(assistanthost::HandlerTable& table, const QDAssistantFacilities& facilities) {
  QDAssistantRegisterTransportHandlers(table, facilities);
  QDAssistantRegisterRatingHandlers(table, facilities);
  QDAssistantRegisterGroupAndVolumeHandlers(table, facilities);
  QDAssistantRegisterPauseAndStopHandlers(table, facilities);
  QDAssistantRegisterStateQueryHandlers(table, facilities);
  QDAssistantRegisterLibraryAndQueueHandlers(table, facilities);
}
