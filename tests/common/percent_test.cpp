/*
 * Runs one table of texts through four percent-encoding rules side by side, then tries
 * qorPercentEncode alone on texts whose last escape may be cut short.
 */
#include <gtest/gtest.h>

#include "common/qorPercent.h"

namespace {

// The four rules on the same texts, so that a change to one that belongs to
// another shows here.
TEST(PercentEncoding, EachRuleEncodesWhatItsPlaceNeeds) {
  // A whole escape passes unchanged through Query and Scope (%41 stays), while FormValue and
  // PathSegment encode its percent sign as well (%2541).
  const struct {
    std::string Text, Query, Scope, FormValue, PathSegment;
  } cases[] = {
      {"a b", "a%20b", "a%20b", "a%20b", "a%20b"},
      {"x/y:z", "x/y:z", "x%2Fy%3Az", "x/y:z", "x%2Fy%3Az"},
      {"a+b", "a+b", "a%2Bb", "a%2Bb", "a%2Bb"},
      {"k=v&w", "k=v&w", "k=v&w", "k%3Dv%26w", "k%3Dv%26w"},
      {"%41%zz", "%41%25zz", "%41%25zz", "%2541%25zz", "%2541%25zz"},
      {"~-._*", "~-._%2A", "~-._%2A", "~-._*", "~-._%2A"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"#\"<>", "%23%22%3C%3E", "%23%22%3C%3E", "%23\"<>", "%23%22%3C%3E"},
      {"\x7F", "\x7F", "\x7F", "%7F", "%7F"},
      {"\t\r\n", "%09%0D%0A", "%09%0D%0A", "%09%0D%0A", "%09%0D%0A"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(qorPercentEncodeQuery(c.Text), c.Query);
    EXPECT_EQ(qorPercentEncodeScope(c.Text), c.Scope);
    EXPECT_EQ(qorPercentEncodeFormValue(c.Text), c.FormValue);
    EXPECT_EQ(qorPercentEncodePathSegment(c.Text), c.PathSegment);
  }
}

// In "%%41" the first percent sign is followed by "%4", which is no pair of hex digits, so it
// becomes %25; the second one starts a whole escape and stays.
TEST(PercentEncoding, AnEscapeAtTheVeryEndStaysOnlyWhenWhole) {
  const struct {
    std::string Text, Encoded;
  } cases[] = {
      {"a%2F", "a%2F"},
      {"a%2", "a%252"},
      {"a%", "a%25"},
      {"%%41", "%25%41"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorPercentEncode(c.Text, "%"), c.Encoded) << c.Text;
}

}  // namespace
