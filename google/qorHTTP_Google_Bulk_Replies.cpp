#include "google/qorHTTP_Google_Bulk_Replies.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace {

std::string Trimmed(std::string_view V) {
  while (!V.empty() && std::isspace(static_cast<unsigned char>(V.front()))) V.remove_prefix(1);
  while (!V.empty() && std::isspace(static_cast<unsigned char>(V.back()))) V.remove_suffix(1);
  return std::string(V);
}

}  // namespace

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

bool qorBulkRetryable(int Status) { return Status == 429 || Status == 500 || Status == 503; }

int64_t qorRetryAfterMs(std::string_view Value, std::chrono::system_clock::time_point Now) {
  const std::string v = Trimmed(Value);
  if (v.empty()) return -1;
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (v.size() > 7) return kBulkRetryAfterCapMs;
    return std::min<int64_t>(std::stoll(v) * 1000, kBulkRetryAfterCapMs);
  }
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(v.c_str(), format, &tm);
    if (!end || *end != '\0') continue;
    const time_t at = timegm(&tm);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count();
    return std::clamp<int64_t>(static_cast<int64_t>(at) * 1000 - now, 0, kBulkRetryAfterCapMs);
  }
  return -1;
}

int64_t qorBulkBackoffMs(int Status, int Retries, int64_t RetryAfterMs, double Random01) {
  const int shift = std::clamp(Retries, 0, 20);
  if (Status == 429 && RetryAfterMs < 0) {
    // FCM's guidance: at least a minute, doubling; jitter on top.
    const int64_t floor = std::min<int64_t>(kBulkQuotaBackoffMs << std::min(shift, 6), kBulkRetryAfterCapMs);
    return floor + static_cast<int64_t>(Random01 * static_cast<double>(floor) / 2);
  }
  const int64_t ceiling = std::min<int64_t>(kBulkBackoffBaseMs << std::min(shift, 6), kBulkBackoffCapMs);
  const int64_t jittered = static_cast<int64_t>(Random01 * static_cast<double>(ceiling));
  return std::max<int64_t>(jittered, RetryAfterMs);
}

void qorReadFCMError(const std::string& Body, TqorFCMBulkResult& Result) {
  Result.ErrorStatus.clear();
  Result.ErrorCodes.clear();
  Result.FieldViolations.clear();
  Result.RemoveToken = false;
  const auto j = nlohmann::json::parse(Body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) {
    Result.Message = Body.substr(0, 200);
    return;
  }
  const auto& e = j["error"];
  auto text = [](const nlohmann::json& o, const char* k) {
    return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  Result.ErrorStatus = text(e, "status");
  Result.Message = text(e, "message");
  bool tokenField = false;
  if (e.contains("details") && e["details"].is_array()) {
    for (const auto& d : e["details"]) {
      if (const std::string code = text(d, "errorCode"); !code.empty()) Result.ErrorCodes.push_back(code);
      if (d.is_object() && d.contains("fieldViolations") && d["fieldViolations"].is_array()) {
        for (const auto& f : d["fieldViolations"]) {
          Result.FieldViolations.push_back({text(f, "field"), text(f, "description")});
          if (Result.FieldViolations.back().Field == "message.token") tokenField = true;
        }
      }
    }
  }
  const bool unregistered =
      std::find(Result.ErrorCodes.begin(), Result.ErrorCodes.end(), "UNREGISTERED") != Result.ErrorCodes.end();
  Result.RemoveToken = unregistered || (Result.ErrorStatus == "INVALID_ARGUMENT" && tokenField);
}
