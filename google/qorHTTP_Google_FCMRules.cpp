#include "google/qorHTTP_Google_FCMRules.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/qorCharset.h"
#include "common/qorPercent.h"
#include "http/qorHTTP2_Client.h"

using nlohmann::json;

namespace {

constexpr int64_t kBackoffBaseMs = 1000;
constexpr int64_t kBackoffCapMs = 64000;
constexpr int64_t kQuotaBackoffMs = 60000;  // 429 without Retry-After
constexpr int64_t kRetryAfterCapMs = 3600 * 1000;

std::string Text(const json& Object, const char* Member) {
  if (!Object.is_object()) return {};
  const auto it = Object.find(Member);
  return it != Object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string RetryHint(const TqorFCMError& Error, const std::string& RetryAfter) {
  if (!RetryAfter.empty())
    return " (the server asks to wait " + RetryAfter +
           (RetryAfter.find_first_not_of("0123456789") == std::string::npos ? " s)" : ")");
  if (!Error.RetryDelay.empty()) return " (the server asks to wait " + Error.RetryDelay + ")";
  return {};
}

}  // namespace

std::string qorFCMSendURL(const std::string& BaseURL, const std::string& Project) {
  return BaseURL + "/v1/projects/" + qorPercentEncodePathSegment(Project) + "/messages:send";
}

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

// ---------------------------------------------------------------- replies

bool qorReadFCMError(std::string_view Body, TqorFCMError& Error) {
  Error = {};
  const json j = json::parse(Body, nullptr, false);
  if (!j.is_object()) return false;
  const auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return false;
  const auto code = e->find("code");
  Error.Code = code != e->end() && code->is_number_integer() ? code->get<int>() : 0;
  Error.Status = Text(*e, "status");
  Error.Message = Text(*e, "message");
  const auto details = e->find("details");
  if (details == e->end() || !details->is_array()) return true;
  for (const json& d : *details) {
    if (!d.is_object()) continue;
    if (std::string c = Text(d, "errorCode"); !c.empty()) Error.Codes.push_back(std::move(c));
    if (Error.RetryDelay.empty()) Error.RetryDelay = Text(d, "retryDelay");
    if (const auto fv = d.find("fieldViolations"); fv != d.end() && fv->is_array())
      for (const json& v : *fv) Error.FieldViolations.push_back({Text(v, "field"), Text(v, "description")});
  }
  return true;
}

TqorFCMReply qorReadFCMReply(const std::string& Reply, int HTTPStatus) {
  TqorFCMReply r;
  // A status the body does not give: an error status counts, 200 does not.
  const int fallback = HTTPStatus >= 300 ? HTTPStatus : 0;
  if (qorReadFCMError(Reply, r.Error)) {
    r.Status = r.Error.Code;
    // An error reply without a code is still no success.
    if (r.Status == 200 || r.Status == 0) r.Status = fallback;
    return r;
  }
  const json j = json::parse(Reply, nullptr, false);
  r.Name = Text(j, "name");
  r.Status = !r.Name.empty() ? 200 : fallback;
  return r;
}

// ---------------------------------------------------------------- tokens to remove

bool qorFCMTokenToRemove(const std::string& Status, const std::vector<std::string>& Codes,
                         const std::vector<TqorFCMFieldViolation>& FieldViolations) {
  if (std::find(Codes.begin(), Codes.end(), "UNREGISTERED") != Codes.end()) return true;
  if (Status != "INVALID_ARGUMENT") return false;
  return std::any_of(FieldViolations.begin(), FieldViolations.end(),
                     [](const TqorFCMFieldViolation& V) { return V.Field == "message.token"; });
}

bool TqorFCMReply::TokenToRemove() const { return qorFCMTokenToRemove(Error); }

// ---------------------------------------------------------------- retries

bool qorFCMRetryable(int Status) { return Status == 429 || Status == 500 || Status == 503; }

int64_t qorRetryAfterMs(std::string_view Value, std::chrono::system_clock::time_point Now) {
  const std::string v(qorTrimBlanks(Value, " \t\n\v\f\r"));
  if (v.empty()) return -1;
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (v.size() > 7) return kRetryAfterCapMs;
    return std::min<int64_t>(std::stoll(v) * 1000, kRetryAfterCapMs);
  }
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(v.c_str(), format, &tm);
    if (!end || *end != '\0') continue;
    const time_t at = timegm(&tm);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count();
    return std::clamp<int64_t>(static_cast<int64_t>(at) * 1000 - now, 0, kRetryAfterCapMs);
  }
  return -1;
}

int64_t qorBulkBackoffMs(int Status, int Retries, int64_t RetryAfterMs, double Random01) {
  const int shift = std::clamp(Retries, 0, 20);
  if (Status == 429 && RetryAfterMs < 0) {
    // FCM's guidance: at least a minute, doubling; jitter on top.
    const int64_t floor = std::min<int64_t>(kQuotaBackoffMs << std::min(shift, 6), kRetryAfterCapMs);
    return floor + static_cast<int64_t>(Random01 * static_cast<double>(floor) / 2);
  }
  const int64_t ceiling = std::min<int64_t>(kBackoffBaseMs << std::min(shift, 6), kBackoffCapMs);
  const int64_t jittered = static_cast<int64_t>(Random01 * static_cast<double>(ceiling));
  return std::max<int64_t>(jittered, RetryAfterMs);
}

// ---------------------------------------------------------------- plain words

namespace {

// The words for one errorCode or status; empty for one not known.
std::string ExplainCode(const std::string& code, const TqorFCMError& Error, int Status, const std::string& RetryAfter) {
  if (code == "UNREGISTERED")
    return "The device token is no longer valid (the app was removed or its token changed): remove the token from "
           "your list.";
  if (code == "SENDER_ID_MISMATCH")
    return "The device token belongs to another Firebase project: send with that project's id and account.";
  if (code == "INVALID_ARGUMENT") {
    if (Error.FieldViolations.empty())
      return "FCM refused the payload as it stands: correct what the reply names and send again.";
    std::string line = "FCM refused the payload:";
    bool first = true;
    for (const auto& v : Error.FieldViolations) {
      line += first ? " " : "; ";
      line += "field \"" + v.Field + "\"" + (v.Description.empty() ? std::string() : ": " + v.Description);
      first = false;
    }
    return line + ". Correct it and send again.";
  }
  if (code == "QUOTA_EXCEEDED" || code == "RESOURCE_EXHAUSTED")
    return "Too many messages: a sending quota of the project or of this device was exceeded; send fewer and retry "
           "later" +
           RetryHint(Error, RetryAfter) + ".";
  if (code == "UNAVAILABLE" || code == "INTERNAL")
    return "FCM could not take the message just now: retry later" + RetryHint(Error, RetryAfter) + ".";
  if (code == "THIRD_PARTY_AUTH_ERROR")
    return "Apple's push service or the web-push service refused the credentials: check the APNs certificate or "
           "auth key, or the web-push keys, in the project's Cloud Messaging settings.";
  if (code == "UNAUTHENTICATED")
    return "FCM did not accept the sign-in: sign in again, and check that the account has the Firebase messaging role "
           "(Firebase Cloud Messaging API Admin) in the Cloud console.";
  // Only the send URL is asked: without an error code of a token, what is
  // not found is the project.
  if (code == "NOT_FOUND" || (code.empty() && Status == 404))
    return "The project id is not a Firebase project this account can reach: check the project id (or the key "
           "file's project_id) against the project's settings in the Firebase console, that the account belongs to "
           "that project, and that the FCM API is enabled for it.";
  if (code == "PERMISSION_DENIED")
    return "The account may not send messages for this project: give it the Firebase messaging role (Firebase Cloud "
           "Messaging API Admin) in the Cloud console, or use an account of this project.";
  return {};
}

}  // namespace

std::string qorExplainFCMError(const TqorFCMError& Error, int HTTPStatus, const std::string& RetryAfter) {
  const int status = Error.Code ? Error.Code : HTTPStatus;
  // Each errorCode in turn (a new one FCM adds first may hide a known one),
  // then the status.
  for (const std::string& code : Error.Codes)
    if (std::string line = ExplainCode(code, Error, status, RetryAfter); !line.empty()) return line;
  return ExplainCode(Error.Status, Error, status, RetryAfter);
}

std::string qorExplainFCMReply(const TqorFCMReply& Reply, const std::string& RetryAfter) {
  if (!Reply.Failed()) return {};
  return qorExplainFCMError(Reply.Error, Reply.Status, RetryAfter);
}

std::string qorFCMNoReplyExplanation(const std::string& Host, int Port, int64_t LimitMs) {
  std::string limit = std::to_string(LimitMs / 1000);
  if (LimitMs % 1000) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(LimitMs % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    limit += f;
  }
  const std::string host = Host.find(':') != std::string::npos && Host[0] != '[' ? "[" + Host + "]" : Host;
  return "No reply from " + host + ":" + std::to_string(Port) + " within " + limit +
         " s. The message may have been delivered: check before sending it again.";
}

std::string qorFCMNoReplyExplanation(const std::string& URL, int64_t LimitMs) {
  std::string protocol, host, path;
  int port = 443;
  if (!TqorHTTP2CLient_Base::ParseURL(URL, protocol, host, port, path)) host = URL;
  return qorFCMNoReplyExplanation(host, port, LimitMs);
}

std::optional<int64_t> qorNoReplyWithinLimitMs(const std::string& NoReplyReason) {
  // "No reply within 10000 ms", or with the server named, "No reply from
  // HOST:PORT within 10 s.": the limit ran out while the request was out.
  static const std::regex limit(R"(^No reply (?:from \S+ )?within ([0-9]+(?:\.[0-9]+)?) (ms|s)\b)");
  std::smatch m;
  if (!std::regex_search(NoReplyReason, m, limit)) return std::nullopt;
  const double n = std::stod(m[1].str());
  return static_cast<int64_t>(m[2] == "ms" ? n : n * 1000);
}
