/*
 * Turns the body of an FCM reply into a TqorFCMReply, then turns that into one sentence of advice.
 * qorReadFCMReply does all the JSON work and does not throw on malformed text; TokenToRemove and
 * qorExplainFCMReply look only at the fields it filled. The advice is chosen mainly by the error
 * code or status name, with the numeric status used for a 404 that carries neither.
 */
#include "app/PellucastExplain.h"

#include <nlohmann/json.hpp>

namespace {

using TJSON = nlohmann::json;

// A missing member and one of another type both read as empty text, so callers need only one test.
std::string Text(const TJSON& Object, const char* Member) {
  const auto it = Object.find(Member);
  return it != Object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result starts with a space and has no full stop, so it fits between a sentence and its ".".
// A header of "120" gives " (the server asks to wait 120 s)"; an HTTP date contains other
// characters and is shown without the unit.
std::string RetryHint(const TqorFCMReply& Reply, const std::string& RetryAfter) {
  if (!RetryAfter.empty())
    return " (the server asks to wait " + RetryAfter +
           (RetryAfter.find_first_not_of("0123456789") == std::string::npos ? " s)" : ")");
  if (!Reply.RetryDelay.empty()) return " (the server asks to wait " + Reply.RetryDelay + ")";
  return {};
}

}  // namespace

bool TqorFCMReply::TokenToRemove() const {
  if (ErrorCode == "UNREGISTERED") return true;
  // An invalid argument may equally lie in the payload, so the token is blamed only when a
  // violation names exactly "message.token". Without that test, a mistake in the message would
  // cost the caller a good token.
  if (ErrorCode != "INVALID_ARGUMENT" && ErrorStatus != "INVALID_ARGUMENT") return false;
  for (const auto& [field, why] : FieldViolations) {
    if (field == "message.token") return true;
  }
  return false;
}

TqorFCMReply qorReadFCMReply(const std::string& Reply, int HTTPStatus) {
  TqorFCMReply r;
  // A status the body does not give: an error status counts, 200 does not.
  const int fallback = HTTPStatus >= 300 ? HTTPStatus : 0;
  const TJSON j = TJSON::parse(Reply, nullptr, false);
  // An HTML error page or an empty body fails to parse and lands here, leaving only the HTTP
  // status to report.
  if (!j.is_object()) {
    r.Status = fallback;
    return r;
  }
  if (const auto error = j.find("error"); error != j.end() && error->is_object()) {
    const auto code = error->find("code");
    // A code given as a string counts as absent and becomes 0, which the fallback below may fill.
    r.Status = code != error->end() && code->is_number_integer() ? code->get<int>() : 0;
    r.ErrorStatus = Text(*error, "status");
    r.ErrorMessage = Text(*error, "message");
    if (const auto details = error->find("details"); details != error->end() && details->is_array()) {
      for (const TJSON& d : *details) {
        if (!d.is_object()) continue;
        // The details are separate objects that each carry different members, so every one is
        // searched and the first non-empty value is kept. Violations are gathered from all of
        // them.
        if (r.ErrorCode.empty()) r.ErrorCode = Text(d, "errorCode");
        if (r.RetryDelay.empty()) r.RetryDelay = Text(d, "retryDelay");
        if (const auto fv = d.find("fieldViolations"); fv != d.end() && fv->is_array()) {
          for (const TJSON& v : *fv) {
            if (v.is_object()) r.FieldViolations.emplace_back(Text(v, "field"), Text(v, "description"));
          }
        }
      }
    }
    // An error reply without a code is still no success.
    if (r.Status == 200 || r.Status == 0) r.Status = fallback;
    return r;
  }
  r.Name = Text(j, "name");
  // A name alone decides success, whatever HTTPStatus says. The body {} with HTTP 200 gives 0 and
  // so counts as failed.
  r.Status = !r.Name.empty() ? 200 : fallback;
  return r;
}

std::string qorExplainFCMReply(const TqorFCMReply& Reply, const std::string& RetryAfter) {
  if (!Reply.Failed()) return {};
  // The detail's code is the more precise; the status covers the rest.
  const std::string& code = Reply.ErrorCode.empty() ? Reply.ErrorStatus : Reply.ErrorCode;
  // A reply with status NOT_FOUND and error code UNREGISTERED is about the token and stops here;
  // by its status alone it would get the project advice further down.
  if (code == "UNREGISTERED")
    return "The device token is no longer valid (the app was removed or its token changed): remove the token from "
           "your list.";
  if (code == "SENDER_ID_MISMATCH")
    return "The device token belongs to another Firebase project: send with that project's id and account.";
  if (code == "INVALID_ARGUMENT") {
    if (Reply.FieldViolations.empty())
      return "FCM refused the payload as it stands: correct what the reply names and send again.";
    std::string line = "FCM refused the payload:";
    bool first = true;
    // Violations are joined with "; " and one without a description shows just its field, as in:
    // field "a": too long; field "b".
    for (const auto& [field, why] : Reply.FieldViolations) {
      line += first ? " " : "; ";
      line += "field \"" + field + "\"" + (why.empty() ? std::string() : ": " + why);
      first = false;
    }
    return line + ". Correct it and send again.";
  }
  if (code == "QUOTA_EXCEEDED")
    return "Too many messages: a sending quota of the project or of this device was exceeded; send fewer and retry "
           "later" +
           RetryHint(Reply, RetryAfter) + ".";
  if (code == "UNAVAILABLE" || code == "INTERNAL")
    return "FCM could not take the message just now: retry later" + RetryHint(Reply, RetryAfter) + ".";
  if (code == "THIRD_PARTY_AUTH_ERROR")
    return "Apple's push service or the web-push service refused the credentials: check the APNs certificate or "
           "auth key, or the web-push keys, in the project's Cloud Messaging settings.";
  if (code == "UNAUTHENTICATED")
    return "FCM did not accept the sign-in: sign in again, and check that the account has the Firebase messaging role "
           "(Firebase Cloud Messaging API Admin) in the Cloud console.";
  // Only the send URL is asked: without an error code of a token, what is
  // not found is the project.
  if (code == "NOT_FOUND" || (code.empty() && Reply.Status == 404))
    return "The project id is not a Firebase project this account can reach: check \"Project-id\" against the "
           "project's settings in the Firebase console, and that the account belongs to that project.";
  if (code == "PERMISSION_DENIED")
    return "The account may not send messages for this project: give it the Firebase messaging role (Firebase Cloud "
           "Messaging API Admin) in the Cloud console, or use an account of this project.";
  // Any other code gets no advice, so an empty result does not mean that the send succeeded.
  return {};
}
