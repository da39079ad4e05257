#pragma once
// FCM's own limits on a message, checked before it goes out: the window, the
// command line and the bulk sender refuse the same messages, with the sizes.
//
// The payload is counted as FCM limits it: the content of the message's
// "notification" and "data" objects, that is the UTF-8 bytes of their keys
// and of their values (a value that is not a string counts as its compact
// JSON text). The target, the platform overrides ("android", "apns",
// "webpush") and the JSON punctuation do not count: FCM checks those itself,
// and counting them here could refuse a message FCM takes.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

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
