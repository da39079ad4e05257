// The service: routes a request to FCM, the token endpoint, the sign-in page,
// the credential endpoints or Instance ID, applies faults, counts, and
// records. Sending is emuFCM_Send.cpp, topics emuFCM_Topics.cpp, the control
// API emuFCM_Control.cpp and the credential endpoints emuFCM_Credentials.cpp.
#include <ctime>
#include <stdexcept>

#include "common/qorFile.h"
#include "common/qorMask.h"
#include "emulator/emuFCM_ServiceParts.h"

namespace emu {

namespace svc {

namespace {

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

// T in UTC as strftime's Format gives it.
std::string FormatUTC(Clock::time_point T, const char* Format) {
  const std::time_t t = Clock::to_time_t(T);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[48];
  std::strftime(b, sizeof b, Format, &tm);
  return b;
}

}  // namespace

std::string HttpDate(Clock::time_point T) { return FormatUTC(T, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string DayOf(Clock::time_point T) { return FormatUTC(T, "%Y-%m-%d"); }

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

emuReply ControlReply(int Status, const Json& Body) {
  return JsonReply(Status, Body.dump() + "\n", "application/json");
}
emuReply ControlError(int Status, const std::string& Text) {
  Json j;
  j["error"] = Text;
  return ControlReply(Status, j);
}

FCMService::FCMService(const emuServiceOptions& O)
    : FOptions(O),
      FAuth(AuthOptions(O)),
      FAcceptAny(O.AcceptAnyToken),
      FRequireQuotaProject(O.RequireQuotaProject),
      FQuotaLimit(O.ProjectQuotaPerMinute),
      FDeviceLimit(O.DeviceRatePerMinute),
      FTopicLimit(O.TopicRatePerMinute),
      FRecords(O.RecordsFile, O.Records || !O.RecordsFile.empty(), O.RecordsKept) {
  LoadCredentials(O);
  FProjects = O.Projects;
  if (!O.FaultsFile.empty()) FFaults.LoadFile(O.FaultsFile);
  if (!O.DevicesFile.empty()) LoadDevices(O.DevicesFile);
}

void FCMService::LoadCredentials(const emuServiceOptions& O) {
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
}

void FCMService::LoadDevices(const std::string& File) {
  const std::string text = qorReadWholeFile(File);
  size_t start = 0, line = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    start = end + 1;
    ++line;
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (l.empty()) continue;
    const std::string where = "Devices file \"" + File + "\", line " + std::to_string(line);
    if (l[0] == '{') {
      const Json j = Json::parse(l, nullptr, false);
      if (j.is_discarded()) throw std::runtime_error(where + ": not JSON; give a token or {\"token\":...}");
      AddDevice(j, where, Clock::now());
    } else {
      AddDevice(Json{{"token", l}}, where, Clock::now());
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

std::optional<emuReply> FCMService::TakeFault(emuFaultOn On, const emuRequest& R, bool Fcm, std::string& Outcome) {
  auto f = FFaults.Take(On, "", R.Stream);
  if (!f) return std::nullopt;
  Outcome = "fault";
  return FaultReply(*f, R, Fcm);
}

std::optional<emuReply> FCMService::RouteSend(const emuRequest& R, std::string_view Path, RouteOut Out) {
  if (!Path.starts_with(kSendPrefix) || !Path.ends_with(kSendSuffix) ||
      Path.size() <= kSendPrefix.size() + kSendSuffix.size())
    return std::nullopt;
  Out.Kind = "send";
  const std::string_view project =
      Path.substr(kSendPrefix.size(), Path.size() - kSendPrefix.size() - kSendSuffix.size());
  if (project.find('/') != std::string_view::npos) return std::nullopt;
  return Send(R, project, Out.Outcome, Out.Origin);
}

std::optional<emuReply> FCMService::RouteSubscription(const emuRequest& R, std::string_view Path, RouteOut Out) {
  constexpr std::string_view kRegistrations = "/registrations/";
  const size_t reg = Path.find(kRegistrations);
  if (!Path.starts_with(kSendPrefix) || reg == std::string_view::npos || reg <= kSendPrefix.size()) return std::nullopt;
  Out.Kind = "iid";
  if (auto f = TakeFault(emuFaultOn::IID, R, true, Out.Outcome)) return f;
  const std::string_view project = Path.substr(kSendPrefix.size(), reg - kSendPrefix.size());
  if (project.find('/') != std::string_view::npos) return std::nullopt;
  return Subscription(R, project, Path.substr(reg + kRegistrations.size()), Out.Outcome);
}

std::optional<emuReply> FCMService::RouteToken(const emuRequest& R, std::string_view Path, RouteOut Out) {
  if (Path != "/token" && Path != "/o/oauth2/token" && Path != "/oauth2/v4/token") return std::nullopt;
  Out.Kind = "token";
  if (auto f = TakeFault(emuFaultOn::Token, R, false, Out.Outcome)) return f;
  std::string grant;
  emuReply r = FAuth.Token(R, grant);
  if (r.Status == 200) {
    Out.Outcome = "token";
  } else {
    const Json j = Json::parse(r.Body, nullptr, false);
    Out.Outcome =
        j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "error";
  }
  return r;
}

std::optional<emuReply> FCMService::RouteSignIn(const emuRequest& R, std::string_view Path, RouteOut Out) {
  if (Path == "/o/oauth2/auth" || Path == "/o/oauth2/v2/auth") {
    Out.Kind = "signin";
    Out.Outcome = "page";
    return FAuth.AuthorizePage(R);
  }
  if (Path == "/o/oauth2/approve") {
    Out.Kind = "signin";
    Out.Outcome = "approve";
    return FAuth.Approve(R);
  }
  return std::nullopt;
}

std::optional<emuReply> FCMService::RouteIID(const emuRequest& R, std::string_view Path, RouteOut Out) {
  if (Path != "/iid/v1:batchAdd" && Path != "/iid/v1:batchRemove" && !Path.starts_with("/iid/info/"))
    return std::nullopt;
  Out.Kind = "iid";
  if (auto f = TakeFault(emuFaultOn::IID, R, false, Out.Outcome)) return f;
  return IID(R, Path, Out.Outcome);
}

emuReply FCMService::Route(const emuRequest& R, RouteOut Out) {
  using Step = std::optional<emuReply> (FCMService::*)(const emuRequest&, std::string_view, RouteOut);
  // In this order: a send path's project may not hold a '/', and then the
  // path is asked of the others.
  static constexpr Step kSteps[] = {&FCMService::RouteSend,         &FCMService::RouteCredentials,
                                    &FCMService::RouteSubscription, &FCMService::RouteToken,
                                    &FCMService::RouteSignIn,       &FCMService::RouteIID};
  const std::string_view path = PathOnly(R.Path);
  for (const Step step : kSteps)
    if (std::optional<emuReply> r = (this->*step)(R, path, Out)) return std::move(*r);
  Out.Kind = "other";
  Out.Outcome = "NOT_FOUND";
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
  emuReply reply = Route(R, RouteOut{kind, outcome, origin});
  return Finish(R, std::move(reply), kind, outcome, origin);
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

}  // namespace svc

std::unique_ptr<emuService> emuMakeService(const emuServiceOptions& O) { return std::make_unique<svc::FCMService>(O); }

}  // namespace emu
