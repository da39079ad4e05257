#include "app/PellucastPayload.h"

#include <nlohmann/json.hpp>

#include "common/qorBase_Classes.h"

namespace {

using TJSON = nlohmann::ordered_json;

// Characters (UTF-8 lead bytes) in Text[From, To).
int CharsBetween(const std::string& Text, size_t From, size_t To) {
  int n = 0;
  for (size_t i = From; i < To && i < Text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" has two bytes and
    // counts once.
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

TJSON ParseObject(const std::string& Payload, const char* What) {
  TJSON j = TJSON::parse(Payload, nullptr, false);
  if (!j.is_object()) throw Exception(std::string("The payload is not a JSON object: ") + What);
  return j;
}

std::string Quoted(const TJSON& Value) {
  return Value.is_string() ? TJSON(Value.get<std::string>()).dump() : Value.dump();
}

}  // namespace

std::optional<TqorJSONError> qorCheckJSON(const std::string& Text) {
  try {
    const TJSON parsed = TJSON::parse(Text);
    (void)parsed;
    return std::nullopt;
  } catch (const nlohmann::json::parse_error& e) {
    // byte is the 1-based place of the character that broke the parse.
    const size_t at = e.byte == 0 ? 0 : std::min<size_t>(e.byte - 1, Text.size());
    TqorJSONError error;
    const size_t lineStart = at == 0 ? 0 : Text.rfind('\n', at - 1);
    const size_t from = lineStart == std::string::npos || at == 0 ? 0 : lineStart + 1;
    error.Line = 1;
    for (size_t i = 0; i < from; ++i) error.Line += Text[i] == '\n';
    error.Column = CharsBetween(Text, from, at) + 1;
    // The library's text says where in bytes; ours says it in characters.
    std::string reason = e.what();
    if (const size_t p = reason.find("syntax error while "); p != std::string::npos) reason = reason.substr(p);
    error.Reason = reason;
    return error;
  }
}

std::string qorFormatJSON(const std::string& Text) {
  const TJSON j = TJSON::parse(Text, nullptr, false);
  if (j.is_discarded()) throw Exception("The payload is not JSON, so it cannot be formatted");
  return j.dump(2) + "\n";
}

std::string qorWithValidateOnly(const std::string& Payload) {
  TJSON j = ParseObject(Payload, "\"validate_only\" cannot be added");
  if (j.contains("validate_only")) {
    // A member already there is overwritten whatever its value, and the layout is not kept on this
    // path.
    j["validate_only"] = true;
    return j.dump(2) + "\r\n";
  }
  // No other brace can come before the top-level object's own. {"a":1} becomes {"validate_only":
  // true, "a":1}; an empty object gets no comma, as a trailing one is not JSON.
  const size_t brace = Payload.find('{');
  const bool empty = j.empty();
  return Payload.substr(0, brace + 1) + (empty ? "\"validate_only\": true" : "\"validate_only\": true, ") +
         Payload.substr(brace + 1);
}

std::string qorPayloadTarget(const std::string& Payload) {
  const TJSON j = TJSON::parse(Payload, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_object()) {
    const TJSON& m = j["message"];
    // When a message names several targets, the first in this order is reported.
    for (const char* member : {"token", "topic", "condition"}) {
      if (m.contains(member)) return std::string(member) + " " + Quoted(m[member]);
    }
  }
  return "no target in the payload";
}

std::string qorPayloadForToken(const std::string& Payload, const std::string& Token) {
  TJSON j = ParseObject(Payload, "it cannot be sent to a list of tokens");
  if (!j.contains("message") || !j["message"].is_object())
    throw Exception("The payload has no \"message\" object, so it cannot be sent to a list of tokens");
  TJSON& m = j["message"];
  m.erase("topic");
  m.erase("condition");
  m["token"] = Token;
  return j.dump(2) + "\r\n";
}

std::string qorPayloadHeadline(const std::string& Payload, size_t MaxChars) {
  const TJSON j = TJSON::parse(Payload, nullptr, false);
  if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) return {};
  const TJSON& message = j["message"];
  const auto it = message.find("notification");
  if (it == message.end() || !it->is_object()) return {};
  std::string text;
  for (const char* member : {"title", "body"}) {
    const auto m = it->find(member);
    if (m == it->end() || !m->is_string() || m->get<std::string>().empty()) continue;
    if (!text.empty()) text += ": ";
    text += m->get<std::string>();
  }
  // One line: line breaks and tabs of the texts become blanks.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (static_cast<size_t>(CharsBetween(text, 0, text.size())) <= MaxChars) return text;
  // Cut at the last blank before the limit (or at the limit), never inside a character.
  size_t cut = 0;
  for (size_t chars = 0; cut < text.size() && chars < MaxChars; ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) ++chars;
  }
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  const size_t blank = text.rfind(' ', cut);
  if (blank != std::string::npos && blank > cut / 2) cut = blank;
  return text.substr(0, cut) + "\u2026";
}
