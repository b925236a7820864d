/*
 * Turns the platform's dynamic values and errors into JSON and writes the tool's results and
 * failures. Output chooses between JSON and plain text: print sends the chosen form to out, while
 * both forms of fail write words to err and, in JSON mode, add an error object through print.
 * Values are converted recursively, and an error found inside one goes through jsonFromError.
 */
#include "tools/vesk-client/client_tool.h"

namespace vesk_client {

nlohmann::json jsonFromValue(const platform::Value& value) {
  using T = platform::Value::Type;
  // The type decides which accessor is used, so the optionals can be read without a test.
  switch (value.type()) {
    case T::Null:
      return nullptr;
    case T::Bool:
      return *value.asBool();
    case T::Int8:
    case T::Int16:
    case T::Int32:
    case T::Int64:
      return *value.asInt64();
    case T::UInt8:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64:
      return *value.asUInt64();
    case T::Float:
    case T::Double:
      return *value.asDouble();
    case T::String:
      return *value.asString();
    case T::Data:
      return platform::hexString(*value.asData());
    case T::Date:
      return value.asDate()->timeIntervalSinceReferenceDate();
    case T::UUID:
      return value.asUUID()->string();
    case T::Error:
      return jsonFromError(value.asError());
    case T::Array: {
      auto array = nlohmann::json::array();
      for (const auto& element : *value.asArray()) array.push_back(jsonFromValue(element));
      return array;
    }
    case T::Set: {
      auto array = nlohmann::json::array();
      for (const auto& element : *value.asSet()) array.push_back(jsonFromValue(element));
      return array;
    }
    case T::Dictionary: {
      auto object = nlohmann::json::object();
      for (const auto& [key, element] : *value.asDictionary()) {
        const auto name = jsonFromValue(key);
        // JSON keys must be strings. Others are written out: an integer key 5 becomes "5".
        object[name.is_string() ? name.get<std::string>() : name.dump()] = jsonFromValue(element);
      }
      return object;
    }
  }
  return nullptr;
}

nlohmann::json jsonFromError(const platform::ErrorRef& error) {
  // No error becomes JSON null, not an empty object.
  if (!error) return nullptr;
  return {{"domain", error->domain()}, {"code", error->code()}, {"description", error->localizedDescription()}};
}

std::string errorInWords(const platform::ErrorRef& error) {
  if (!error) return "no error";
  return error->localizedDescription() + " (domain " + error->domain() + ", code " + std::to_string(error->code()) +
         ")";
}

void Output::print(const nlohmann::json& value, const std::string& text) const {
  const std::string line = json ? value.dump() : text;
  std::fprintf(out, "%s\n", line.c_str());
  // Flushed per result, so a reader on a pipe sees events from watch or pair as they happen.
  std::fflush(out);
}

void Output::fail(const std::string& what, const platform::ErrorRef& error) const {
  std::fprintf(err, "vesk-client: %s: %s\n", what.c_str(), errorInWords(error).c_str());
  std::fflush(err);
  // The text is left empty because print ignores it in JSON mode.
  if (json) print({{"error", jsonFromError(error)}, {"operation", what}}, {});
}

void Output::fail(const std::string& what, const std::string& problem) const {
  std::fprintf(err, "vesk-client: %s: %s\n", what.c_str(), problem.c_str());
  std::fflush(err);
  if (json) print({{"error", {{"description", problem}}}, {"operation", what}}, {});
}

}  // namespace vesk_client
