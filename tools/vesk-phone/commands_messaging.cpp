// The messaging side of the phone: its devices and link, the messages of its endpoints
// both ways, and what the watch asked of the messaging service.

#include <chrono>
#include <cstdio>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/messaging.h"
#include "tools/vesk-phone/output.h"
#include "tools/vesk-phone/session.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

namespace vesk_phone {
namespace {

// Turns the reply to messaging-report into text, section by section. The calls and the devices
// drop out when the reply has no such array, while the paired, link and message-count lines are
// written regardless. The message lines begin with their newline instead of ending with it, so the
// whole text ends without one.
std::string messagingWords(const Value& reply) {
  std::string out;
  const Value* calls = reply.get(proto::kCalls);
  if (calls && calls->asArray()) {
    // An empty array and a missing one read differently: empty gives "no local-pairing calls",
    // missing gives no line at all.
    out += calls->asArray()->empty() ? "no local-pairing calls\n" : "local-pairing calls:\n";
    for (const auto& call : *calls->asArray()) {
      out += "  " + text(call, proto::kOperation);
      // A device, class list or service list that comes back empty is dropped along with its space
      // and brackets, so a bare call shows as its operation alone.
      if (auto device = text(call, proto::kDevice); !device.empty()) out += " " + device;
      if (auto classes = joined(call.get(proto::kTrafficClasses)); !classes.empty()) out += " [" + classes + "]";
      if (auto services = joined(call.get(proto::kSyncServices)); !services.empty()) out += " (" + services + ")";
      out += "\n";
    }
  }
  const std::string paired = joined(reply.get(proto::kLocallyPaired));
  out += "locally paired: " + (paired.empty() ? std::string("none") : paired) + "\n";
  if (const Value* devices = reply.get(proto::kDevices); devices && devices->asArray()) {
    // The default is recognised by comparing identifiers as text, so both must be spelled alike,
    // letter case included, for the mark to appear.
    const std::string defaultDevice = text(reply, proto::kDefaultDevice);
    for (const auto& device : *devices->asArray()) {
      const std::string id = text(device, proto::kDevice);
      out += "device " + id + " \"" + text(device, proto::kName) + "\"" +
             (flag(device, proto::kConnected) ? ", connected" : ", not connected") +
             (id == defaultDevice ? ", the default paired device" : "") + "\n";
    }
  }
  out += std::string("messaging link ") + (flag(reply, proto::kLinkUp) ? "up" : "down") + "\n";
  const Value* received = reply.get(proto::kReceived);
  // A missing or non-array value counts as 0. The loop below runs only for a count above 0, which
  // is what lets it dereference received and asArray() without testing them again.
  const size_t count = received && received->asArray() ? received->asArray()->size() : 0;
  out += "messages from the watch: " + std::to_string(count);
  if (count) {
    for (const auto& m : *received->asArray())
      out += "\n  " + text(m, proto::kService) + " type " + integerText(m, proto::kType) +
             (flag(m, proto::kIsResponse) ? " response" : " request") + ", " + integerText(m, proto::kSize) + " bytes";
  }
  return out;
}

// Without --device the body gets no kDevice here. The argument's problem goes into usage while a
// value is still put in the body, so the body is fit to send only once usage has been checked.
void deviceOption(const Arguments& args, Value::Dictionary& body, Usage& usage) {
  if (auto device = args.get("device")) put(body, proto::kDevice, Value(uuidArgument(*device, "--device", usage)));
}

// A null from jsonOption leaves the body untouched, so this function does not make facts
// compulsory; update-device tests for the option itself. Any other JSON that is not an object,
// such as [1] or 7, is a usage error.
void factsOption(const Arguments& args, Value::Dictionary& body, Usage& usage) {
  auto facts = jsonOption(args, "facts", usage);
  if (facts.is_null()) return;
  if (!facts.is_object()) return usage.fail("--facts must be a JSON object");
  put(body, proto::kFacts, fromJSON(facts));
}

// positional[0] is the verb's own name, so the kind sits at index 1. A missing kind is looked up
// as an empty name and reported like an unknown one. The result is null after such a report, so a
// caller must check it or usage before dereferencing.
const MessageKind* kindArgument(const Arguments& args, Usage& usage) {
  const MessageKind* kind = messageKind(args.positional.size() > 1 ? args.positional[1] : std::string());
  if (!kind) usage.fail("no message kind " + (args.positional.size() > 1 ? args.positional[1] : std::string()));
  return kind;
}

// The device named is the one in the reply, not the one in the options, so the words still name a
// device when --device was left out and the reply fills it in.
std::string deviceWords(const Value& reply, const char* what) {
  return "device " + text(reply, proto::kDevice) + " " + what;
}

// What send and respond both read: the common body with the device, the kind and the body.
struct MessageArguments {
  // Starts as a copy of the dictionary the verb was given and gains the device if one is named.
  // The verbs pass it to both watchMessages and sendMessage, so the two work with the same device.
  Value::Dictionary common;
  // Stays null when the kind is missing or unknown.
  const MessageKind* kind = nullptr;
  nlohmann::json body;
};

// Reads all three parts even after one has failed and returns in either case; the failure shows
// only in usage. The caller tests usage.ok() before it touches kind. The given dictionary itself
// is not changed.
MessageArguments messageArguments(const Arguments& args, const Value::Dictionary& given, Usage& usage) {
  MessageArguments read{given, nullptr, {}};
  deviceOption(args, read.common, usage);
  read.kind = kindArgument(args, usage);
  read.body = jsonOption(args, "body", usage);
  return read;
}

// The exit status of a usage error, said as this file's verbs say it.
int usageError(const Usage& usage) {
  std::fprintf(stderr, "vesk-phone: %s\n", usage.problem.c_str());
  // 2 sets bad arguments apart from 1, which the verbs return when the exchange with the watch
  // fails.
  return 2;
}

// send KIND: the phone's request; with --wait-response, the watch's answer to it.
int sendVerb(const Arguments& args, const Value::Dictionary& given, Session& session) {
  Usage usage;
  // The names bind by position, so they must follow the order of the members of MessageArguments.
  const auto [common, kind, body] = messageArguments(args, given, usage);
  double wait = 0;
  if (args.has("wait-response")) wait = number(args, "wait-response", usage);
  if (!usage.ok()) return usageError(usage);
  uint64_t next = 0;
  // Asks from index 2^62 - 1 with no wait, just to have next set to where the watch's messages now
  // stand. It has to come before the request goes out: an answer that arrived before next was read
  // would lie behind it and be missed.
  if (wait > 0 && !watchMessages(session, "send", nullptr, UINT64_MAX >> 2, 0, common, &next)) return 1;
  // The false marks a request and the empty string says that it answers nothing; respondVerb
  // passes true and an identifier in the same places. The identifier returned is what the answer
  // is matched against below.
  auto identifier = sendMessage(session, "send", *kind, false, body, "", common);
  if (!identifier) return 1;
  // A missing --wait-response leaves wait at 0 and ends here, as does an explicit 0 or a negative
  // number. Exit status 0 then tells only that the request was sent.
  if (wait <= 0) {
    if (session.json()) std::printf("%s\n", nlohmann::json{{"identifier", *identifier}}.dump().c_str());
    else std::printf("sent %s %s\n", kind->name, identifier->c_str());
    return 0;
  }
  // The answer names the request it answers; other messages of the kind are passed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  // One deadline covers all rounds, so messages that don't match cannot stretch the wait. With
  // --wait-response 15 and an unrelated message after 4 seconds, the next round waits at most 11.
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // next goes in as the starting point and comes back as the following one, so a later round
    // does not see the messages of an earlier round again.
    auto messages = watchMessages(session, "send", kind, next, left, common, &next);
    if (!messages) return 1;
    // An empty list is taken as the wait having run out, while a null one above is a failure of
    // the call itself.
    if (messages->empty()) break;
    for (const auto& m : *messages) {
      if (!m.isResponse || m.answering != *identifier) continue;
      if (session.json())
        std::printf("%s\n", nlohmann::json{{"identifier", *identifier}, {"response", m.record}}.dump().c_str());
      else
        std::printf("sent %s %s; the watch answered %s\n", kind->name, identifier->c_str(), m.record.dump().c_str());
      return 0;
    }
  }
  // Both breaks lead here. The request has gone out all the same, so running the verb again sends
  // a second one.
  std::fprintf(stderr, "vesk-phone: send: the watch did not answer %s %s\n", kind->name, identifier->c_str());
  return 1;
}

// respond KIND: the phone's answer to the watch's latest request of the kind (or --to).
int respondVerb(const Arguments& args, const Value::Dictionary& given, Session& session) {
  Usage usage;
  const auto [common, kind, body] = messageArguments(args, given, usage);
  if (!usage.ok()) return usageError(usage);
  // An identifier given with --to is used as it stands and skips the search below; an empty one
  // counts as not given.
  std::string to = args.get("to") ? *args.get("to") : std::string();
  if (to.empty()) {
    // Starting at index 0 with no wait looks through what has already come in, and does not wait
    // for a request still to come.
    auto messages = watchMessages(session, "respond", kind, 0, 0, common);
    if (!messages) return 1;
    // There is no break, so the last request in the list wins: with requests A and then B, to ends
    // as B. The watch's own responses are skipped, since they ask for nothing.
    for (const auto& m : *messages)
      if (!m.isResponse) to = m.identifier;
    // Having nothing to answer is status 1, not 2: the arguments were right, but the watch had not
    // asked.
    if (to.empty()) {
      std::fprintf(stderr, "vesk-phone: respond: the watch sent no %s request\n", kind->name);
      return 1;
    }
  }
  auto identifier = sendMessage(session, "respond", *kind, true, body, to, common);
  if (!identifier) return 1;
  if (session.json()) std::printf("%s\n", nlohmann::json{{"identifier", *identifier}, {"answering", to}}.dump().c_str());
  else std::printf("answered %s %s\n", kind->name, to.c_str());
  return 0;
}

int receivedVerb(const Arguments& args, const Value::Dictionary& common, Session& session) {
  Usage usage;
  // Stays null without --kind, and the messages are then not narrowed to one kind. That is also
  // why m.kind is tested before its name is read below.
  const MessageKind* kind = nullptr;
  if (auto name = args.get("kind")) {
    kind = messageKind(*name);
    if (!kind) usage.fail("no message kind " + *name);
  }
  const int64_t since = args.has("since") ? integer(*args.get("since"), "--since", usage) : 0;
  // Must be caught before the cast to uint64_t further down, where -1 would turn into
  // 18446744073709551615.
  if (since < 0) usage.fail("--since must be 0 or more");
  const double wait = args.has("wait") ? number(args, "wait", usage) : 0;
  if (!usage.ok()) return usageError(usage);
  uint64_t next = 0;
  auto messages = watchMessages(session, "received", kind, static_cast<uint64_t>(since), wait, common, &next);
  if (!messages) return 1;
  if (session.json()) {
    // Made an array explicitly, because a default json value is null and an empty result would
    // print as null instead of [].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : *messages)
      list.push_back({{"index", m.index}, {"kind", m.kind ? m.kind->name : ""}, {"service", m.service},
                      {"type", m.type}, {"isResponse", m.isResponse}, {"identifier", m.identifier},
                      {"answering", m.answering}, {"record", m.record}});
    // next is printed so that a script can hand it to the following call as --since and carry on
    // from there.
    std::printf("%s\n", nlohmann::json{{"messages", list}, {"next", next}}.dump().c_str());
    return 0;
  }
  // Finding nothing is still status 0; the loop below then prints nothing more.
  if (messages->empty()) std::printf("nothing from the watch\n");
  for (const auto& m : *messages) std::printf("%s\n", m.words().c_str());
  return 0;
}

// Adds the verbs while static objects are being initialised. Entries with an operation describe
// one request: build fills its body and words phrases its reply. send, respond and received have a
// run function instead and do their own exchanges. messageKindsText() is called during this
// initialisation too, so it must not depend on a static object of another source file that may not
// exist yet.
const VerbRegistration registration({
    {"messaging-report",
     {.operation = proto::kMessagingReport,
      .words = messagingWords,
      .usage = "  messaging-report                            what the watch asked of the messaging service\n"}},
    {"add-device",
     {.operation = proto::kAddDevice,
      .valueOptions = {"device", "facts"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            deviceOption(args, body, usage);
            factsOption(args, body, usage);
          },
      .words = [](const Value& r) { return deviceWords(r, "added to the messaging phone"); },
      .usage = "  add-device [--device UUID] [--facts JSON]   a device of the messaging phone (default: the phone's\n"
               "                                              Bluetooth identifier); facts as in docs/simulated-peer.md\n"}},
    {"update-device",
     {.operation = proto::kUpdateDevice,
      .valueOptions = {"device", "facts"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            deviceOption(args, body, usage);
            // The test is needed here because factsOption passes over a missing option in silence.
            if (!args.has("facts")) usage.fail("update-device needs --facts");
            factsOption(args, body, usage);
          },
      .words = [](const Value& r) { return deviceWords(r, "updated"); },
      .usage = "  update-device [--device UUID] --facts JSON  change a device's facts\n"}},
    {"default-device",
     {.operation = proto::kSetDefaultDevice,
      .valueOptions = {"device"},
      .flags = {"none"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            if (args.has("none") && args.has("device")) usage.fail("default-device takes --device or --none");
            deviceOption(args, body, usage);
            if (args.has("none")) put(body, proto::kNone, Value(true));
          },
      .words =
          [](const Value& r) {
            // A reply with kNone set has no device to name, so the flag is looked at before
            // deviceWords.
            return flag(r, proto::kNone) ? std::string("no default paired device")
                                         : deviceWords(r, "is the default paired device");
          },
      .usage = "  default-device [--device UUID | --none]     the default paired device of every service\n"}},
    {"link",
     {.operation = proto::kSetLink,
      .positionals = 1,
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // Indexed without a size test, which relies on the single positional declared for this
            // verb.
            const std::string& state = args.positional[1];
            if (state != "up" && state != "down") return usage.fail("link is up or down");
            put(body, proto::kUp, Value(state == "up"));
          },
      .words = [](const Value& r) { return std::string("the messaging link is ") + (flag(r, proto::kUp) ? "up" : "down"); },
      .usage = "  link up|down                                raise or drop the messaging link\n"}},
    {"send",
     {.valueOptions = {"body", "wait-response", "device"},
      .positionals = 1,
      .usage = "  send KIND [--body JSON] [--wait-response S] the phone's request of a kind, from --device; kinds:\n" +
               messageKindsText(),
      .run = sendVerb}},
    {"respond",
     {.valueOptions = {"body", "to", "device"},
      .positionals = 1,
      .usage = "  respond KIND [--body JSON] [--to ID]        answer the watch's latest request of the kind\n",
      .run = respondVerb}},
    {"answer",
     {.operation = proto::kSetAnswer,
      .valueOptions = {"body"},
      .flags = {"hold"},
      .positionals = 1,
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            const MessageKind* kind = kindArgument(args, usage);
            // kindArgument has already recorded the problem, so there is nothing to add.
            if (!kind) return;
            if (!kind->response.recordName) return usage.fail(std::string(kind->name) + " has no response");
            // The two has() results are equal both when neither option is given and when both are,
            // so one comparison refuses the two cases.
            if (args.has("hold") == args.has("body")) return usage.fail("answer takes exactly one of --body and --hold");
            put(body, proto::kService, Value(kind->service));
            put(body, proto::kType, Value(kind->type));
            // A held kind is sent without kData: service and type say which requests are meant,
            // and the flag says they are to wait.
            if (args.has("hold")) return put(body, proto::kHold, Value(true));
            std::string problem;
            // The body is encoded with the kind's response record, not its request record, since
            // it is the phone's answer. An encoding failure reaches the user through problem.
            auto data = kind->response.encode(jsonOption(args, "body", usage), &problem);
            if (!data) return usage.fail(problem);
            put(body, proto::kData, Value(*data));
          },
      .words =
          [](const Value& r) {
            if (flag(r, proto::kHold)) return std::string("the watch's requests of the kind wait for an answer");
            const Value* answered = r.get(proto::kMessages);
            // Requests that were already waiting when the answer was set are counted from the
            // reply; a missing list counts as 0.
            const size_t n = answered && answered->asArray() ? answered->asArray()->size() : 0;
            return "the phone answers the watch's requests of the kind at once (" + std::to_string(n) +
                   " waiting answered)";
          },
      .usage = "  answer KIND (--body JSON | --hold)          how the phone answers the watch's requests of a kind\n"}},
    {"received",
     {.valueOptions = {"kind", "since", "wait"},
      .usage = "  received [--kind KIND] [--since N] [--wait S]\n"
               "                                              what the watch sent the phone, decoded\n",
      .run = receivedVerb}},
    {"watch-state",
     {.operation = proto::kWatchState,
      .valueOptions = {"until-state", "until-status-code"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // The two conditions are independent: either, both or neither may go into the request.
            if (auto state = args.get("until-state")) put(body, proto::kUntilState, Value(*state));
            if (auto code = args.get("until-status-code"))
              put(body, proto::kUntilStatusCode, Value(integer(*code, "--until-status-code", usage)));
          },
      .words =
          [](const Value& r) {
            return "the watch is in state " + text(r, proto::kState) + ", status code " + integerText(r, proto::kStatusCode);
          },
      .usage = "  watch-state [--until-state NAME] [--until-status-code N]\n"
               "                                              the watch's pairing state, or wait for one\n"}},
});

}  // namespace
}  // namespace vesk_phone
