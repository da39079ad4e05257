// FCM send: faults first, then the bearer, the project quota, the message,
// the device and the rates, in the order Google's servers were seen to check.
#include <algorithm>
#include <cstdio>

#include "emulator/emuFCM_ServiceParts.h"

namespace emu::svc {

namespace {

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

// Faults that let the send be answered as usual and only shape its reply.
bool Shapes(emuFaultKind K) {
  return K == emuFaultKind::Trickle || K == emuFaultKind::DateOffset || K == emuFaultKind::Hold;
}

}  // namespace

emuReply FCMService::Send(const emuRequest& R, std::string_view Project, std::string& Outcome, emuTokenOrigin& Origin) {
  const emuMessageCheck check = emuCheckSendBody(R.Body);
  std::shared_ptr<const emuFault> fault = FFaults.Take(emuFaultOn::Send, check.Token, R.Stream);
  // A GOAWAY whose last stream covers this one: the message is taken and
  // answered as any other, the GOAWAY goes with its reply.
  const bool covered = fault && fault->Kind == emuFaultKind::GoAway && fault->Last != "before" &&
                       (fault->Last == "this" || std::stoll(fault->Last) >= R.Stream);
  if (fault && !covered && !Shapes(fault->Kind)) {
    Outcome = "fault";
    return FaultReply(*fault, R, true);
  }
  emuReply reply = Accept(R, check, Project, Outcome, Origin);
  if (fault) Shape(reply, *fault, covered, R);
  return reply;
}

emuReply FCMService::Accept(const emuRequest& R, const emuMessageCheck& Check, std::string_view Project,
                            std::string& Outcome, emuTokenOrigin& Origin) {
  if (R.Method != "POST") {
    Outcome = "NOT_FOUND";
    return JsonReply(404, emuErrorBody(404, "NOT_FOUND", "Requested entity was not found.", ""));
  }
  if (std::optional<emuReply> r = CheckSender(R, Project, Outcome, Origin)) return std::move(*r);
  if (std::optional<emuReply> r = CheckDelivery(R, Check, Outcome)) return std::move(*r);
  return Delivered(R, Check, Project, Outcome);
}

std::optional<emuReply> FCMService::CheckSender(const emuRequest& R, std::string_view Project, std::string& Outcome,
                                                emuTokenOrigin& Origin) {
  const std::string authorization = HeaderValue(R.Headers, "authorization");
  const emuTokenOrigin* origin = nullptr;
  const emuBearer bearer = FOptions.AcceptAnyBearer && !authorization.empty()
                               ? emuBearer::Ok
                               : FAuth.CheckBearer(authorization, R.Received, Project, &origin);
  if (origin != nullptr && FRecords.Enabled()) Origin = *origin;
  if (bearer == emuBearer::Missing || bearer == emuBearer::Unknown || bearer == emuBearer::Expired) {
    emuReply r =
        JsonReply(401, emuErrorBody(401, "UNAUTHENTICATED",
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
  return std::nullopt;
}

std::optional<emuReply> FCMService::CheckDelivery(const emuRequest& R, const emuMessageCheck& Check,
                                                  std::string& Outcome) {
  long long retry = 0;
  if (const long long quota = FQuotaLimit.load(std::memory_order_relaxed);
      quota > 0 && !FQuota.Take(quota, R.Received, retry))
    return FcmError("QUOTA_EXCEEDED", Outcome, retry);
  if (!Check.Ok()) {
    Outcome = Check.ErrorCode;
    return JsonReply(Check.Status, Check.Body);
  }
  if (!Check.Token.empty()) {
    if (!FAcceptAny.load(std::memory_order_relaxed) && !KnownDevice(Check.Token))
      return FcmError("UNREGISTERED", Outcome);
    if (FDeviceLimit.load(std::memory_order_relaxed) > 0 && !DeviceRateOk(Check.Token, R.Received, retry))
      return FcmError("QUOTA_EXCEEDED", Outcome, retry);
  } else if (const long long topic = FTopicLimit.load(std::memory_order_relaxed);
             topic > 0 && !FTopicRate.Take(topic, R.Received, retry)) {
    return FcmError("QUOTA_EXCEEDED", Outcome, retry);
  }
  return std::nullopt;
}

emuReply FCMService::Delivered(const emuRequest& R, const emuMessageCheck& Check, std::string_view Project,
                               std::string& Outcome) {
  std::string body = "{\n  \"name\": \"projects/";
  body += Project;
  body += "/messages/";
  if (Check.ValidateOnly) {
    body += "fake_message_id";  // what FCM names a dry run's message
    Outcome = "validated";
  } else {
    body += NewMessageId(R.Received);
    Outcome = "delivered";
  }
  body += "\"\n}\n";
  return JsonReply(200, std::move(body));
}

void FCMService::Shape(emuReply& Reply, const emuFault& F, bool Covered, const emuRequest& R) {
  if (Covered) {
    const emuReply away = FaultReply(F, R, true);
    Reply.Action = away.Action;
    Reply.ErrorCode = away.ErrorCode;
    Reply.LastStreamId = away.LastStreamId;
  } else if (F.Kind == emuFaultKind::Trickle) {
    Reply.Action = emuAction::Trickle;
    Reply.TrickleBytes = static_cast<size_t>(F.Number);
    Reply.TrickleInterval = std::chrono::milliseconds(F.IntervalMs);
  } else if (F.Kind == emuFaultKind::DateOffset) {
    Reply.Headers.emplace_back("date", HttpDate(R.Received + std::chrono::seconds(F.Number)));
  } else {
    Reply.Hold = std::chrono::milliseconds(F.Number);
  }
}

emuReply FCMService::FcmError(std::string_view Code, std::string& Outcome, long long RetryAfter) {
  const emuFcmError e = emuFcmErrorFor(Code);
  emuReply r = JsonReply(e.Status, e.Body);
  if (RetryAfter >= 0) r.Headers.emplace_back("retry-after", std::to_string(RetryAfter));
  Outcome = Code;
  return r;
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

}  // namespace emu::svc
