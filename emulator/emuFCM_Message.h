// FCM HTTP v1's checks of a send request's body, and the error bodies FCM
// answers with. Pure functions of the body: the service adds authentication,
// rates, faults and the device lookup around them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emu {

// Google's text for a bearer it did not issue or that expired.
inline constexpr const char* kUnauthenticatedText =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
    "valid authentication credential. See https://developers.google.com/identity/sign-in/web/devconsole-project.";
// ... and for a request with no credentials at all.
inline constexpr const char* kMissingCredentialText =
    "Request is missing required authentication credential. Expected OAuth 2 access token, login cookie or other "
    "valid authentication credential. See https://developers.google.com/identity/sign-in/web/devconsole-project.";

inline constexpr size_t kMaxPayloadBytes = 4096;       // documented limit of a message's payload
inline constexpr size_t kMaxTopicPayloadBytes = 2048;  // the smaller one of topic messages
inline constexpr long long kMaxTTLSeconds = 2419200;   // 28 days, documented

// The outcome of the checks: Status 200 when the message may go on.
struct emuMessageCheck {
  int Status = 200;
  std::string ErrorCode;  // FcmError errorCode or the status name when the body fails
  std::string Body;       // the error reply when Status != 200
  // What the service goes on with.
  std::string Token, Topic, Condition;
  bool ValidateOnly = false;
  bool Ok() const { return Status == 200; }
};

emuMessageCheck emuCheckSendBody(std::string_view Body);

// {"error":{"code","message","status","details":[...]}}; DetailsJson is the
// text of the details array ("" for none).
std::string emuErrorBody(int Code, std::string_view Status, std::string_view Message, std::string_view DetailsJson);
// The same with FCM's FcmError detail naming ErrorCode.
std::string emuFcmErrorBody(int Code, std::string_view Status, std::string_view Message, std::string_view ErrorCode);
// FCM's reply for one of its error codes (UNREGISTERED, INVALID_ARGUMENT,
// QUOTA_EXCEEDED, UNAVAILABLE, INTERNAL, SENDER_ID_MISMATCH,
// THIRD_PARTY_AUTH_ERROR): its status, message and details. Status 0 for a
// code it does not know.
struct emuFcmError {
  int Status = 0;
  std::string Body;
};
emuFcmError emuFcmErrorFor(std::string_view ErrorCode);
// JSON string literal of Text (with quotes).
std::string emuJsonString(std::string_view Text);

}  // namespace emu
