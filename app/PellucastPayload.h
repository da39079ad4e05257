#pragma once
// What the window does with a payload before it goes out: the JSON check
// with the place of the first error, pretty-printing, the dry-run flag, the
// target it names and the copy of it for one device token.

#include <optional>
#include <string>

// Where a payload stops being JSON; lines and columns count from 1, columns
// in characters (not bytes).
struct TqorJSONError {
  int Line = 0;
  int Column = 0;
  std::string Reason;
};

// No value when Text is one JSON value; the first error otherwise.
std::optional<TqorJSONError> qorCheckJSON(const std::string& Text);

// Text pretty-printed with two blanks per level, members in their order,
// lines ended by LF. Raises Exception when it is not JSON.
std::string qorFormatJSON(const std::string& Text);

// Payload (a JSON object) with "validate_only": true at its top level. The
// operator's layout stays when the member is new. Raises Exception when the
// payload is not a JSON object.
std::string qorWithValidateOnly(const std::string& Payload);

// Whom the payload's message goes to: token "...", topic "..." or
// condition "..."; "no target in the payload" when it names none.
std::string qorPayloadTarget(const std::string& Payload);

// The first words of the message's notification title and body ("title:
// body"), at most MaxChars characters and an ellipsis; empty when it has
// neither or the payload is not a message.
std::string qorPayloadHeadline(const std::string& Payload, size_t MaxChars);

// Payload with its message sent to Token alone: "message"."token" set, any
// topic or condition removed (a message has one target). Raises Exception
// when the payload has no "message" object.
std::string qorPayloadForToken(const std::string& Payload, const std::string& Token);
