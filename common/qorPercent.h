#pragma once
// The percent-encoding rules of the system, side by side: each says which
// bytes become "%XX" (upper-case hexadecimal) where the text goes.

#include <string>
#include <string_view>

// Every byte of code 32 or below or 128 or above and each character of
// Extra; a "%" followed by two hexadecimal digits stays as it is.
std::string qorPercentEncode(std::string_view Text, std::string_view Extra);

// The authorization request's query as the browser gets it: qorPercentEncode
// with * < > # % " { } | \ ^ [ ] ` (the query's own "&" and "=" stay).
std::string qorPercentEncodeQuery(std::string_view Text);

// The scope in a form body: the query rule plus "+", and "/" and ":" too.
std::string qorPercentEncodeScope(std::string_view Text);

// A value in a form body: only what would change the body's structure or
// meaning ("&", "=", "+", "%", "#", blanks, controls, DEL and non-ASCII
// bytes), so that no value can add or cut parameters and the body stays ASCII.
std::string qorPercentEncodeFormValue(std::string_view Text);

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~", so that the
// text stays one path segment (the unreserved set of URIs).
std::string qorPercentEncodePathSegment(std::string_view Text);
