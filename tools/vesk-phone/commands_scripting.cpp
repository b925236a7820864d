// The watch's own facilities a migration calls, scripted: the paired-sync session, the user
// at the passcode prompt and paired unlock, and the report of what the watch asked of them.
// A passcode is read from a file, never taken from the command line, and never printed.

#include <algorithm>
#include <cstdio>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/files/files.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Data;
using platform::Value;

namespace vesk_phone {
namespace {

// Checks the state, then splits --activities at its commas. A problem found later can leave the
// body partly filled, so it counts only if usage is still ok.
void pairedSyncBody(const Arguments& args, Value::Dictionary& body, Usage& usage) {
  const std::string& state = args.positional[1];
  if (state != "idle" && state != "syncing") return usage.fail("paired-sync is idle or syncing");
  put(body, proto::kState, Value(state));
  if (const std::string* list = args.get("activities")) {
    Value::Array labels;
    size_t start = 0;
    // The <= gives a trailing comma one more round, in which the empty last label is refused.
    // "A,B" yields A, then B, and start ends at 4, past the size of 3. "A," yields A, then start
    // is 2, equal to the size, and the round fails.
    while (start <= list->size()) {
      // find gives npos when no comma is left; min turns that into the end of the list, so the
      // last label needs no case of its own.
      const size_t comma = std::min(list->find(',', start), list->size());
      // Catches an empty label wherever it stands: a leading comma, two in a row, a trailing one,
      // or an empty list.
      if (comma == start) return usage.fail("--activities takes labels separated by commas");
      labels.push_back(Value(list->substr(start, comma - start)));
      start = comma + 1;
    }
    put(body, proto::kActivities, Value(labels));
  }
  // Sent only when given; without the flag the request says nothing about a reunion.
  if (args.has("reunion")) put(body, proto::kReunion, Value(true));
}

std::string pairedSyncWords(const Value& reply) {
  return "paired sync " + text(reply, proto::kState) + " (activities: " + joined(reply.get(proto::kActivities)) +
         (flag(reply, proto::kReunion) ? "; a reunion)" : ")");
}

// The passcode file's first line, without its line end.
std::optional<Data> passcodeFromFile(const std::string& path) {
  // An unreadable file gives nullopt, but an empty first line gives an empty passcode, so the
  // caller has to test for both.
  auto bytes = platform::files::readFile(path);
  if (!bytes) return std::nullopt;
  // Stopping at either character handles both kinds of line end: "1234\r\n" gives the four bytes
  // 1234. With no line end the whole file is taken.
  auto end = std::find_if(bytes->begin(), bytes->end(), [](uint8_t c) { return c == '\n' || c == '\r'; });
  Data passcode(bytes->begin(), end);
  // Overwrites the buffer that held the whole file before it is released. It must follow the copy
  // above, which would otherwise hold zeros; the returned copy still carries the passcode.
  std::fill(bytes->begin(), bytes->end(), 0);
  return passcode;
}

void passcodeAnswerBody(const Arguments& args, Value::Dictionary& body, Usage& usage) {
  const std::string& answer = args.positional[1];
  if (answer != "passcode" && answer != "cancel" && answer != "alphanumeric" && answer != "hold")
    return usage.fail("passcode-answer is passcode, cancel, alphanumeric or hold");
  // The two sides differ in two cases, the word passcode without a file and a file with some other
  // word, and the message is chosen to suit.
  if ((answer == "passcode") != args.has("passcode-file"))
    return usage.fail(answer == "passcode" ? "the passcode is read from a file: --passcode-file FILE"
                                           : "--passcode-file goes with passcode-answer passcode");
  put(body, proto::kAnswer, Value(answer));
  // The other three answers are complete with the word alone; only passcode goes on to read the
  // file.
  if (answer != "passcode") return;
  auto passcode = passcodeFromFile(*args.get("passcode-file"));
  if (!passcode || passcode->empty()) return usage.fail("cannot read a passcode from the passcode file");
  // Sent as raw bytes, with no check on length or characters beyond its not being empty.
  put(body, proto::kPasscode, Value(*passcode));
}

std::string passcodeAnswerWords(const Value& reply) {
  const std::string answer = text(reply, proto::kAnswer);
  // Comes first because a held prompt has no answer to describe, whether or not it is on show.
  if (answer == "hold") return "the passcode prompt gets no answer";
  // The words are built from the length in the reply, as in "a passcode of 6 characters", so the
  // passcode itself does not appear in the output.
  const std::string what = answer == "passcode" ? "a passcode of " + integerText(reply, proto::kPasscodeLength) + " characters"
                                                : answer;
  // kShown tells whether a prompt was up to take the answer now, or the answer is kept for the
  // next one.
  return flag(reply, proto::kShown) ? "the user answered the shown passcode prompt: " + what
                                    : "the next passcode prompt will be answered: " + what;
}

// Puts in only the settings that were named, so the request tells a setting left alone from one
// set to no or released.
void pairedUnlockBody(const Arguments& args, Value::Dictionary& body, Usage& usage) {
  if (const std::string* enabled = args.get("enabled")) {
    if (*enabled != "yes" && *enabled != "no") return usage.fail("--enabled is yes or no");
    put(body, proto::kEnabled, Value(*enabled == "yes"));
  }
  if (args.has("enable-fails") && args.has("enable-succeeds"))
    return usage.fail("paired-unlock takes --enable-fails or --enable-succeeds");
  if (const std::string* failure = args.get("enable-fails")) {
    // An empty description has to be refused, because an empty string in the same field is how
    // --enable-succeeds is sent below.
    if (failure->empty()) return usage.fail("--enable-fails takes the failure's description");
    put(body, proto::kEnableFailure, Value(*failure));
  }
  if (args.has("enable-succeeds")) put(body, proto::kEnableFailure, Value(std::string()));
  if (args.has("hold") && args.has("release")) return usage.fail("paired-unlock takes --hold or --release");
  // One field serves both flags: --hold sends true, --release sends false, and with neither the
  // field is left out.
  if (args.has("hold") || args.has("release")) put(body, proto::kHold, Value(args.has("hold")));
}

std::string pairedUnlockWords(const Value& reply) {
  return std::string("paired unlock: enabling ") + (flag(reply, proto::kEnableFailure) ? "fails" : "succeeds") +
         ", answers " + (flag(reply, proto::kHold) ? "held" : "sent");
}

// Sums up three independent parts of the reply. When the paired-sync or prompt part is missing,
// its values show as "?", so the lines keep their shape.
std::string reportWords(const Value& reply) {
  const Value* sync = reply.get(proto::kPairedSync);
  const Value* prompt = reply.get(proto::kPasscodePrompt);
  const Value* unlock = reply.get(proto::kPairedUnlock);
  std::string out = "paired sync: " + (sync ? text(*sync, proto::kState) : std::string("?")) + ", " +
                    (sync ? integerText(*sync, proto::kObservers) : std::string("?")) + " observers\n";
  out += "passcode prompt: " + (prompt ? integerText(*prompt, proto::kShowCalls) : std::string("?")) + " shown, " +
         (prompt ? integerText(*prompt, proto::kShown) : std::string("?")) + " up, " +
         (prompt ? integerText(*prompt, proto::kCancelCalls) : std::string("?")) + " cancelled\n";
  out += "paired unlock:";
  const Value* requests = unlock ? unlock->get(proto::kRequests) : nullptr;
  // A missing unlock part, a missing request list and an empty list all end as "nothing asked";
  // unlike the parts above, there is no "?" here.
  const auto* list = requests ? requests->asArray() : nullptr;
  if (!list || list->empty()) return out + " nothing asked";
  for (const auto& request : *list) {
    out += " " + text(request, proto::kOperation);
    // Only an enable request is shown with a passcode, and by its length alone. The requests
    // follow one another on one line in the order of the list.
    if (text(request, proto::kOperation) == "enable")
      out += " (passcode of " + integerText(request, proto::kPasscodeLength) + " characters)";
  }
  return out;
}

// These verbs are made of an operation and words, with a build step where there are options to
// read; scripting-report has none, as it takes no arguments. None has a run function, so their
// work is one request and the phrasing of its reply.
const VerbRegistration registration({
    {"paired-sync",
     {.operation = proto::kSetPairedSync,
      .valueOptions = {"activities"},
      .flags = {"reunion"},
      .positionals = 1,
      .build = pairedSyncBody,
      .words = pairedSyncWords,
      .usage = "  paired-sync idle|syncing [--activities A,B] [--reunion]\n"
               "                                              the watch's paired-sync session as it changes\n"}},
    {"passcode-answer",
     {.operation = proto::kSetPasscodeAnswer,
      .valueOptions = {"passcode-file"},
      .positionals = 1,
      .build = passcodeAnswerBody,
      .words = passcodeAnswerWords,
      .usage = "  passcode-answer passcode --passcode-file F | cancel | alphanumeric | hold\n"
               "                                              the user at the watch's passcode prompt, now or\n"
               "                                              at the next one shown\n"}},
    {"paired-unlock",
     {.operation = proto::kSetPairedUnlock,
      .valueOptions = {"enabled", "enable-fails"},
      .flags = {"enable-succeeds", "hold", "release"},
      .build = pairedUnlockBody,
      .words = pairedUnlockWords,
      .usage = "  paired-unlock [--enabled yes|no] [--enable-fails TEXT | --enable-succeeds]\n"
               "                [--hold | --release]          how paired unlock answers the watch\n"}},
    {"scripting-report",
     {.operation = proto::kScriptingReport,
      .words = reportWords,
      .usage = "  scripting-report                            what the watch asked of paired sync, the passcode\n"
               "                                              prompt and paired unlock\n"}},
});

}  // namespace
}  // namespace vesk_phone
