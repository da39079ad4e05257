#pragma once
// The charset table: decodes bytes named by a charset into UTF-8 text.

#include <string>
#include <string_view>

// Code pages the table knows by name: 1200 UTF-16LE, 1201 UTF-16BE, 20127
// US-ASCII, 65000 UTF-7, 65001 UTF-8; other names go to iconv. Returns 0 for
// an empty or unknown name.
int qorCharsetCodePage(std::string_view Charset);

// Decodes Bytes by Charset into UTF-8. An empty charset, a name the table does
// not know or a failed conversion selects the 8-bit encoding in which each
// byte becomes the character with the same code (0 to 255).
std::string qorDecodeCharset(std::string_view Bytes, std::string_view Charset);

// The "charset" parameter of a content-type value, unquoted; empty when absent.
std::string qorContentTypeCharset(const std::string& ContentType);

// Each byte becomes the code point of the same value, as UTF-8.
std::string qorDecode8Bit(std::string_view Bytes);
// Appends the UTF-8 form of a code point (invalid ones become U+FFFD).
void qorAppendUTF8(std::string& Out, char32_t CodePoint);

// Decodes the code point of UTF-8 at Text[Pos] and moves Pos past it. An
// invalid, overlong, truncated or surrogate sequence yields U+FFFD and
// consumes one byte. Pos must lie inside Text.
char32_t qorNextCodePoint(std::string_view Text, size_t& Pos);

// ASCII case rules for protocol names (header fields, charsets, schemes):
// only A-Z change, whatever the process locale; other bytes stay.
char qorLowerChar(char C);
std::string qorLowerCase(std::string_view Text);
bool qorEqualsNoCase(std::string_view A, std::string_view B);
bool qorStartsWithNoCase(std::string_view Text, std::string_view Prefix);

// Blanks as protocol text (header values, INI lines) has them.
inline constexpr std::string_view qorBlanks = " \t";
// Text without the bytes of Blanks at either end.
std::string_view qorTrimBlanks(std::string_view Text, std::string_view Blanks = qorBlanks);
// 0-9, a-f, A-F.
inline bool qorIsHex(char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }
