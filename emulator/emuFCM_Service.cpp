// The service: routes a request to FCM, the token endpoint, the sign-in page
// or Instance ID, applies faults and rates, counts, and records.
//
// Shared state on the send path is sharded or atomic: device tokens and
// issued access tokens in 64 shards under shared locks, the rates as atomic
// per-minute windows, the counts in per-thread slots summed when read, the
// faults as a table swapped whole. Records are off unless asked for.
#include <array>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/qorFile.h"
#include "common/qorMask.h"
#include "emulator/emuFCM.h"
#include "emulator/emuFCM_Auth.h"
#include "emulator/emuFCM_Faults.h"
#include "emulator/emuFCM_Message.h"
#include "emulator/emuFCM_Records.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSendPrefix = "/v1/projects/";
constexpr std::string_view kSendSuffix = "/messages:send";
constexpr size_t kMaxIIDTokens = 1000;  // documented limit of one batchAdd / batchRemove
constexpr const char* kFcmType = "application/json; charset=UTF-8";
constexpr std::string_view kImpersonatePrefix = "/v1/projects/-/serviceAccounts/";
constexpr std::string_view kImpersonateSuffix = ":generateAccessToken";

// FCM's refusal of user credentials without a quota project [obs, and
// Google's page on troubleshooting user credentials].
constexpr const char* kTxtQuotaProject =
    "Your application is authenticating by using local Application Default Credentials. The fcm.googleapis.com "
    "API requires a quota project, which is not set by default. To learn how to set your quota project, see "
    "https://cloud.google.com/docs/authentication/adc-troubleshooting/user-creds .";
constexpr const char* kQuotaProjectDetails =
    R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"SERVICE_DISABLED","domain":"googleapis.com",)"
    R"("metadata":{"service":"fcm.googleapis.com","consumer":"projects/764086051850"}})";

// FCM's refusal of a token whose scopes do not cover sending [doc: Google's
// error model, ErrorInfo ACCESS_TOKEN_SCOPE_INSUFFICIENT].
constexpr const char* kTxtScopes = "Request had insufficient authentication scopes.";
constexpr const char* kScopesDetails =
    R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"ACCESS_TOKEN_SCOPE_INSUFFICIENT",)"
    R"("domain":"googleapis.com","metadata":{"method":"google.firebase.fcm.v1.FcmService.SendMessage",)"
    R"("service":"fcm.googleapis.com"}})";

// "PRINCIPAL=SERVICE_ACCOUNT" of --allow-impersonation.
emuImpersonation ImpersonationRule(const std::string& Text) {
  const size_t eq = Text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == Text.size())
    throw std::runtime_error(
        "--allow-impersonation \"" + Text +
        "\": want PRINCIPAL=SERVICE_ACCOUNT, e.g. user:me@example.com=sa@p.iam.gserviceaccount.com");
  return emuImpersonation{Text.substr(0, eq), Text.substr(eq + 1)};
}

emuAuthOptions AuthOptions(const emuServiceOptions& O) {
  emuAuthOptions a;
  a.TokenURI = O.TokenURI.empty() ? O.PublicURL + "/token" : O.TokenURI;
  a.PublicURL = O.PublicURL;
  a.TokenLifetimeSeconds = O.TokenLifetimeSeconds;
  a.JwtClockSkewSeconds = O.JwtClockSkewSeconds;
  a.AutoApprove = O.AutoApprove;
  for (const auto& r : O.Impersonation) a.Impersonation.push_back(ImpersonationRule(r));
  a.StsSubjectTokens = O.StsSubjectTokens;
  a.StsSubjectTokenFiles = O.StsSubjectTokenFiles;
  a.StsAudience = O.StsAudience;
  a.MetadataEmail = O.MetadataEmail.empty() ? "123456789012-compute@developer.gserviceaccount.com" : O.MetadataEmail;
  a.MetadataProject = O.MetadataProject.empty() ? O.MakeServiceAccountProject : O.MetadataProject;
  return a;
}

long long Seconds(Clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::seconds>(T.time_since_epoch()).count();
}

// T in UTC as strftime's Format gives it.
std::string FormatUTC(Clock::time_point T, const char* Format) {
  const std::time_t t = Clock::to_time_t(T);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[48];
  std::strftime(b, sizeof b, Format, &tm);
  return b;
}
std::string HttpDate(Clock::time_point T) { return FormatUTC(T, "%a, %d %b %Y %H:%M:%S GMT"); }

std::string_view PathOnly(std::string_view P) { return P.substr(0, P.find('?')); }

// A path segment's percent escapes decoded ("+" stays).
std::string PercentDecode(std::string_view S) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string o;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '%' && i + 2 < S.size() && hex(S[i + 1]) >= 0 && hex(S[i + 2]) >= 0) {
      o += static_cast<char>(hex(S[i + 1]) * 16 + hex(S[i + 2]));
      i += 2;
    } else {
      o += S[i];
    }
  }
  return o;
}

std::string DayOf(Clock::time_point T) { return FormatUTC(T, "%Y-%m-%d"); }

std::string HeaderValue(const Fields& H, std::string_view Name) {
  for (const auto& [n, v] : H)
    if (n == Name) return v;
  return {};
}

emuReply JsonReply(int Status, std::string Body, const char* Type = kFcmType) {
  emuReply r;
  r.Status = Status;
  r.Headers.emplace_back("content-type", Type);
  r.Body = std::move(Body);
  return r;
}

emuReply ControlReply(int Status, const Json& Body) {
  return JsonReply(Status, Body.dump() + "\n", "application/json");
}
emuReply ControlError(int Status, const std::string& Text) {
  Json j;
  j["error"] = Text;
  return ControlReply(Status, j);
}

// A per-minute window: it opens with the first request and lasts a minute;
// the first request after that opens the next.
class MinuteWindow {
 public:
  // True when one more fits into Limit; RetryAfter gets the seconds until the window closes.
  bool Take(long long Limit, Clock::time_point Now, long long& RetryAfter) {
    const long long s = Seconds(Now);
    long long start = FStart.load(std::memory_order_relaxed);
    if ((start == 0 || s - start >= 60 || s < start) &&
        FStart.compare_exchange_strong(start, s, std::memory_order_relaxed)) {
      FCount.store(0, std::memory_order_relaxed);
      start = s;
    }
    if (FCount.fetch_add(1, std::memory_order_relaxed) < Limit) return true;
    RetryAfter = std::max(1LL, start + 60 - s);
    return false;
  }
  void Reset() {
    FStart.store(0);
    FCount.store(0);
  }

 private:
  alignas(64) std::atomic<long long> FStart{0};
  std::atomic<long long> FCount{0};
};

struct Device {
  std::string App = "com.example.app", Platform = "ANDROID";
  std::map<std::string, std::string> Topics;  // name -> the date it was added
  long long RateStart = 0, RateCount = 0;     // the device's own minute window
};

// The error codes counted by name.
constexpr std::string_view kErrorNames[] = {
    "UNREGISTERED",      "INVALID_ARGUMENT",   "QUOTA_EXCEEDED",         "UNAVAILABLE", "INTERNAL", "UNAUTHENTICATED",
    "PERMISSION_DENIED", "SENDER_ID_MISMATCH", "THIRD_PARTY_AUTH_ERROR", "NOT_FOUND"};
constexpr size_t kErrorCount = std::size(kErrorNames);

struct alignas(64) CountSlot {
  std::atomic<uint64_t> Requests{0}, Delivered{0}, Validated{0}, Tokens{0}, Faults{0};
  std::array<std::atomic<uint64_t>, 600> ByStatus{};
  std::array<std::atomic<uint64_t>, kErrorCount> ByError{};
};

class FCMService final : public emuService {
 public:
  explicit FCMService(const emuServiceOptions& O);
  emuReply Handle(const emuRequest& R) override;
  emuReply Control(const emuRequest& R) override;
  emuReply Metadata(const emuRequest& R) override;
  void SetTransport(emuTransportControl C) override {
    std::lock_guard lock(FTransportLock);
    FTransport = std::move(C);
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) DeviceShard {
    mutable std::shared_mutex Lock;
    std::unordered_map<std::string, Device> Devices;
  };
  DeviceShard& ShardOf(std::string_view T) { return FDevices[std::hash<std::string_view>{}(T) % kShards]; }

  // Origin: the origin of the bearer the request carried, when it was one of ours.
  emuReply Route(const emuRequest& R, std::string& Kind, std::string& Outcome, emuTokenOrigin& Origin);
  emuReply Send(const emuRequest& R, std::string_view Project, std::string& Outcome, emuTokenOrigin& Origin);
  // Answers R, counts it and records it.
  emuReply Finish(const emuRequest& R, emuReply Reply, const std::string& Kind, const std::string& Outcome,
                  const emuTokenOrigin& Origin);
  emuReply IID(const emuRequest& R, std::string_view Path, std::string& Outcome);
  emuReply Subscription(const emuRequest& R, std::string_view Project, std::string_view Rest, std::string& Outcome);
  // Adds or removes Topic for Token; false when the device is unknown.
  bool SetTopic(const std::string& Token, const std::string& Topic, bool Add, Clock::time_point Now);
  emuReply FaultReply(const emuFault& F, const emuRequest& R, bool Fcm);
  emuReply FcmError(std::string_view Code, std::string& Outcome, long long RetryAfter = -1);
  bool KnownDevice(const std::string& Token);
  bool DeviceRateOk(const std::string& Token, Clock::time_point Now, long long& RetryAfter);
  // A device from its JSON; its topics count as added on Now's day.
  void AddDevice(const Json& D, const std::string& Where, Clock::time_point Now);
  CountSlot& Slot();
  void CountReply(const emuReply& Reply, int32_t Stream, const std::string& Outcome);
  std::string CountsJson() const;
  void ResetCounts();
  std::string NewMessageId(Clock::time_point Now);

  emuServiceOptions FOptions;
  emuAuth FAuth;
  emuFaultTable FFaults;
  std::vector<std::string> FProjects;  // empty: any
  std::atomic<bool> FAcceptAny;
  std::atomic<bool> FRequireQuotaProject;
  std::array<DeviceShard, kShards> FDevices;
  MinuteWindow FQuota, FTopicRate;
  std::atomic<long long> FQuotaLimit, FDeviceLimit, FTopicLimit;  // per minute, 0 for none; the control API sets them
  std::array<CountSlot, 16> FCounts;
  emuRecords FRecords;
  std::mutex FTransportLock;
  emuTransportControl FTransport;
};

FCMService::FCMService(const emuServiceOptions& O)
    : FOptions(O),
      FAuth(AuthOptions(O)),
      FAcceptAny(O.AcceptAnyToken),
      FRequireQuotaProject(O.RequireQuotaProject),
      FQuotaLimit(O.ProjectQuotaPerMinute),
      FDeviceLimit(O.DeviceRatePerMinute),
      FTopicLimit(O.TopicRatePerMinute),
      FRecords(O.RecordsFile, O.Records || !O.RecordsFile.empty(), O.RecordsKept) {
  const std::string tokenURI = O.TokenURI.empty() ? O.PublicURL + "/token" : O.TokenURI;
  if (!O.MakeServiceAccountFile.empty())
    emuWriteServiceAccount(O.MakeServiceAccountFile, O.MakeServiceAccountProject, tokenURI);
  if (!O.MakeOAuthClientFile.empty())
    emuWriteOAuthClient(O.MakeOAuthClientFile, O.MakeServiceAccountProject, O.PublicURL, tokenURI);
  auto files = O.ServiceAccountFiles;
  if (!O.MakeServiceAccountFile.empty()) files.push_back(O.MakeServiceAccountFile);
  for (const auto& f : files) FAuth.AddServiceAccount(qorReadWholeFile(f), f);
  auto clients = O.OAuthClientFiles;
  if (!O.MakeOAuthClientFile.empty()) clients.push_back(O.MakeOAuthClientFile);
  for (const auto& f : clients) FAuth.AddOAuthClient(qorReadWholeFile(f), f);
  if (!O.MakeAuthorizedUserFile.empty()) emuWriteAuthorizedUser(O.MakeAuthorizedUserFile, O.MakeServiceAccountProject);
  auto users = O.AuthorizedUserFiles;
  if (!O.MakeAuthorizedUserFile.empty()) users.push_back(O.MakeAuthorizedUserFile);
  for (const auto& f : users) FAuth.AddAuthorizedUser(qorReadWholeFile(f), f);
  FProjects = O.Projects;
  if (!O.FaultsFile.empty()) FFaults.LoadFile(O.FaultsFile);
  if (!O.DevicesFile.empty()) {
    const std::string text = qorReadWholeFile(O.DevicesFile);
    size_t start = 0, line = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string l = text.substr(start, end - start);
      start = end + 1;
      ++line;
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
      if (l.empty()) continue;
      const std::string where = "Devices file \"" + O.DevicesFile + "\", line " + std::to_string(line);
      if (l[0] == '{') {
        const Json j = Json::parse(l, nullptr, false);
        if (j.is_discarded()) throw std::runtime_error(where + ": not JSON; give a token or {\"token\":...}");
        AddDevice(j, where, Clock::now());
      } else {
        AddDevice(Json{{"token", l}}, where, Clock::now());
      }
    }
  }
}

CountSlot& FCMService::Slot() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1) % 16;
  return FCounts[index];
}

void FCMService::CountReply(const emuReply& Reply, int32_t Stream, const std::string& Outcome) {
  CountSlot& s = Slot();
  s.Requests.fetch_add(1, std::memory_order_relaxed);
  if (emuAnswered(Reply, Stream))
    if (Reply.Status >= 100 && Reply.Status < 600) s.ByStatus[Reply.Status].fetch_add(1, std::memory_order_relaxed);
  if (Outcome == "delivered")
    s.Delivered.fetch_add(1, std::memory_order_relaxed);
  else if (Outcome == "validated")
    s.Validated.fetch_add(1, std::memory_order_relaxed);
  else if (Outcome == "token")
    s.Tokens.fetch_add(1, std::memory_order_relaxed);
  else if (Outcome.starts_with("fault"))
    s.Faults.fetch_add(1, std::memory_order_relaxed);
  else
    for (size_t i = 0; i < kErrorCount; ++i)
      if (Outcome == kErrorNames[i]) s.ByError[i].fetch_add(1, std::memory_order_relaxed);
}

std::string FCMService::CountsJson() const {
  uint64_t requests = 0, delivered = 0, validated = 0, tokens = 0, faults = 0;
  std::array<uint64_t, 600> status{};
  std::array<uint64_t, kErrorCount> errors{};
  for (const auto& s : FCounts) {
    requests += s.Requests.load();
    delivered += s.Delivered.load();
    validated += s.Validated.load();
    tokens += s.Tokens.load();
    faults += s.Faults.load();
    for (size_t i = 0; i < 600; ++i) status[i] += s.ByStatus[i].load(std::memory_order_relaxed);
    for (size_t i = 0; i < kErrorCount; ++i) errors[i] += s.ByError[i].load(std::memory_order_relaxed);
  }
  Json j;
  j["requests"] = requests;
  j["delivered"] = delivered;
  j["validated"] = validated;
  j["tokens_issued"] = tokens;
  j["faults"] = faults;
  Json bs = Json::object(), be = Json::object();
  for (size_t i = 0; i < 600; ++i)
    if (status[i]) bs[std::to_string(i)] = status[i];
  for (size_t i = 0; i < kErrorCount; ++i)
    if (errors[i]) be[std::string(kErrorNames[i])] = errors[i];
  j["by_status"] = bs;
  j["by_error"] = be;
  return j.dump() + "\n";
}

void FCMService::ResetCounts() {
  for (auto& s : FCounts) {
    s.Requests = 0, s.Delivered = 0, s.Validated = 0, s.Tokens = 0, s.Faults = 0;
    for (auto& a : s.ByStatus) a = 0;
    for (auto& a : s.ByError) a = 0;
  }
}

std::string FCMService::NewMessageId(Clock::time_point Now) {
  // FCM's form "0:<microseconds>%<16 hex>": a thread's number and its own counter keep it unique.
  static std::atomic<uint32_t> threads{0};
  thread_local const uint32_t thread = threads.fetch_add(1);
  thread_local uint32_t counter = 0;
  char b[64];
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Now.time_since_epoch()).count();
  std::snprintf(b, sizeof b, "0:%lld%%%08x%08x", us, thread, ++counter);
  return b;
}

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

bool FCMService::KnownDevice(const std::string& Token) {
  DeviceShard& s = ShardOf(Token);
  std::shared_lock lock(s.Lock);
  return s.Devices.count(Token) != 0;
}

bool FCMService::DeviceRateOk(const std::string& Token, Clock::time_point Now, long long& RetryAfter) {
  const long long s = Seconds(Now);
  DeviceShard& sh = ShardOf(Token);
  std::unique_lock lock(sh.Lock);
  auto it = sh.Devices.find(Token);
  if (it == sh.Devices.end()) {
    if (!FAcceptAny.load(std::memory_order_relaxed)) return true;
    it = sh.Devices.emplace(Token, Device{}).first;  // accepted tokens are remembered once they are rated
  }
  Device& d = it->second;
  if (d.RateStart == 0 || s - d.RateStart >= 60 || s < d.RateStart) d.RateStart = s, d.RateCount = 0;
  if (++d.RateCount <= FDeviceLimit.load(std::memory_order_relaxed)) return true;
  RetryAfter = std::max(1LL, d.RateStart + 60 - s);
  return false;
}

emuReply FCMService::FcmError(std::string_view Code, std::string& Outcome, long long RetryAfter) {
  const emuFcmError e = emuFcmErrorFor(Code);
  emuReply r = JsonReply(e.Status, e.Body);
  if (RetryAfter >= 0) r.Headers.emplace_back("retry-after", std::to_string(RetryAfter));
  Outcome = Code;
  return r;
}

emuReply FCMService::FaultReply(const emuFault& F, const emuRequest& R, bool Fcm) {
  emuReply r;
  auto error = [&](std::string_view Code) {
    const emuFcmError e = emuFcmErrorFor(Code);
    if (Fcm) {
      r = JsonReply(e.Status, e.Body);
    } else {
      std::string status = Code == "QUOTA_EXCEEDED" ? "RESOURCE_EXHAUSTED" : std::string(Code);
      r = JsonReply(e.Status, emuErrorBody(e.Status, status, "The service is currently unavailable.", ""));
    }
  };
  switch (F.Kind) {
    case emuFaultKind::Status:
      error(F.Status == 429 ? "QUOTA_EXCEEDED" : F.Status == 503 ? "UNAVAILABLE" : "INTERNAL");
      if (!F.RetryAfter.empty()) r.Headers.emplace_back("retry-after", F.RetryAfter);
      break;
    case emuFaultKind::Error:
      error(F.Error);
      break;
    case emuFaultKind::Reset:
      r.Action = emuAction::ResetStream;
      r.ErrorCode = F.Code;
      break;
    case emuFaultKind::GoAway:
      r.Action = emuAction::GoAway;
      r.ErrorCode = F.Code;
      r.LastStreamId = F.Last == "this" ? R.Stream : F.Last == "before" ? -1 : std::stoi(F.Last);
      break;
    case emuFaultKind::Drop:
      r.Action = emuAction::DropConnection;
      break;
    case emuFaultKind::Never:
      r.Action = emuAction::NeverReply;
      break;
    case emuFaultKind::Trickle:
    case emuFaultKind::DateOffset:
    case emuFaultKind::Hold:
      break;  // answered as usual, then shaped by the caller
  }
  return r;
}

emuReply FCMService::Send(const emuRequest& R, std::string_view Project, std::string& Outcome, emuTokenOrigin& Origin) {
  const emuMessageCheck check = emuCheckSendBody(R.Body);
  std::shared_ptr<const emuFault> fault = FFaults.Take(emuFaultOn::Send, check.Token, R.Stream);
  // A GOAWAY whose last stream covers this one: the message is taken and
  // answered as any other, the GOAWAY goes with its reply.
  const bool covered = fault && fault->Kind == emuFaultKind::GoAway && fault->Last != "before" &&
                       (fault->Last == "this" || std::stoll(fault->Last) >= R.Stream);
  if (fault && !covered && fault->Kind != emuFaultKind::Trickle && fault->Kind != emuFaultKind::DateOffset &&
      fault->Kind != emuFaultKind::Hold) {
    Outcome = "fault";
    return FaultReply(*fault, R, true);
  }
  emuReply reply = [&]() -> emuReply {
    if (R.Method != "POST") {
      Outcome = "NOT_FOUND";
      return JsonReply(404, emuErrorBody(404, "NOT_FOUND", "Requested entity was not found.", ""));
    }
    const std::string authorization = HeaderValue(R.Headers, "authorization");
    const emuTokenOrigin* origin = nullptr;
    const emuBearer bearer = FOptions.AcceptAnyBearer && !authorization.empty()
                                 ? emuBearer::Ok
                                 : FAuth.CheckBearer(authorization, R.Received, Project, &origin);
    if (origin != nullptr && FRecords.Enabled()) Origin = *origin;
    if (bearer == emuBearer::Missing || bearer == emuBearer::Unknown || bearer == emuBearer::Expired) {
      emuReply r = JsonReply(
          401, emuErrorBody(401, "UNAUTHENTICATED",
                            bearer == emuBearer::Missing ? kMissingCredentialText : kUnauthenticatedText, ""));
      r.Headers.emplace_back("www-authenticate", "Bearer realm=\"https://accounts.google.com/\"");
      Outcome = "UNAUTHENTICATED";
      return r;
    }
    const bool known = FProjects.empty() || std::find(FProjects.begin(), FProjects.end(), Project) != FProjects.end();
    if (bearer == emuBearer::WrongProject || !known) {
      Outcome = "PERMISSION_DENIED";
      return JsonReply(403, emuErrorBody(403, "PERMISSION_DENIED",
                                         "Permission 'cloudmessaging.messages.create' denied on resource "
                                         "'//cloudresourcemanager.googleapis.com/projects/" +
                                             std::string(Project) + "' (or it may not exist).",
                                         ""));
    }
    if (origin != nullptr && !origin->SendScope) {
      Outcome = "PERMISSION_DENIED";
      return JsonReply(403, emuErrorBody(403, "PERMISSION_DENIED", kTxtScopes, kScopesDetails));
    }
    if (origin != nullptr && origin->AuthorizedUser && FRequireQuotaProject.load(std::memory_order_relaxed) &&
        HeaderValue(R.Headers, "x-goog-user-project").empty()) {
      Outcome = "PERMISSION_DENIED";
      return JsonReply(403, emuErrorBody(403, "PERMISSION_DENIED", kTxtQuotaProject, kQuotaProjectDetails));
    }
    long long retry = 0;
    if (const long long quota = FQuotaLimit.load(std::memory_order_relaxed);
        quota > 0 && !FQuota.Take(quota, R.Received, retry))
      return FcmError("QUOTA_EXCEEDED", Outcome, retry);
    if (!check.Ok()) {
      Outcome = check.ErrorCode;
      return JsonReply(check.Status, check.Body);
    }
    if (!check.Token.empty()) {
      if (!FAcceptAny.load(std::memory_order_relaxed) && !KnownDevice(check.Token))
        return FcmError("UNREGISTERED", Outcome);
      if (FDeviceLimit.load(std::memory_order_relaxed) > 0 && !DeviceRateOk(check.Token, R.Received, retry))
        return FcmError("QUOTA_EXCEEDED", Outcome, retry);
    } else if (const long long topic = FTopicLimit.load(std::memory_order_relaxed);
               topic > 0 && !FTopicRate.Take(topic, R.Received, retry)) {
      return FcmError("QUOTA_EXCEEDED", Outcome, retry);
    }
    std::string body = "{\n  \"name\": \"projects/";
    body += Project;
    body += "/messages/";
    if (check.ValidateOnly) {
      body += "fake_message_id";  // what FCM names a dry run's message
      Outcome = "validated";
    } else {
      body += NewMessageId(R.Received);
      Outcome = "delivered";
    }
    body += "\"\n}\n";
    return JsonReply(200, std::move(body));
  }();
  if (covered) {
    const emuReply away = FaultReply(*fault, R, true);
    reply.Action = away.Action;
    reply.ErrorCode = away.ErrorCode;
    reply.LastStreamId = away.LastStreamId;
  } else if (fault) {
    if (fault->Kind == emuFaultKind::Trickle) {
      reply.Action = emuAction::Trickle;
      reply.TrickleBytes = static_cast<size_t>(fault->Number);
      reply.TrickleInterval = std::chrono::milliseconds(fault->IntervalMs);
    } else if (fault->Kind == emuFaultKind::DateOffset) {
      reply.Headers.emplace_back("date", HttpDate(R.Received + std::chrono::seconds(fault->Number)));
    } else {
      reply.Hold = std::chrono::milliseconds(fault->Number);
    }
  }
  return reply;
}

emuReply FCMService::IID(const emuRequest& R, std::string_view Path, std::string& Outcome) {
  auto iidError = [&](int Status, const std::string& Text) {
    Outcome = Status == 401 ? "UNAUTHENTICATED" : Status == 404 ? "NOT_FOUND" : "INVALID_ARGUMENT";
    Json j;
    j["error"] = Text;
    return JsonReply(Status, j.dump(2) + "\n", "application/json; charset=UTF-8");
  };
  const emuBearer bearer = FAuth.CheckBearer(HeaderValue(R.Headers, "authorization"), R.Received, "");
  if (bearer != emuBearer::Ok && bearer != emuBearer::WrongProject) return iidError(401, "Unauthorized");

  if (Path.starts_with("/iid/info/")) {
    const std::string token = PercentDecode(Path.substr(10));
    if (R.Method != "GET") return iidError(404, "Not Found");
    const bool details = R.Path.find("details=true") != std::string::npos;
    DeviceShard& s = ShardOf(token);
    std::shared_lock lock(s.Lock);
    auto it = s.Devices.find(token);
    if (it == s.Devices.end()) return iidError(404, "No information found about this instance id.");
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
    return JsonReply(200, j.dump(2) + "\n", "application/json; charset=UTF-8");
  }
  const bool add = Path == "/iid/v1:batchAdd";
  if (R.Method != "POST") return iidError(404, "Not Found");
  const Json body = Json::parse(R.Body, nullptr, false);
  if (!body.is_object() || !body.contains("to") || !body["to"].is_string() || !body.contains("registration_tokens") ||
      !body["registration_tokens"].is_array())
    return iidError(400, "InvalidParameters: want {\"to\":\"/topics/NAME\",\"registration_tokens\":[...]}");
  std::string topic = body["to"];
  if (!topic.starts_with("/topics/") || topic.size() == 8)
    return iidError(400, "InvalidParameters: bad topic " + topic);
  topic.erase(0, 8);
  const auto& tokens = body["registration_tokens"];
  if (tokens.empty()) return iidError(400, "InvalidParameters: no registration_tokens");
  if (tokens.size() > kMaxIIDTokens)
    return iidError(400, "InvalidParameters: at most 1000 registration_tokens in one request");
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
  return JsonReply(200, Json{{"results", results}}.dump(2) + "\n", "application/json; charset=UTF-8");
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

emuReply FCMService::Route(const emuRequest& R, std::string& Kind, std::string& Outcome, emuTokenOrigin& Origin) {
  const std::string_view path = PathOnly(R.Path);
  if (path.starts_with(kSendPrefix) && path.ends_with(kSendSuffix) &&
      path.size() > kSendPrefix.size() + kSendSuffix.size()) {
    Kind = "send";
    const std::string_view project =
        path.substr(kSendPrefix.size(), path.size() - kSendPrefix.size() - kSendSuffix.size());
    if (project.find('/') == std::string_view::npos) return Send(R, project, Outcome, Origin);
  }
  if (path.starts_with(kImpersonatePrefix) && path.ends_with(kImpersonateSuffix) &&
      path.size() > kImpersonatePrefix.size() + kImpersonateSuffix.size()) {
    Kind = "iam";
    if (auto f = FFaults.Take(emuFaultOn::Credentials, "", R.Stream)) {
      Outcome = "fault";
      return FaultReply(*f, R, false);
    }
    const std::string email = PercentDecode(
        path.substr(kImpersonatePrefix.size(), path.size() - kImpersonatePrefix.size() - kImpersonateSuffix.size()));
    return FAuth.GenerateAccessToken(R, email, Outcome, Origin);
  }
  if (path == "/v1/token") {
    Kind = "sts";
    if (auto f = FFaults.Take(emuFaultOn::Credentials, "", R.Stream)) {
      Outcome = "fault";
      return FaultReply(*f, R, false);
    }
    return FAuth.StsToken(R, Outcome);
  }
  if (const size_t reg = path.find("/registrations/");
      path.starts_with(kSendPrefix) && reg != std::string_view::npos && reg > kSendPrefix.size()) {
    Kind = "iid";
    if (auto f = FFaults.Take(emuFaultOn::IID, "", R.Stream)) {
      Outcome = "fault";
      return FaultReply(*f, R, true);
    }
    const std::string_view project = path.substr(kSendPrefix.size(), reg - kSendPrefix.size());
    if (project.find('/') == std::string_view::npos)
      return Subscription(R, project, path.substr(reg + std::string_view("/registrations/").size()), Outcome);
  }
  if (path == "/token" || path == "/o/oauth2/token" || path == "/oauth2/v4/token") {
    Kind = "token";
    if (auto f = FFaults.Take(emuFaultOn::Token, "", R.Stream)) {
      Outcome = "fault";
      return FaultReply(*f, R, false);
    }
    std::string grant;
    emuReply r = FAuth.Token(R, grant);
    if (r.Status == 200) {
      Outcome = "token";
    } else {
      const Json j = Json::parse(r.Body, nullptr, false);
      Outcome =
          j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "error";
    }
    return r;
  }
  if (path == "/o/oauth2/auth" || path == "/o/oauth2/v2/auth") {
    Kind = "signin";
    Outcome = "page";
    return FAuth.AuthorizePage(R);
  }
  if (path == "/o/oauth2/approve") {
    Kind = "signin";
    Outcome = "approve";
    return FAuth.Approve(R);
  }
  if (path == "/iid/v1:batchAdd" || path == "/iid/v1:batchRemove" || path.starts_with("/iid/info/")) {
    Kind = "iid";
    if (auto f = FFaults.Take(emuFaultOn::IID, "", R.Stream)) {
      Outcome = "fault";
      return FaultReply(*f, R, false);
    }
    return IID(R, path, Outcome);
  }
  Kind = "other";
  Outcome = "NOT_FOUND";
  emuReply r;
  r.Status = 404;
  r.Headers.emplace_back("content-type", "text/html; charset=UTF-8");
  r.Body = "<!DOCTYPE html>\n<title>Error 404 (Not Found)</title>\n<p><b>404.</b> The requested URL " +
           std::string(qorMaskTarget(PathOnly(R.Path))) + " was not found on this server.\n";
  return r;
}

emuReply FCMService::Handle(const emuRequest& R) {
  std::string kind, outcome;
  emuTokenOrigin origin;
  emuReply reply = Route(R, kind, outcome, origin);
  return Finish(R, std::move(reply), kind, outcome, origin);
}

emuReply FCMService::Metadata(const emuRequest& R) {
  std::string outcome;
  emuReply reply;
  if (auto f = FFaults.Take(emuFaultOn::Credentials, "", R.Stream)) {
    outcome = "fault";
    reply = FaultReply(*f, R, false);
    reply.Headers.emplace_back("metadata-flavor", "Google");
  } else {
    reply = FAuth.Metadata(R, outcome);
  }
  return Finish(R, std::move(reply), "metadata", outcome, {});
}

emuReply FCMService::Finish(const emuRequest& R, emuReply reply, const std::string& kind, const std::string& outcome,
                            const emuTokenOrigin& origin) {
  if (FOptions.DateOffsetSeconds != 0 && reply.Action != emuAction::DropConnection) {
    bool has = false;
    for (const auto& [n, _] : reply.Headers) has = has || n == "date";
    if (!has)
      reply.Headers.emplace_back("date", HttpDate(R.Received + std::chrono::seconds(FOptions.DateOffsetSeconds)));
  }
  CountReply(reply, R.Stream, outcome);
  if (FRecords.Enabled()) FRecords.Add(R, reply, kind, outcome, origin.Grant.empty() ? nullptr : &origin);
  return reply;
}

emuReply FCMService::Control(const emuRequest& R) {
  const std::string_view path = PathOnly(R.Path);
  const bool get = R.Method == "GET", post = R.Method == "POST", del = R.Method == "DELETE";
  const Json body = R.Body.empty() ? Json::object() : Json::parse(R.Body, nullptr, false);
  if (!get && body.is_discarded()) return ControlError(400, "the body is not JSON: see emulator/README.md");
  auto transport = [&](auto Member) {
    std::lock_guard lock(FTransportLock);
    return FTransport.*Member;
  };

  if (path == "/health" && get) return ControlReply(200, Json{{"ok", true}});
  if (path == "/counts" && get) return JsonReply(200, CountsJson(), "application/json");
  if (path == "/reset" && post) {
    ResetCounts();
    FFaults.Clear();
    FRecords.Clear();
    FQuota.Reset();
    FTopicRate.Reset();
    for (auto& s : FDevices) {
      std::unique_lock lock(s.Lock);
      for (auto& [_, d] : s.Devices) d.RateStart = 0, d.RateCount = 0;
    }
    if (const auto clear = transport(&emuTransportControl::ClearConnectionRecords)) clear();
    return ControlReply(200, Json{{"reset", true}});
  }
  if (path == "/devices" && get) {
    Json list = Json::array();
    for (const auto& s : FDevices) {
      std::shared_lock lock(s.Lock);
      for (const auto& [t, d] : s.Devices) {
        Json topics = Json::array();
        for (const auto& [name, _] : d.Topics) topics.push_back(name);
        list.push_back(Json{{"token", t}, {"app", d.App}, {"platform", d.Platform}, {"topics", topics}});
      }
    }
    return ControlReply(200, Json{{"accept_any", FAcceptAny.load()}, {"devices", list}});
  }
  if (path == "/devices" && post) {
    if (!body.is_object()) return ControlError(400, "want {\"devices\":[{\"token\":...}], \"accept_any\":bool}");
    try {
      if (body.contains("accept_any")) {
        if (!body["accept_any"].is_boolean()) return ControlError(400, "accept_any wants true or false");
        FAcceptAny = body["accept_any"].get<bool>();
      }
      size_t n = 0;
      if (body.contains("devices")) {
        if (!body["devices"].is_array()) return ControlError(400, "devices wants an array");
        for (const auto& d : body["devices"])
          AddDevice(d.is_string() ? Json{{"token", d}} : d, "devices[" + std::to_string(n++) + "]", R.Received);
      }
      return ControlReply(200, Json{{"added", n}, {"accept_any", FAcceptAny.load()}});
    } catch (const std::runtime_error& e) {
      return ControlError(400, e.what());
    }
  }
  if (path == "/devices/remove" && post) {
    if (!body.is_object() || !body.contains("tokens") || !body["tokens"].is_array())
      return ControlError(400, "want {\"tokens\":[\"...\"]}");
    size_t n = 0;
    for (const auto& t : body["tokens"]) {
      if (!t.is_string()) continue;
      DeviceShard& s = ShardOf(t.get<std::string>());
      std::unique_lock lock(s.Lock);
      n += s.Devices.erase(t.get<std::string>());
    }
    return ControlReply(200, Json{{"removed", n}});
  }
  if (path == "/faults" && get) return JsonReply(200, FFaults.ListJson() + "\n", "application/json");
  if (path == "/faults" && post) {
    const Json list = body.is_object() && body.contains("faults") ? body["faults"] : Json::array({body});
    if (!list.is_array()) return ControlError(400, "faults wants an array of faults");
    std::vector<emuFault> parsed;
    for (const auto& f : list) {
      emuFault fault;
      std::string error;
      if (!emuParseFault(f.dump(), fault, error)) return ControlError(400, error);
      parsed.push_back(std::move(fault));
    }
    for (auto& f : parsed) FFaults.Add(std::move(f));
    return ControlReply(200, Json{{"added", parsed.size()}});
  }
  if ((path == "/faults" && del) || (path == "/faults/clear" && post)) {
    FFaults.Clear();
    return ControlReply(200, Json{{"cleared", true}});
  }
  if (path == "/records" && get) {
    emuReply r = JsonReply(200, FRecords.Lines(), "application/x-ndjson");
    return r;
  }
  if (path == "/records" && post) {
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean())
      return ControlError(400, "want {\"enabled\":true|false}");
    FRecords.SetEnabled(body["enabled"].get<bool>());
    return ControlReply(200, Json{{"enabled", FRecords.Enabled()}});
  }
  if (path == "/access-tokens" && post) {
    const std::string project = body.is_object() && body.contains("project") && body["project"].is_string()
                                    ? body["project"].get<std::string>()
                                    : std::string();
    long long lifetime = FOptions.TokenLifetimeSeconds;
    if (body.is_object() && body.contains("expires_in")) {
      if (!body["expires_in"].is_number_integer()) return ControlError(400, "expires_in wants seconds");
      lifetime = body["expires_in"].get<long long>();
    }
    const std::string principal = body.is_object() && body.contains("principal") && body["principal"].is_string()
                                      ? body["principal"].get<std::string>()
                                      : std::string("control");
    const std::string token = FAuth.Issue(project, R.Received, std::chrono::seconds(lifetime),
                                          emuTokenOrigin{"control", principal, false, true});
    return ControlReply(200, Json{{"access_token", token}, {"expires_in", lifetime}, {"token_type", "Bearer"}});
  }
  if (path == "/rates" && (get || post)) {
    if (post) {
      if (!body.is_object()) return ControlError(400, "want {\"quota\":N, \"device\":N, \"topic\":N} (per minute)");
      for (const auto& [k, v] : body.items())
        if ((k != "quota" && k != "device" && k != "topic") || !v.is_number_integer() || v.get<long long>() < 0)
          return ControlError(400, "rates are quota, device and topic, each a count per minute (0: none); got " + k);
      if (body.contains("quota")) FQuotaLimit = body["quota"].get<long long>();
      if (body.contains("device")) FDeviceLimit = body["device"].get<long long>();
      if (body.contains("topic")) FTopicLimit = body["topic"].get<long long>();
      FQuota.Reset();
      FTopicRate.Reset();
    }
    return ControlReply(
        200, Json{{"quota", FQuotaLimit.load()}, {"device", FDeviceLimit.load()}, {"topic", FTopicLimit.load()}});
  }
  if (path == "/signin" && post) {
    if (!body.is_object() || !body.contains("auto_approve") || !body["auto_approve"].is_boolean())
      return ControlError(400, "want {\"auto_approve\":true|false}");
    FAuth.SetAutoApprove(body["auto_approve"].get<bool>());
    return ControlReply(200, Json{{"auto_approve", FAuth.AutoApprove()}});
  }
  auto credentials = [&] {
    Json j = Json::parse(FAuth.CredentialsJson());
    j["require_quota_project"] = FRequireQuotaProject.load();
    return ControlReply(200, j);
  };
  if (path == "/credentials" && get) return credentials();
  if (path == "/credentials" && post) {
    if (!body.is_object()) return ControlError(400, "want {\"require_quota_project\":bool, \"impersonation\":[...]}");
    for (const auto& [k, v] : body.items()) {
      const bool ok = (k == "require_quota_project" && v.is_boolean()) || (k == "impersonation" && v.is_array()) ||
                      (k == "sts_subject_token" && v.is_string());
      if (!ok)
        return ControlError(400,
                            "credentials take require_quota_project (bool), impersonation "
                            "([{\"principal\",\"service_account\"}]) and sts_subject_token (text); got " +
                                k);
    }
    if (body.contains("impersonation"))
      for (const auto& r : body["impersonation"]) {
        if (!r.is_object() || !r.contains("principal") || !r["principal"].is_string() ||
            !r.contains("service_account") || !r["service_account"].is_string())
          return ControlError(400, "an impersonation rule is {\"principal\":\"user:...\",\"service_account\":\"...\"}");
      }
    if (body.contains("impersonation"))
      for (const auto& r : body["impersonation"])
        FAuth.AddImpersonation(emuImpersonation{r["principal"], r["service_account"]});
    if (body.contains("sts_subject_token")) FAuth.AddStsSubjectToken(body["sts_subject_token"]);
    if (body.contains("require_quota_project")) FRequireQuotaProject = body["require_quota_project"].get<bool>();
    return credentials();
  }
  if (path == "/expire-tokens" && post) return ControlReply(200, Json{{"expired", FAuth.ExpireAll()}});
  if (path == "/goaway" && post) {
    const auto f = transport(&emuTransportControl::GoAwayAll);
    if (!f) return ControlError(503, "no transport to send GOAWAY on");
    f(!body.is_object() || body.value("graceful", true));
    return ControlReply(200, Json{{"goaway", true}});
  }
  if (path == "/latency" && post) {
    const auto f = transport(&emuTransportControl::SetLatency);
    if (!f) return ControlError(503, "no transport to set the latency of");
    if (!body.is_object() || !body.contains("ms") || !body["ms"].is_number_integer() ||
        body["ms"].get<long long>() < 0 || (body.contains("handshake") && !body["handshake"].is_boolean()))
      return ControlError(400, "want {\"ms\":50[, \"jitter_ms\":5][, \"handshake\":true]}");
    f(std::chrono::milliseconds(body["ms"].get<long long>()), std::chrono::milliseconds(body.value("jitter_ms", 0)));
    if (body.contains("handshake")) {
      const auto h = transport(&emuTransportControl::SetHandshakeLatency);
      if (h) h(body["handshake"].get<bool>());
    }
    return ControlReply(200, Json{{"latency_ms", body["ms"]}});
  }
  if (path == "/idle-timeout" && post) {
    const auto f = transport(&emuTransportControl::SetIdleTimeout);
    if (!f) return ControlError(503, "no transport to set the idle timeout of");
    if (!body.is_object() || !body.contains("ms") || !body["ms"].is_number_integer() || body["ms"].get<long long>() < 0)
      return ControlError(400, "want {\"ms\":180000}");
    f(std::chrono::milliseconds(body["ms"].get<long long>()));
    return ControlReply(200, Json{{"idle_ms", body["ms"]}});
  }
  if (path == "/connections" && get) {
    const auto f = transport(&emuTransportControl::ConnectionsJson);
    if (!f) return ControlError(503, "no transport to count connections of");
    return JsonReply(200, f() + "\n", "application/json");
  }
  if (path == "/connections/records" && get) {
    const auto f = transport(&emuTransportControl::ConnectionRecordsJson);
    if (!f) return ControlError(503, "no transport to report connections of");
    uint64_t since = 0;
    const size_t q = R.Path.find('?');
    for (const std::string& part : qorDecodeQuery(q == std::string::npos ? std::string() : R.Path.substr(q + 1)))
      if (part.starts_with("since=")) {
        try {
          since = std::stoull(part.substr(6));
        } catch (const std::exception&) {
          return ControlError(400, "since wants a connection number, e.g. /connections/records?since=12");
        }
      }
    return JsonReply(200, f(since) + "\n", "application/json");
  }
  return ControlError(404, "no control " + std::string(R.Method) + " " + std::string(path) +
                               ": see emulator/README.md for the control API");
}

}  // namespace

std::unique_ptr<emuService> emuMakeService(const emuServiceOptions& O) { return std::make_unique<FCMService>(O); }

}  // namespace emu
