/*
 * Carries the helper's operations over a connection as dictionaries, with both directions of the
 * conversion kept together. On the client side, a proxy method packs its arguments under fixed
 * keys and send() issues the request. On the serving side, dispatchRequest() checks the arguments,
 * calls the helper and turns its completion into a reply dictionary. Back at the client, a small
 * reader unpacks that dictionary and runs the caller's completion, or reports it unreadable so
 * that the error handler runs instead. The keys and the treatment of null must therefore match
 * between the two halves.
 */
#include "daemon/foundation/VKLaunchDaemonQLNDaemonDelegate.h"

namespace {

using platform::Value;
namespace wire = VKLaunchDaemonQLNDaemonWire;

Value key(const char* name) { return Value(name); }

// The pointer refers into the dictionary and lives no longer than it. Null means the key is
// absent; a key that holds a null value still gives a pointer, so callers test isNull()
// separately.
const Value* field(const Value::Dictionary& d, const char* name) {
  auto it = d.find(Value(name));
  return it == d.end() ? nullptr : &it->second;
}

// An error field: absent or null means none; anything else must be an error.
bool readError(const Value::Dictionary& d, platform::ErrorRef& out) {
  // The return value tells whether the field was readable, not whether the operation succeeded: a
  // valid error gives true with `out` set, and a value of another type gives false.
  const Value* v = field(d, "error");
  if (!v || v->isNull()) {
    out = nullptr;
    return true;
  }
  out = v->asError();
  return out != nullptr;
}

// No error is written as an explicit null, which readError() takes as none.
Value errorValue(const platform::ErrorRef& error) { return error ? Value(error) : Value(); }

Value::Dictionary errorReply(const platform::ErrorRef& error) {
  Value::Dictionary reply;
  reply[key("error")] = errorValue(error);
  return reply;
}

// An absent field and one of the wrong type both come back as nullopt, so callers have a single
// case to refuse.
std::optional<platform::UUID> readUUID(const Value::Dictionary& d, const char* name) {
  const Value* v = field(d, name);
  return v ? v->asUUID() : std::nullopt;
}

// Keeps "no list given" apart from "an empty list": absent or null resets `out`, while an empty
// array yields an engaged, empty vector. One item that is not a string refuses the whole list, and
// `out` is then left unchanged because the names are gathered in a local first.
bool readServices(const Value::Dictionary& d, VKLaunchDaemonQLNDaemonDelegate::Services& out) {
  const Value* v = field(d, "services");
  if (!v || v->isNull()) {
    out.reset();
    return true;
  }
  const auto* array = v->asArray();
  if (!array) return false;
  std::vector<std::string> services;
  for (const auto& item : *array) {
    if (!item.asString()) return false;
    services.push_back(*item.asString());
  }
  out = std::move(services);
  return true;
}

// The reverse of readServices(): nullopt becomes null and an empty list becomes an empty array, so
// the difference survives the trip.
Value servicesValue(const VKLaunchDaemonQLNDaemonDelegate::Services& services) {
  if (!services) return Value();
  Value::Array array;
  for (const auto& s : *services) array.push_back(Value(s));
  return Value(array);
}

}  // namespace

// --- server side ---

bool VKLaunchDaemonQLNDaemonWire::dispatchRequest(VKLaunchDaemonQLNDaemonDelegate& helper,
                                                  const std::string& operation,
                                                  const platform::Value& body,
                                                  std::function<void(platform::Value)> reply) {
  // A body that is not a dictionary counts as one without arguments. Operations that take none
  // still run, and those with a required argument are refused by their own checks.
  static const Value::Dictionary kEmpty;
  const Value::Dictionary& args = body.asDictionary() ? *body.asDictionary() : kEmpty;
  // The helper may complete after this function has returned, so the reply function is captured by
  // value.
  auto replyError = [reply](const platform::ErrorRef& error) { reply(Value(errorReply(error))); };

  if (operation == kEnable) {
    const Value* enable = field(args, "enable");
    // Each branch checks its arguments before it calls the helper, so a false return means the
    // helper was not called.
    if (!enable || !enable->isBool()) return false;
    helper.qlnEnableVeskDaemonsWithBool_withCompletion(*enable->asBool(), replyError);
  } else if (operation == kDeletePairedStore) {
    auto uuid = readUUID(args, "uuid");
    if (!uuid) return false;
    helper.qlnDeletePairedStoreWithUUID_withCompletion(*uuid, replyError);
  } else if (operation == kCleanup) {
    const Value* list = field(args, "uuids");
    if (!list || !list->asArray()) return false;
    std::vector<platform::UUID> keep;
    // One item that is not a UUID refuses the request, so the helper is not handed a shortened
    // list. An empty array is accepted and passed on as an empty list.
    for (const auto& item : *list->asArray()) {
      auto uuid = item.asUUID();
      if (!uuid) return false;
      keep.push_back(*uuid);
    }
    helper.qlnCleanupPairingStoreWithUUIDs_withCompletion(keep, replyError);
  } else if (operation == kQuarantine || operation == kUnquarantine) {
    // Both operations take the same arguments, so they share the checks. The UUID is required,
    // while missing services are passed on as nullopt.
    auto uuid = readUUID(args, "uuid");
    VKLaunchDaemonQLNDaemonDelegate::Services services;
    if (!uuid || !readServices(args, services)) return false;
    if (operation == kQuarantine) {
      helper.qlnQuarantineDataWithStoreUUID_services_completion(*uuid, services, replyError);
    } else {
      helper.qlnUnquarantineDataWithStoreUUID_services_completion(*uuid, services, replyError);
    }
  } else if (operation == kDeleteQuarantined) {
    auto uuid = readUUID(args, "uuid");
    if (!uuid) return false;
    // This completion carries no error, so an empty dictionary is sent merely to show that the
    // operation finished.
    helper.qlnDeleteQuarantinedDataWithStoreUUID_completion(
        *uuid, [reply] { reply(Value(Value::Dictionary{})); });
  } else if (operation == kGetBackupHash) {
    helper.qlnGetBackupHashWithCompletion([reply](const std::optional<platform::Data>& hash) {
      Value::Dictionary d;
      // A missing hash is sent as null, which the client turns back into nullopt.
      d[key("hash")] = hash ? Value(*hash) : Value();
      reply(Value(d));
    });
  } else if (operation == kCheckRecovery) {
    helper.qlnCheckIfFlaggedForRecoveryWithCompletion(
        [reply](bool flagged, const platform::ErrorRef& error) {
          // Starts from the error reply so that both fields are present; the client refuses a
          // reply without a boolean flag even when it carries an error.
          Value::Dictionary d = errorReply(error);
          d[key("flagged")] = Value(flagged);
          reply(Value(d));
        });
  } else if (operation == kClearRecovery) {
    helper.qlnClearRecoveryFlagWithCompletion(replyError);
  } else {
    return false;
  }
  return true;
}

// --- client side ---

VKLaunchDaemonQLNDaemonProxy::VKLaunchDaemonQLNDaemonProxy(platform::ipc::ConnectionRef connection,
                                                           platform::ipc::ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

void VKLaunchDaemonQLNDaemonProxy::send(
    const char* operation, Value::Dictionary arguments,
    std::function<bool(const Value::Dictionary& reply)> handleReply) {
  // The callbacks capture this copy and not `this`, so a reply can still be handled after the
  // proxy is gone.
  auto onError = errorHandler_;
  // Without a connection nothing is sent, and the error handler, if there is one, runs before this
  // call returns.
  if (!connection_) {
    if (onError) {
      onError(platform::Error::withDescription(platform::ipc::kErrorDomain,
                                               platform::ipc::kErrorConnectionInvalid,
                                               "No connection"));
    }
    return;
  }
  connection_->sendRequest(
      operation, Value(std::move(arguments)),
      [onError, handleReply = std::move(handleReply)](const Value& reply) {
        const auto* d = reply.asDictionary();
        // A reader that returns false must not have run the completion, because the error handler
        // runs next and the caller would hear twice.
        if (d && handleReply(*d)) return;
        // A reply we cannot read is treated like no reply at all.
        if (onError) {
          onError(platform::Error::withDescription(platform::ipc::kErrorDomain,
                                                   platform::ipc::kErrorBadReply,
                                                   "Unreadable reply"));
        }
      },
      onError);
}

// An error sent by the helper is a normal, readable reply and goes to the completion. The error
// handler is left for failures of the exchange itself. An empty completion is allowed and the
// reply is still checked.
void VKLaunchDaemonQLNDaemonProxy::sendForError(const char* operation, Value::Dictionary arguments,
                                                ErrorCompletion completion) {
  send(operation, std::move(arguments), [completion](const Value::Dictionary& reply) {
    platform::ErrorRef error;
    if (!readError(reply, error)) return false;
    if (completion) completion(error);
    return true;
  });
}

void VKLaunchDaemonQLNDaemonProxy::qlnEnableVeskDaemonsWithBool_withCompletion(
    bool enable, ErrorCompletion completion) {
  Value::Dictionary args;
  args[key("enable")] = Value(enable);
  sendForError(wire::kEnable, std::move(args), std::move(completion));
}

void VKLaunchDaemonQLNDaemonProxy::qlnDeletePairedStoreWithUUID_withCompletion(
    const platform::UUID& pairingID, ErrorCompletion completion) {
  Value::Dictionary args;
  args[key("uuid")] = Value(pairingID);
  sendForError(wire::kDeletePairedStore, std::move(args), std::move(completion));
}

void VKLaunchDaemonQLNDaemonProxy::qlnCleanupPairingStoreWithUUIDs_withCompletion(
    const std::vector<platform::UUID>& keep, ErrorCompletion completion) {
  Value::Array list;
  // An empty `keep` still sends an array, since the serving side refuses a request without one.
  for (const auto& uuid : keep) list.push_back(Value(uuid));
  Value::Dictionary args;
  args[key("uuids")] = Value(list);
  sendForError(wire::kCleanup, std::move(args), std::move(completion));
}

void VKLaunchDaemonQLNDaemonProxy::qlnQuarantineDataWithStoreUUID_services_completion(
    const platform::UUID& pairingID, const Services& services, ErrorCompletion completion) {
  Value::Dictionary args;
  args[key("uuid")] = Value(pairingID);
  // With no services the key is still sent, holding null.
  args[key("services")] = servicesValue(services);
  sendForError(wire::kQuarantine, std::move(args), std::move(completion));
}

void VKLaunchDaemonQLNDaemonProxy::qlnUnquarantineDataWithStoreUUID_services_completion(
    const platform::UUID& pairingID, const Services& services, ErrorCompletion completion) {
  Value::Dictionary args;
  args[key("uuid")] = Value(pairingID);
  args[key("services")] = servicesValue(services);
  sendForError(wire::kUnquarantine, std::move(args), std::move(completion));
}

void VKLaunchDaemonQLNDaemonProxy::qlnDeleteQuarantinedDataWithStoreUUID_completion(
    const platform::UUID& pairingID, std::function<void()> completion) {
  Value::Dictionary args;
  args[key("uuid")] = Value(pairingID);
  // The content is not examined: any dictionary counts as completion, and only a reply of another
  // type reaches the error handler.
  send(wire::kDeleteQuarantined, std::move(args), [completion](const Value::Dictionary&) {
    if (completion) completion();
    return true;
  });
}

void VKLaunchDaemonQLNDaemonProxy::qlnGetBackupHashWithCompletion(
    std::function<void(const std::optional<platform::Data>&)> completion) {
  send(wire::kGetBackupHash, {}, [completion](const Value::Dictionary& reply) {
    std::optional<platform::Data> hash;
    // More lenient than the flag reader below: a missing, null or wrongly typed hash is reported
    // as nullopt, not as an unreadable reply.
    if (const Value* v = field(reply, "hash"); v && v->asData()) hash = *v->asData();
    if (completion) completion(hash);
    return true;
  });
}

void VKLaunchDaemonQLNDaemonProxy::qlnCheckIfFlaggedForRecoveryWithCompletion(
    std::function<void(bool flagged, const platform::ErrorRef&)> completion) {
  send(wire::kCheckRecovery, {}, [completion](const Value::Dictionary& reply) {
    platform::ErrorRef error;
    const Value* flagged = field(reply, "flagged");
    // Both fields are checked before the completion runs. A missing flag is not taken as false, so
    // the caller can tell "not flagged" from "no usable answer".
    if (!readError(reply, error) || !flagged || !flagged->isBool()) return false;
    if (completion) completion(*flagged->asBool(), error);
    return true;
  });
}

void VKLaunchDaemonQLNDaemonProxy::qlnClearRecoveryFlagWithCompletion(ErrorCompletion completion) {
  sendForError(wire::kClearRecovery, {}, std::move(completion));
}
