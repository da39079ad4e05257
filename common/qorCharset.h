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

// Each byte becomes the code point of the same value, as UTF-8.
std::string qorDecode8Bit(std::string_view Bytes);
// Appends the UTF-8 form of a code point (invalid ones become U+FFFD).
void qorAppendUTF8(std::string& Out, char32_t CodePoint);
