/*
 * Scripts three simulations of facilities the watch calls on itself (the paired-sync session, the
 * passcode prompt and paired unlock) and reads back what they recorded. An operation name picks
 * the method, and a setter checks its whole request before it touches a simulation, so a refused
 * request changes nothing. Results and refusals travel back alike, as an Outcome. State between
 * requests lives in the simulations, apart from two paired-unlock flags kept here so that a reply
 * can tell settings the request left out.
 */
#include "daemon/simulatedpeer/VKSimulatedPeerScripting.h"

#include <algorithm>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/log/log.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;
namespace pairedsync = platform::pairedsync;
using ScriptedAnswer = platform::passcodeprompt::sim::SimulatedPasscodePrompts::ScriptedAnswer;

namespace {

platform::LogRef scriptingLog() { return platform::Log::create("com.orvix.VeskRegistry", "simulatedpeer"); }

// A key that holds null counts as absent. The pointer leads into `body`, so it is good only while
// that dictionary lives unchanged.
const Value* get(const Value::Dictionary& body, const char* key) {
  auto it = body.find(Value(key));
  return it == body.end() || it->second.isNull() ? nullptr : &it->second;
}

VKSimulatedPeerScripting::Outcome badRequest(std::string description) {
  return {.result = {}, .errorCode = proto::ErrorCode::kBadRequest, .error = std::move(description)};
}

// Error code 0 marks success; the protocol's own codes start at 1.
VKSimulatedPeerScripting::Outcome succeeded(Value::Dictionary result) {
  return {.result = std::move(result), .errorCode = 0, .error = {}};
}

Value::Dictionary dictionary(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value::Dictionary out;
  for (const auto& [key, value] : entries) out[Value(key)] = value;
  return out;
}

// Shared by the setter's reply and the report, so both describe a session in the same form. Any
// session state but syncing reads as "idle", and any type but reunion as false.
Value::Dictionary describeSession(const pairedsync::SessionState& state) {
  Value::Array labels;
  for (const auto& label : state.activeSyncActivityLabels) labels.push_back(Value(label));
  return dictionary({{proto::kState, Value(state.sessionState == pairedsync::kSessionStateSyncing ? "syncing" : "idle")},
                     {proto::kActivities, Value(labels)},
                     {proto::kReunion, Value(state.sessionType == pairedsync::kSessionTypeReunion)}});
}

}  // namespace

// The override is given the simulation made just before it, so pairedUnlock_ has to be declared
// ahead of pairedUnlockOverride_: members are initialised in the order of declaration, whatever
// the order of this list.
VKSimulatedPeerScripting::VKSimulatedPeerScripting()
    : pairedUnlock_(std::make_shared<platform::pairedunlock::sim::SimulatedPairedUnlock>()),
      pairedUnlockOverride_(platform::pairedunlock::PairedUnlockManager::slot(), pairedUnlock_) {}

VKSimulatedPeerScripting::~VKSimulatedPeerScripting() = default;

// An empty optional means the name is none of these operations, which differs from an Outcome with
// an error: that one was recognised and refused.
std::optional<VKSimulatedPeerScripting::Outcome> VKSimulatedPeerScripting::perform(const std::string& operation,
                                                                                   const Value::Dictionary& body) {
  if (operation == proto::kSetPairedSync) return setPairedSync(body);
  if (operation == proto::kSetPasscodeAnswer) return setPasscodeAnswer(body);
  if (operation == proto::kSetPairedUnlock) return setPairedUnlock(body);
  if (operation == proto::kScriptingReport) return report();
  return std::nullopt;
}

// Replaces the session as a whole. The new state starts from a fresh SessionState, so activities
// or a reunion flag set by an earlier request do not carry over when this one omits them.
VKSimulatedPeerScripting::Outcome VKSimulatedPeerScripting::setPairedSync(const Value::Dictionary& body) {
  pairedsync::SessionState state;
  const Value* given = get(body, proto::kState);
  const std::string* name = given ? given->asString() : nullptr;
  // A missing, null or non-string state leaves `name` null and is refused here too, so the state
  // is the one required argument.
  if (!name || (*name != "idle" && *name != "syncing")) return badRequest("the state must be idle or syncing");
  state.sessionState = *name == "syncing" ? pairedsync::kSessionStateSyncing : pairedsync::kSessionStateIdle;
  if (const Value* activities = get(body, proto::kActivities)) {
    const auto* list = activities->asArray();
    if (!list) return badRequest("the activities must be a list of labels");
    for (const auto& label : *list) {
      if (!label.asString() || label.asString()->empty()) return badRequest("the activities must be a list of labels");
      state.activeSyncActivityLabels.push_back(*label.asString());
    }
  }
  if (const Value* reunion = get(body, proto::kReunion)) {
    // Tests whether the value is a boolean at all, not which one: false passes and selects the
    // initial sync below.
    if (!reunion->asBool()) return badRequest("reunion must be true or false");
    state.sessionType = *reunion->asBool() ? pairedsync::kSessionTypeReunion : pairedsync::kSessionTypeInitial;
  }
  scriptingLog()->logDefault("Simulated peer: paired sync %{public}@ with %d active activities", *name,
                             static_cast<int>(state.activeSyncActivityLabels.size()));
  pairedSync_.setState(state);
  return succeeded(describeSession(state));
}

VKSimulatedPeerScripting::Outcome VKSimulatedPeerScripting::setPasscodeAnswer(const Value::Dictionary& body) {
  const Value* given = get(body, proto::kAnswer);
  const std::string* kind = given ? given->asString() : nullptr;
  const Value* passcode = get(body, proto::kPasscode);
  if (!kind || (*kind != "passcode" && *kind != "cancel" && *kind != "alphanumeric" && *kind != "hold"))
    return badRequest("the answer must be passcode, cancel, alphanumeric or hold");
  // Passcode kind and passcode data must come together or not at all. "cancel" with a passcode
  // gives false != true and is refused, as is "passcode" without one (true != false).
  if ((*kind == "passcode") != (passcode != nullptr))
    return badRequest(*kind == "passcode" ? "a passcode answer needs the passcode" : "only a passcode answer takes a passcode");
  // Stays empty for "hold", and that empty value is what tells the prompts to leave the user
  // silent.
  std::optional<ScriptedAnswer> answer;
  size_t length = 0;
  if (*kind == "passcode") {
    const platform::Data* bytes = passcode->asData();
    if (!bytes || bytes->empty()) return badRequest("the passcode must be data, not empty");
    answer = ScriptedAnswer{.kind = ScriptedAnswer::Kind::kPasscode, .passcode = std::string(bytes->begin(), bytes->end())};
    length = bytes->size();
  } else if (*kind == "cancel") {
    answer = ScriptedAnswer{.kind = ScriptedAnswer::Kind::kDismiss, .passcode = {}};
  } else if (*kind == "alphanumeric") {
    answer = ScriptedAnswer{.kind = ScriptedAnswer::Kind::kAlphanumeric, .passcode = {}};
  }
  // Read before the answer is scripted, so the reply tells how things stood when the request came;
  // the pending flag in the same reply is read afterwards.
  const bool wasShown = prompts_.shownCount() > 0;
  // Logs the length alone, never the passcode itself.
  scriptingLog()->logDefault("Simulated peer: passcode prompt answer %{public}@ (passcode length %d)", *kind,
                             static_cast<int>(length));
  prompts_.scriptAnswer(answer);
  // Has to follow the hand-over above, or zeros would be scripted as the passcode. For the other
  // kinds the string is empty and nothing is filled.
  if (answer) std::fill(answer->passcode.begin(), answer->passcode.end(), '\0');
  return succeeded(dictionary({{proto::kAnswer, Value(*kind)},
                                {proto::kPasscodeLength, Value(static_cast<int64_t>(length))},
                                {proto::kShown, Value(wasShown)},
                                {proto::kAnswerPending, Value(prompts_.hasScriptedAnswer())}}));
}

// Each argument is optional, and one left out keeps its present setting. All three are checked
// before the first is applied.
VKSimulatedPeerScripting::Outcome VKSimulatedPeerScripting::setPairedUnlock(const Value::Dictionary& body) {
  const Value* enabled = get(body, proto::kEnabled);
  const Value* failure = get(body, proto::kEnableFailure);
  const Value* hold = get(body, proto::kHold);
  if (enabled && !enabled->asBool()) return badRequest("enabled must be true or false");
  if (failure && !failure->asString()) return badRequest("the enable failure must be a description");
  if (hold && !hold->asBool()) return badRequest("hold must be true or false");
  if (enabled) pairedUnlock_->setEnabled(*enabled->asBool());
  if (failure) {
    // An empty description is a value, not an omission: it clears the failure by setting a null
    // error. "no key" would make enabling fail with that text, "" makes it succeed again.
    enableFails_ = !failure->asString()->empty();
    pairedUnlock_->setEnableError(enableFails_ ? platform::Error::withDescription(platform::pairedunlock::kErrorDomain,
                                                                                  platform::pairedunlock::kErrorUnavailable,
                                                                                  *failure->asString())
                                               : nullptr);
  }
  if (hold) {
    unlockHeld_ = *hold->asBool();
    pairedUnlock_->holdAnswers(unlockHeld_);
    // Holding is switched off first, then the answers gathered meanwhile are let go.
    if (!unlockHeld_) pairedUnlock_->releaseAnswers();
  }
  scriptingLog()->logDefault("Simulated peer: paired unlock scripted (enabling %{public}@, answers %{public}@)",
                             std::string(enableFails_ ? "fails" : "succeeds"), std::string(unlockHeld_ ? "held" : "sent"));
  // The failure comes back as a flag, although the request gives it as text. Both values are the
  // settings now in force, even if this request named neither.
  return succeeded(dictionary({{proto::kEnableFailure, Value(enableFails_)}, {proto::kHold, Value(unlockHeld_)}}));
}

// Only reads, so asking twice gives the same report if the watch did nothing in between. The shown
// entry is a count here, while the reply to a passcode answer gives it as a flag.
VKSimulatedPeerScripting::Outcome VKSimulatedPeerScripting::report() const {
  auto sync = describeSession(pairedSync_.state());
  sync[Value(proto::kObservers)] = Value(static_cast<int64_t>(pairedSync_.observerCount()));
  auto prompt = dictionary({{proto::kShowCalls, Value(static_cast<int64_t>(prompts_.showCalls()))},
                            {proto::kCancelCalls, Value(static_cast<int64_t>(prompts_.cancelCalls()))},
                            {proto::kShown, Value(static_cast<int64_t>(prompts_.shownCount()))},
                            {proto::kDismissable, Value(prompts_.lastShownWasDismissable())},
                            {proto::kAnswerPending, Value(prompts_.hasScriptedAnswer())}});
  Value::Array requests;
  // Keys are reduced to their presence and passcodes to their size: one of four bytes is reported
  // as 4.
  for (const auto& request : pairedUnlock_->requests()) {
    requests.push_back(Value(dictionary({{proto::kOperation, Value(request.kind)},
                                         {proto::kHasKey, Value(request.key.has_value())},
                                         {proto::kPasscodeLength, Value(static_cast<int64_t>(request.passcode.size()))}})));
  }
  return succeeded(dictionary({{proto::kPairedSync, Value(sync)},
                                {proto::kPasscodePrompt, Value(prompt)},
                                {proto::kPairedUnlock, Value(dictionary({{proto::kRequests, Value(requests)}}))}}));
}
