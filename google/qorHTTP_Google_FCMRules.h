#pragma once
// FCM's rules, written once: the send URL, the limits on a message, reading
// a reply and its error, which tokens to remove, which replies to retry and
// when, and the plain-words explanation of each error. The window, the
// command line and the bulk sender ask here and never decide themselves.
//
// The payload is counted as FCM limits it: the content of the message's
// "notification" and "data" objects, that is the UTF-8 bytes of their keys
// and of their values (a value that is not a string counts as its compact
// JSON text). The target, the platform overrides ("android", "apns",
// "webpush") and the JSON punctuation do not count: FCM checks those itself,
// and counting them here could refuse a message FCM takes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- the send URL

// BaseURL + "/v1/projects/" + the project (percent-encoded) + "/messages:send".
std::string qorFCMSendURL(const std::string& BaseURL, const std::string& Project);

// ---------------------------------------------------------------- limits

// Payload bytes FCM takes in one message, and in one sent to a topic or a
// condition.
inline constexpr size_t qorFCMMaxPayloadBytes = 4096;
inline constexpr size_t qorFCMMaxTopicPayloadBytes = 2048;
// FCM's device tokens are a few hundred bytes; anything longer is no token.
inline constexpr size_t qorFCMMaxTokenBytes = 4096;
// Nesting of a message's JSON (objects and arrays, the outermost one counted)
// taken at most; deeper is refused while parsing, never built or written.
inline constexpr int qorFCMMaxJSONDepth = 256;

// True for the members of a message whose content is the payload.
bool qorFCMPayloadMember(std::string_view Name);
// The payload bytes of a message object (see above).
size_t qorFCMPayloadBytes(const nlohmann::json& Message);
// True when the message goes to a topic or a condition.
bool qorFCMToTopic(const nlohmann::json& Message);

// Empty when Bytes of payload are within the limit, else why not, with both sizes.
std::string qorFCMPayloadProblem(size_t Bytes, bool ToTopic);
// The same for a message object.
std::string qorFCMCheckPayload(const nlohmann::json& Message);
// Empty when Token can be a device token: printable ASCII without blanks,
// quotes or backslashes, at most qorFCMMaxTokenBytes. Else why not, without
// repeating the token.
std::string qorFCMCheckToken(std::string_view Token);
// "nested deeper than 256 levels"
std::string qorFCMDepthProblem();

// ---------------------------------------------------------------- replies

// One entry of FCM's BadRequest details ("message.token", and why).
struct TqorFCMFieldViolation {
  std::string Field;
  std::string Description;
  bool operator==(const TqorFCMFieldViolation&) const = default;
};

// FCM's error reply: {"error": {"code", "message", "status", "details": [...]}}.
struct TqorFCMError {
  int Code = 0;                                        // error.code; 0 when it has none
  std::string Status;                                  // error.status ("NOT_FOUND", "INVALID_ARGUMENT", ...)
  std::string Message;                                 // error.message
  std::vector<std::string> Codes;                      // every details[].errorCode ("UNREGISTERED", ...), in order
  std::vector<TqorFCMFieldViolation> FieldViolations;  // every details[].fieldViolations[]
  std::string RetryDelay;                              // details[].retryDelay of a retry hint ("30s")

  // The first errorCode, the more precise; else the status.
  const std::string& Precise() const { return Codes.empty() ? Status : Codes.front(); }
};

// Reads Body as FCM's error reply into Error; false, with Error empty, when
// Body is no such reply.
bool qorReadFCMError(std::string_view Body, TqorFCMError& Error);

// A reply of the send endpoint, read for its outcome.
struct TqorFCMReply {
  // error.code of an error reply; 200 when the reply names a message;
  // otherwise the HTTP status of an error reply, or 0.
  int Status = 0;
  std::string Name;  // the message's name
  TqorFCMError Error;

  bool Failed() const { return Status != 200; }
  // The device token will never work again: qorFCMTokenToRemove.
  bool TokenToRemove() const;
};

// HTTPStatus, when the caller has it, is the status of a reply whose body
// names neither a message nor an error code (a bare 404 page).
TqorFCMReply qorReadFCMReply(const std::string& Reply, int HTTPStatus = 0);

// ---------------------------------------------------------------- tokens to remove

// The one rule for "remove this token": the device token will never work
// again when an errorCode is UNREGISTERED, or when the status is
// INVALID_ARGUMENT and a field violation names message.token itself (another
// field wrong leaves the token alone).
bool qorFCMTokenToRemove(const std::string& Status, const std::vector<std::string>& Codes,
                         const std::vector<TqorFCMFieldViolation>& FieldViolations);
inline bool qorFCMTokenToRemove(const TqorFCMError& Error) {
  return qorFCMTokenToRemove(Error.Status, Error.Codes, Error.FieldViolations);
}

// ---------------------------------------------------------------- retries

// The replies worth another try: 429, 500 and 503 (a refused stream too,
// which has no status).
bool qorFCMRetryable(int Status);

// What a Retry-After value asks, in milliseconds from Now: delay-seconds or an
// HTTP date (IMF-fixdate, RFC 850 or asctime form); a date in the past is 0.
// -1 when the value is neither.
int64_t qorRetryAfterMs(std::string_view Value, std::chrono::system_clock::time_point Now);

// The wait before retry number Retries + 1 of a message that got Status (429,
// 500, 503; 0 for a refused stream): exponential backoff with full jitter
// (Random01 in [0, 1) picks the point), never less than RetryAfterMs when
// that is 0 or more, and, for 429 without Retry-After, 60 s doubled per retry.
int64_t qorBulkBackoffMs(int Status, int Retries, int64_t RetryAfterMs, double Random01);

// ---------------------------------------------------------------- plain words

// One line on what a failed reply means and what to do; empty when its error
// is not one FCM documents (the reply's own message then says it all).
// HTTPStatus is the reply's status when the body gives none. RetryAfter is
// the Retry-After header's value when the caller has it (it wins over the
// reply's own retry hint).
std::string qorExplainFCMError(const TqorFCMError& Error, int HTTPStatus, const std::string& RetryAfter = {});
// The same for a reply read by qorReadFCMReply; empty for a success.
std::string qorExplainFCMReply(const TqorFCMReply& Reply, const std::string& RetryAfter = {});

// The text of a send that got no reply within LimitMs from Host:Port: the
// message may have gone out, so the user checks before sending it again.
std::string qorFCMNoReplyExplanation(const std::string& Host, int Port, int64_t LimitMs);
// The same for a request to URL.
std::string qorFCMNoReplyExplanation(const std::string& URL, int64_t LimitMs);
// The limit, in ms, when a request client's NoReplyReason says no reply came
// within it (the request went out and was not answered); nothing for every
// other reason (not sent, reset, connection closed, refused).
std::optional<int64_t> qorNoReplyWithinLimitMs(const std::string& NoReplyReason);
