#include "google/qorHTTP_Google_FCMLimits.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

bool qorFCMPayloadMember(std::string_view Name) { return Name == "notification" || Name == "data"; }

size_t qorFCMPayloadBytes(const json& Message) {
  if (!Message.is_object()) return 0;
  size_t n = 0;
  for (const char* member : {"notification", "data"}) {
    const auto it = Message.find(member);
    if (it == Message.end()) continue;
    if (!it->is_object()) {
      n += it->dump().size();
      continue;
    }
    for (const auto& [key, value] : it->items())
      n += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size());
  }
  return n;
}

bool qorFCMToTopic(const json& Message) {
  return Message.is_object() && (Message.contains("topic") || Message.contains("condition"));
}

std::string qorFCMPayloadProblem(size_t Bytes, bool ToTopic) {
  const size_t limit = ToTopic ? qorFCMMaxTopicPayloadBytes : qorFCMMaxPayloadBytes;
  if (Bytes <= limit) return {};
  return "the payload (notification and data) is " + std::to_string(Bytes) + " bytes; FCM takes at most " +
         std::to_string(limit) + (ToTopic ? " for a topic or condition" : "");
}

std::string qorFCMCheckPayload(const json& Message) {
  return qorFCMPayloadProblem(qorFCMPayloadBytes(Message), qorFCMToTopic(Message));
}

std::string qorFCMCheckToken(std::string_view Token) {
  if (Token.size() > qorFCMMaxTokenBytes)
    return "the device token is " + std::to_string(Token.size()) + " bytes; FCM's tokens are far shorter (at most " +
           std::to_string(qorFCMMaxTokenBytes) + " taken)";
  for (const char c : Token)
    if (c <= ' ' || c > '~' || c == '"' || c == '\\')
      return "a device token is printable ASCII without blanks, quotes or backslashes";
  return {};
}

std::string qorFCMDepthProblem() { return "nested deeper than " + std::to_string(qorFCMMaxJSONDepth) + " levels"; }
