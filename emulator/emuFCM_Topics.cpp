// Devices and their topics: Instance ID (batchAdd, batchRemove, info) and
// the send API's topic subscriptions.
#include <stdexcept>

#include "common/qorMask.h"
#include "emulator/emuFCM_ServiceParts.h"

namespace emu::svc {

namespace {

constexpr size_t kMaxIIDTokens = 1000;  // documented limit of one batchAdd / batchRemove
constexpr const char* kIIDType = "application/json; charset=UTF-8";

// Instance ID's errors: {"error":"..."}.
emuReply IIDError(int Status, const std::string& Text, std::string& Outcome) {
  Outcome = Status == 401 ? "UNAUTHENTICATED" : Status == 404 ? "NOT_FOUND" : "INVALID_ARGUMENT";
  Json j;
  j["error"] = Text;
  return JsonReply(Status, j.dump(2) + "\n", kIIDType);
}

}  // namespace

void FCMService::AddDevice(const Json& D, const std::string& Where, Clock::time_point Now) {
  if (!D.is_object() || !D.contains("token") || !D["token"].is_string() || D["token"].get<std::string>().empty())
    throw std::runtime_error(Where + ": a device is {\"token\":\"...\"[, \"app\", \"platform\", \"topics\"]}");
  Device d;
  if (D.contains("app") && D["app"].is_string()) d.App = D["app"];
  if (D.contains("platform") && D["platform"].is_string()) d.Platform = D["platform"];
  if (D.contains("topics") && D["topics"].is_array())
    for (const auto& t : D["topics"])
      if (t.is_string()) d.Topics[t.get<std::string>()] = DayOf(Now);
  const std::string token = D["token"];
  DeviceShard& s = ShardOf(token);
  std::unique_lock lock(s.Lock);
  s.Devices[token] = std::move(d);
}

emuReply FCMService::IID(const emuRequest& R, std::string_view Path, std::string& Outcome) {
  const emuBearer bearer = FAuth.CheckBearer(HeaderValue(R.Headers, "authorization"), R.Received, "");
  if (bearer != emuBearer::Ok && bearer != emuBearer::WrongProject) return IIDError(401, "Unauthorized", Outcome);
  if (Path.starts_with("/iid/info/")) return IIDInfo(R, Path, Outcome);
  return IIDBatch(R, Path, Outcome);
}

emuReply FCMService::IIDInfo(const emuRequest& R, std::string_view Path, std::string& Outcome) {
  const std::string token = PercentDecode(Path.substr(10));
  if (R.Method != "GET") return IIDError(404, "Not Found", Outcome);
  const bool details = R.Path.find("details=true") != std::string::npos;
  DeviceShard& s = ShardOf(token);
  std::shared_lock lock(s.Lock);
  auto it = s.Devices.find(token);
  if (it == s.Devices.end()) return IIDError(404, "No information found about this instance id.", Outcome);
  Json j;
  j["application"] = it->second.App;
  j["authorizedEntity"] = "123456789012";
  j["platform"] = it->second.Platform;
  j["scope"] = "*";
  if (details && !it->second.Topics.empty()) {
    Json topics = Json::object();
    for (const auto& [name, date] : it->second.Topics) topics[name] = Json{{"addDate", date}};
    j["rel"] = Json{{"topics", topics}};
  }
  Outcome = "info";
  return JsonReply(200, j.dump(2) + "\n", kIIDType);
}

emuReply FCMService::IIDBatch(const emuRequest& R, std::string_view Path, std::string& Outcome) {
  const bool add = Path == "/iid/v1:batchAdd";
  if (R.Method != "POST") return IIDError(404, "Not Found", Outcome);
  const Json body = Json::parse(R.Body, nullptr, false);
  if (!body.is_object() || !body.contains("to") || !body["to"].is_string() || !body.contains("registration_tokens") ||
      !body["registration_tokens"].is_array())
    return IIDError(400, "InvalidParameters: want {\"to\":\"/topics/NAME\",\"registration_tokens\":[...]}", Outcome);
  std::string topic = body["to"];
  if (!topic.starts_with("/topics/") || topic.size() == 8)
    return IIDError(400, "InvalidParameters: bad topic " + topic, Outcome);
  topic.erase(0, 8);
  const auto& tokens = body["registration_tokens"];
  if (tokens.empty()) return IIDError(400, "InvalidParameters: no registration_tokens", Outcome);
  if (tokens.size() > kMaxIIDTokens)
    return IIDError(400, "InvalidParameters: at most 1000 registration_tokens in one request", Outcome);
  Json results = Json::array();
  for (const auto& t : tokens) {
    if (!t.is_string() || t.get<std::string>().empty()) {
      results.push_back(Json{{"error", "INVALID_ARGUMENT"}});
      continue;
    }
    if (SetTopic(t.get<std::string>(), topic, add, R.Received)) {
      results.push_back(Json::object());
    } else {
      results.push_back(Json{{"error", "NOT_FOUND"}});
    }
  }
  Outcome = add ? "subscribed" : "unsubscribed";
  return JsonReply(200, Json{{"results", results}}.dump(2) + "\n", kIIDType);
}

bool FCMService::SetTopic(const std::string& Token, const std::string& Topic, bool Add, Clock::time_point Now) {
  DeviceShard& s = ShardOf(Token);
  std::unique_lock lock(s.Lock);
  auto it = s.Devices.find(Token);
  if (it == s.Devices.end() && FAcceptAny.load(std::memory_order_relaxed))
    it = s.Devices.emplace(Token, Device{}).first;
  if (it == s.Devices.end()) return false;
  if (Add)
    it->second.Topics[Topic] = DayOf(Now);
  else
    it->second.Topics.erase(Topic);
  return true;
}

// The send API's topic subscriptions, as firebase-admin 14 calls them:
// POST .../registrations/TOKEN/topicSubscriptions?topic_name=T and
// DELETE .../registrations/TOKEN/topicSubscriptions/T?allow_missing=true.
emuReply FCMService::Subscription(const emuRequest& R, std::string_view Project, std::string_view Rest,
                                  std::string& Outcome) {
  const emuBearer bearer = FAuth.CheckBearer(HeaderValue(R.Headers, "authorization"), R.Received, Project);
  if (bearer == emuBearer::Missing || bearer == emuBearer::Unknown || bearer == emuBearer::Expired) {
    Outcome = "UNAUTHENTICATED";
    return JsonReply(401, emuErrorBody(401, "UNAUTHENTICATED", kUnauthenticatedText, ""));
  }
  const size_t slash = Rest.find('/');
  const std::string token = PercentDecode(Rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : Rest.substr(slash);
  std::string topic;
  bool add = false;
  if (tail == "/topicSubscriptions" && R.Method == "POST") {
    add = true;
    const size_t q = R.Path.find('?');
    for (const std::string& part : qorDecodeQuery(q == std::string::npos ? std::string_view() : R.Path.substr(q + 1)))
      if (part.starts_with("topic_name=")) topic = part.substr(11);
  } else if (tail.starts_with("/topicSubscriptions/") && R.Method == "DELETE") {
    topic = PercentDecode(tail.substr(20));
  } else {
    Outcome = "NOT_FOUND";
    return JsonReply(404, emuErrorBody(404, "NOT_FOUND", "Requested entity was not found.", ""));
  }
  if (topic.empty() || token.empty()) {
    Outcome = "INVALID_ARGUMENT";
    return JsonReply(400, emuErrorBody(400, "INVALID_ARGUMENT", "Request contains an invalid argument.", ""));
  }
  if (!SetTopic(token, topic, add, R.Received)) return FcmError("UNREGISTERED", Outcome);
  Outcome = add ? "subscribed" : "unsubscribed";
  if (!add) return JsonReply(200, "{}\n");
  return JsonReply(200, "{\n  \"name\": " +
                            emuJsonString("projects/" + std::string(Project) + "/registrations/" + token +
                                          "/topicSubscriptions/" + topic) +
                            "\n}\n");
}

}  // namespace emu::svc
