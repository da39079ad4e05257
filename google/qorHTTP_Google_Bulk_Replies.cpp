#include "google/qorHTTP_Google_Bulk_Replies.h"

#include <nlohmann/json.hpp>

#include "google/qorHTTP_Google_FCMRules.h"

void qorBulkMessageName(const std::string& Body, std::string& Name) {
  Name.clear();
  const size_t key = Body.find("\"name\"");
  if (key != std::string::npos) {
    size_t i = Body.find_first_not_of(" \t\r\n", key + 6);
    if (i != std::string::npos && Body[i] == ':') {
      i = Body.find_first_not_of(" \t\r\n", i + 1);
      if (i != std::string::npos && Body[i] == '"') {
        const size_t end = Body.find_first_of("\"\\", i + 1);
        if (end != std::string::npos && Body[end] == '"') {
          Name.assign(Body, i + 1, end - i - 1);
          return;
        }
      }
    }
  }
  // Escapes or another layout: the full reader.
  const auto j = nlohmann::json::parse(Body, nullptr, false);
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
  const bool empty = next != std::string::npos && Body[next] == '}';
  return Body.substr(0, open + 1) + "\"validate_only\": true" + (empty ? "" : ", ") + Body.substr(open + 1);
}

void qorReadFCMError(const std::string& Body, TqorFCMBulkResult& Result) {
  TqorFCMError e;
  const bool read = qorReadFCMError(Body, e);
  Result.RemoveToken = qorFCMTokenToRemove(e);
  Result.ErrorStatus = std::move(e.Status);
  Result.ErrorCodes = std::move(e.Codes);
  Result.FieldViolations = std::move(e.FieldViolations);
  Result.Message = read ? std::move(e.Message) : Body.substr(0, 200);
}
