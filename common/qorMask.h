#pragma once
// Masking of secrets for every traffic log: one list of secret names, and the
// masking of query and form text, JSON members, header lines and credentials
// inside text. Names are compared after decoding, the way a reader of the
// text sees them, so an encoded name cannot slip its value past the mask.

#include <string>
#include <string_view>
#include <vector>

// The mask that stands for a value.
inline constexpr const char* qorSecretMask = "***";

// True for a name whose value never reaches a log (ASCII case ignored):
// client_secret, client_assertion, assertion, password, code, code_verifier,
// access_token, refresh_token, id_token, subject_token, accessToken,
// private_key.
bool qorIsSecretName(std::string_view Name);
// True for a header whose value is a credential (Authorization, Cookie, ...).
bool qorIsSecretHeader(std::string_view Name);

// Query or form text decoded: "+" as a space, percent escapes as bytes.
std::string qorDecodeFormText(std::string_view Text);
// The query split at "&" and each part decoded, in order; empty parts are
// dropped and a part without "=" gets one (a name with an empty value).
std::vector<std::string> qorDecodeQuery(std::string_view Query);

// Query or form text with each part whose decoded name is secret written as
// that name, "=" and the mask; every other part is kept as it came.
std::string qorMaskQuery(std::string_view Query);
// A request target: the path kept, the query after the first "?" masked.
std::string qorMaskTarget(std::string_view Target);
// JSON text with the string value of every member whose (unescaped) name is
// secret replaced by "***"; other values and non-JSON text are kept.
std::string qorMaskJSON(std::string_view Text);
// "Bearer x" and "Basic x" inside text become "Bearer ***", "Basic ***".
std::string qorMaskCredentials(std::string_view Text);
// Any text: JSON members, credentials, and name=value pairs that start the
// text or follow "&", "?" or white space.
std::string qorMaskText(std::string_view Text);

// A header value for a log. A credential header gives the mask (with
// KeepScheme, "Bearer ***" for an Authorization value with a scheme); any
// other value is masked as text.
std::string qorMaskHeaderValue(std::string_view Name, std::string_view Value, bool KeepScheme);
// A block of header lines as they went over the wire, line ends kept: a
// credential header becomes "Name: ***" plus CR LF, every other line is
// masked as text (a request line's query, a Location's query).
std::string qorMaskHeaderLines(std::string_view Lines);

// Control characters other than tab as "\xNN", so that a log line stays one line.
std::string qorEscapeControls(std::string_view Text);

// A request target as the sign-in listener reads it: the path, the decoded
// parameters its handler reads, and the text that goes to its log. Both come
// from here so that they cannot drift apart.
struct TqorRequestTarget {
  std::string Document;             // the path, without the query
  std::vector<std::string> Params;  // "name=value", decoded, in order
  std::string LogText;              // the target with secrets masked and controls escaped
};
TqorRequestTarget qorReadRequestTarget(std::string_view Target);
