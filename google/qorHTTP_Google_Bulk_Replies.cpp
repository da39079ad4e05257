/*
 * Takes names, tokens and errors out of message bodies for the bulk sender. The success readers
 * walk FCM's plain layout by hand, and the one that must cope with other layouts falls back to a
 * full JSON parse. Error bodies go to the rule book's reader, and what it finds is moved into the
 * result.
 */
#include "google/qorHTTP_Google_Bulk_Replies.h"

#include <nlohmann/json.hpp>

#include "google/qorHTTP_Google_FCMRules.h"

namespace {

bool Blank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// FCM's own reply, {"name": "..."}, read in one pass: where the name lies
// in it; false for any other shape.
bool NameOfPlainReply(const std::string& Body, size_t& At, size_t& Size) {
  const char* p = Body.data();
  const char* const end = p + Body.size();
  auto skip = [&] {
    while (p < end && Blank(*p)) ++p;
  };
  skip();
  if (p == end || *p++ != '{') return false;
  skip();
  static constexpr std::string_view kKey = "\"name\"";
  if (static_cast<size_t>(end - p) < kKey.size() || std::string_view(p, kKey.size()) != kKey) return false;
  p += kKey.size();
  skip();
  if (p == end || *p++ != ':') return false;
  skip();
  if (p == end || *p++ != '"') return false;
  const char* const start = p;
  while (p < end && *p != '"' && *p != '\\') ++p;
  // A backslash stops the scan just as a quote does, so a name with an escape counts as another
  // shape instead of being cut short.
  if (p == end || *p != '"') return false;
  At = static_cast<size_t>(start - Body.data());
  Size = static_cast<size_t>(p - start);
  return true;
}

}  // namespace

bool qorBulkNameInPlace(std::string& Body) {
  size_t at = 0, size = 0;
  if (!NameOfPlainReply(Body, at, size) || size == 0) return false;
  // The tail goes first, since erasing the front would shift the offsets. For {"name": "a/b"} at
  // is 10 and size 3: cut at 13, then drop the first 10 bytes, and a/b is left.
  Body.erase(at + size);
  Body.erase(0, at);
  return true;
}

void qorBulkMessageName(const std::string& Body, std::string& Name) {
  Name.clear();
  if (size_t at = 0, size = 0; NameOfPlainReply(Body, at, size)) {
    Name.assign(Body, at, size);
    return;
  }
  const size_t key = Body.find("\"name\"");
  if (key != std::string::npos) {
    size_t i = Body.find_first_not_of(" \t\r\n", key + 6);
    if (i != std::string::npos && Body[i] == ':') {
      i = Body.find_first_not_of(" \t\r\n", i + 1);
      if (i != std::string::npos && Body[i] == '"') {
        // One pass for the closing quote (find_first_of looks up each byte).
        size_t end = i + 1;
        while (end < Body.size() && Body[end] != '"' && Body[end] != '\\') ++end;
        if (end < Body.size() && Body[end] == '"') {
          Name.assign(Body, i + 1, end - i - 1);
          return;
        }
      }
    }
  }
  // Escapes or another layout: the full reader.
  const auto j = nlohmann::json::parse(Body, nullptr, false);
  // The parse runs without exceptions: malformed text gives a discarded value, which is no object,
  // so Name stays empty.
  if (j.is_object() && j.contains("name") && j["name"].is_string()) Name = j["name"].get<std::string>();
}

std::string qorBulkMessageToken(const std::string& Body) {
  const auto j = nlohmann::json::parse(Body, nullptr, false);
  if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) return {};
  const auto& m = j["message"];
  return m.contains("token") && m["token"].is_string() ? m["token"].get<std::string>() : std::string();
}

std::string qorBulkWithValidateOnly(const std::string& Body) {
  const size_t open = Body.find('{');
  if (open == std::string::npos) return Body;
  const size_t next = Body.find_first_not_of(" \t\r\n", open + 1);
  // An empty object must get no comma after the new member: {} becomes {"validate_only": true},
  // while {"a":1} becomes {"validate_only": true, "a":1}.
  const bool empty = next != std::string::npos && Body[next] == '}';
  return Body.substr(0, open + 1) + "\"validate_only\": true" + (empty ? "" : ", ") + Body.substr(open + 1);
}

void qorReadFCMError(const std::string& Body, TqorFCMBulkResult& Result) {
  TqorFCMError e;
  const bool read = qorReadFCMError(Body, e);
  // Decided before the moves below, which empty the fields of e.
  Result.RemoveToken = qorFCMTokenToRemove(e);
  Result.ErrorStatus = std::move(e.Status);
  Result.ErrorCodes = std::move(e.Codes);
  Result.FieldViolations = std::move(e.FieldViolations);
  // A body that could not be read as an error is quoted instead, at most its first 200 bytes.
  Result.Message = read ? std::move(e.Message) : Body.substr(0, 200);
}
