// The credential endpoints as the service routes and faults them (IAM
// Credentials, STS, the metadata port; their answers are emuAuth's), and the
// control API's credential requests.
#include "emulator/emuFCM_ServiceParts.h"

namespace emu::svc {

namespace {

constexpr std::string_view kImpersonatePrefix = "/v1/projects/-/serviceAccounts/";
constexpr std::string_view kImpersonateSuffix = ":generateAccessToken";

// Why a POST /credentials body cannot be taken, empty when it can.
std::string CredentialsBodyError(const Json& Body) {
  if (!Body.is_object()) return "want {\"require_quota_project\":bool, \"impersonation\":[...]}";
  for (const auto& [k, v] : Body.items()) {
    const bool ok = (k == "require_quota_project" && v.is_boolean()) || (k == "impersonation" && v.is_array()) ||
                    (k == "sts_subject_token" && v.is_string());
    if (!ok)
      return "credentials take require_quota_project (bool), impersonation "
             "([{\"principal\",\"service_account\"}]) and sts_subject_token (text); got " +
             k;
  }
  if (Body.contains("impersonation"))
    for (const auto& r : Body["impersonation"])
      if (!r.is_object() || !r.contains("principal") || !r["principal"].is_string() || !r.contains("service_account") ||
          !r["service_account"].is_string())
        return "an impersonation rule is {\"principal\":\"user:...\",\"service_account\":\"...\"}";
  return {};
}

}  // namespace

std::optional<emuReply> FCMService::RouteCredentials(const emuRequest& R, std::string_view Path, RouteOut Out) {
  if (Path.starts_with(kImpersonatePrefix) && Path.ends_with(kImpersonateSuffix) &&
      Path.size() > kImpersonatePrefix.size() + kImpersonateSuffix.size()) {
    Out.Kind = "iam";
    if (auto f = TakeFault(emuFaultOn::Credentials, R, false, Out.Outcome)) return f;
    const std::string email = PercentDecode(
        Path.substr(kImpersonatePrefix.size(), Path.size() - kImpersonatePrefix.size() - kImpersonateSuffix.size()));
    return FAuth.GenerateAccessToken(R, email, Out.Outcome, Out.Origin);
  }
  if (Path == "/v1/token") {
    Out.Kind = "sts";
    if (auto f = TakeFault(emuFaultOn::Credentials, R, false, Out.Outcome)) return f;
    return FAuth.StsToken(R, Out.Outcome);
  }
  return std::nullopt;
}

emuReply FCMService::Metadata(const emuRequest& R) {
  std::string outcome;
  emuReply reply;
  if (std::optional<emuReply> f = TakeFault(emuFaultOn::Credentials, R, false, outcome)) {
    reply = std::move(*f);
    reply.Headers.emplace_back("metadata-flavor", "Google");
  } else {
    reply = FAuth.Metadata(R, outcome);
  }
  return Finish(R, std::move(reply), "metadata", outcome, {});
}

emuReply FCMService::CtlSignIn(const ControlCall& C) {
  const Json& body = C.Body;
  if (!body.is_object() || !body.contains("auto_approve") || !body["auto_approve"].is_boolean())
    return ControlError(400, "want {\"auto_approve\":true|false}");
  FAuth.SetAutoApprove(body["auto_approve"].get<bool>());
  return ControlReply(200, Json{{"auto_approve", FAuth.AutoApprove()}});
}

emuReply FCMService::CtlAccessToken(const ControlCall& C) {
  const Json& body = C.Body;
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
  const std::string token = FAuth.Issue(project, C.R.Received, std::chrono::seconds(lifetime),
                                        emuTokenOrigin{"control", principal, false, true});
  return ControlReply(200, Json{{"access_token", token}, {"expires_in", lifetime}, {"token_type", "Bearer"}});
}

emuReply FCMService::CtlExpireTokens(const ControlCall&) {
  return ControlReply(200, Json{{"expired", FAuth.ExpireAll()}});
}

emuReply FCMService::CtlCredentials(const ControlCall&) {
  Json j = Json::parse(FAuth.CredentialsJson());
  j["require_quota_project"] = FRequireQuotaProject.load();
  return ControlReply(200, j);
}

emuReply FCMService::CtlSetCredentials(const ControlCall& C) {
  const Json& body = C.Body;
  if (const std::string error = CredentialsBodyError(body); !error.empty()) return ControlError(400, error);
  if (body.contains("impersonation"))
    for (const auto& r : body["impersonation"])
      FAuth.AddImpersonation(emuImpersonation{r["principal"], r["service_account"]});
  if (body.contains("sts_subject_token")) FAuth.AddStsSubjectToken(body["sts_subject_token"]);
  if (body.contains("require_quota_project")) FRequireQuotaProject = body["require_quota_project"].get<bool>();
  return CtlCredentials(C);
}

}  // namespace emu::svc
