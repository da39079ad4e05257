/*
 * Pins down the text rules shared by callers that handle foreign bytes: decoding a named charset
 * to UTF-8, ASCII-only case folding, reading code points one by one and trimming. Malformed UTF-8
 * is met in two ways: qorDecodeCharset falls back to reading the bytes as 8-bit characters, while
 * qorNextCodePoint gives U+FFFD for each bad byte. The tables write non-ASCII text as byte
 * escapes, so the results do not hang on the source encoding.
 */
#include <gtest/gtest.h>

#include "common/qorCharset.h"

namespace {

// Plain "utf-16" is read low byte first, as E9 00 giving U+00E9 shows. The pair D83D DE00 joins to
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600. In UTF-7, "+Jjo-" is base64 for 263A and its closing
// "-" is swallowed, so only the second "-" stays.
TEST(Charset, DecodesByTheTable) {
  using namespace std::string_literals;
  struct Case {
    const char* charset;
    // A std::string with the s suffix keeps the zero bytes of the UTF-16 rows; a plain C string
    // would end at the first one.
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"utf-16le", "h\0i\0"s, "hi"},
      {"utf-16", "\xE9\0"s, "\xC3\xA9"},
      {"utf-16be", "\0h\0i"s, "hi"},
      {"utf-16be", "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"us-ascii", "abc", "abc"},
      {"utf-7", "Hi Mom -+Jjo--!", "Hi Mom -\xE2\x98\xBA-!"},
      {"utf-7", "1 +- 1", "1 + 1"},
      {"iso-8859-1", "\xE9", "\xC3\xA9"},
      {"windows-1252", "\x80", "\xE2\x82\xAC"},
      {"", "\xE9", "\xC3\xA9"},                                                       // no charset: 8-bit, not UTF-8
      {"no-such-charset", "\xC3\xA9", "\xC3\x83\xC2\xA9"},                            // unknown: 8-bit
      {"utf-8", "\xFF", "\xC3\xBF"},                                                  // malformed UTF-8: 8-bit
      {"utf-8", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},                                      // highest before a gap
      {"utf-8", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                              // highest before a gap
      {"utf-8", "\xED\x9F\xBF", "\xED\x9F\xBF"},                                      // highest before a gap
      {"utf-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},                                      // overlong: 8-bit
      {"utf-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},                          // surrogate: 8-bit
      {"utf-8", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},              // above U+10FFFF: 8-bit
      {"utf-8", "\xF8\x88\x80\x80\x80", "\xC3\xB8\xC2\x88\xC2\x80\xC2\x80\xC2\x80"},  // five-byte form: 8-bit
      {"utf-8", "\xE2\x82", "\xC3\xA2\xC2\x82"},                                      // cut short: 8-bit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qorDecodeCharset(c.bytes, c.charset), c.utf8) << c.charset;
  }
}

TEST(Charset, CodePagesOfKnownNames) {
  EXPECT_EQ(qorCharsetCodePage("utf-16le"), 1200);
  EXPECT_EQ(qorCharsetCodePage("UTF-16BE"), 1201);
  EXPECT_EQ(qorCharsetCodePage("us-ascii"), 20127);
  EXPECT_EQ(qorCharsetCodePage("utf-7"), 65000);
  EXPECT_EQ(qorCharsetCodePage("utf-8"), 65001);
  // An empty name yields 0 instead of an error.
  EXPECT_EQ(qorCharsetCodePage(""), 0);
}

// Protocol names compare in ASCII only: UTF-8 bytes never change, whatever
// the process locale says about them.
TEST(CaseRules, OnlyASCIILettersChangeCase) {
  const struct {
    std::string Text, Lower;
  } cases[] = {
      {"Content-Type", "content-type"},
      {"AZaz09-_:", "azaz09-_:"},
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "ÉTé": only the T
      {"I\xC4\xB0", "i\xC4\xB0"},                  // dotted capital I stays as it is
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qorLowerCase(c.Text), c.Lower) << c.Text;
    EXPECT_TRUE(qorEqualsNoCase(c.Text, c.Lower)) << c.Text;
  }
  // The two letters differ only in their last byte, 0x89 against 0xA9. That is the same 0x20 that
  // parts "A" from "a", so folding by that bit alone would wrongly match them.
  EXPECT_FALSE(qorEqualsNoCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(qorEqualsNoCase("abc", "abcd"));
  EXPECT_TRUE(qorStartsWithNoCase("AUTHORIZATION: Bearer x", "authorization"));
  EXPECT_TRUE(qorStartsWithNoCase("HtTpS://h", "https"));
  // A text shorter than the prefix is no match, even though all of it agrees.
  EXPECT_FALSE(qorStartsWithNoCase("http", "https"));
  EXPECT_FALSE(qorStartsWithNoCase("authorisation", "authorization"));
}

TEST(UTF8, CodePointsAreReadAndMalformedBytesGiveReplacementsOneByOne) {
  const struct {
    std::string Bytes;
    std::u32string CodePoints;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"\xC1\x81", U"\uFFFD\uFFFD"},                      // overlong "A"
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong "/"
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ab\xC3", U"ab\uFFFD"},                            // cut off
      {"\x80z", U"\uFFFDz"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    // The loop has no step of its own: qorNextCodePoint moves i past what it read, a whole
    // sequence or one malformed byte. If it ever left i in place, the loop would not end.
    for (size_t i = 0; i < c.Bytes.size();) got += qorNextCodePoint(c.Bytes, i);
    EXPECT_EQ(got, c.CodePoints) << c.Bytes;
  }
}

// One trimming helper; each caller names its blanks.
TEST(Charset, TrimBlanksTakesOnlyTheBlanksNamed) {
  // Trimming stops at the first character not named: with qorBlanks the outer CRs shield the
  // spaces inside them, but once "\r" is named too, "\r a \r" shrinks to "a". Blanks between other
  // characters stay.
  const struct {
    std::string_view Text, Blanks, Want;
  } cases[] = {
      {" \t a b \t", qorBlanks, "a b"},
      {"\r a \r", qorBlanks, "\r a \r"},
      {"\r a \r", " \t\r", "a"},
      {" \t ", qorBlanks, ""},
      {"", qorBlanks, ""},
      {"\n\v 5 \f", " \t\n\v\f\r", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorTrimBlanks(c.Text, c.Blanks), c.Want) << c.Text;
}

}  // namespace
