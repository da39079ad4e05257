// The send path's JSON reader against nlohmann's, which the rest of the
// emulator reads with: the same texts accepted, the same strings read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulator/emuFCM_Json.h"
#include "emulator/emuFCM_Message.h"

namespace {

// No verdict is stored beside a text: nlohmann is asked at run time, so a new text needs no
// expected result. Plain literals are used where the text needs real bytes, such as a control
// character or broken UTF-8, since a raw literal would keep the escape as characters.
const char* const kTexts[] = {
    R"({})", R"([])", R"({"a":1})", R"( {"a" : [1, 2.5, -0, 1e3, -1.5E-2, true, false, null]} )",
    R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", "{\"u\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", R"("just a string")",
    R"(12)", R"({"a":{"b":{"c":[{}]}}})",
    // refused
    "", " ", R"({)", R"({"a":1,})", R"([1,])", R"({"a" 1})", R"({'a':1})", R"({"a":01})", R"({"a":+1})", R"({"a":1.})",
    R"({"a":.5})", R"({"a":1e})", R"({"a":tru})", R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\udc00"})",
    R"({"a":"\ud800"})", R"({"a":"\ud800\u0041"})", "{\"a\":\"\x01\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xed\xa0\x80\"}",
    "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", R"({"a":1} x)", R"({}{})", R"({"a":NaN})", R"([1 2])",
    R"({"a":"b")", "{\"a\":1}\n"};

TEST(SendJsonReader, AcceptsWhatNlohmannAccepts) {
  for (const char* t : kTexts) {
    emu::emuJsonDoc doc;
    const bool ours = doc.Parse(t);
    // The false argument turns exceptions off, so a text nlohmann refuses comes back as a
    // discarded value.
    const bool theirs = !nlohmann::json::parse(t, nullptr, false).is_discarded();
    EXPECT_EQ(ours, theirs) << "[" << t << "]";
  }
}

TEST(SendJsonReader, ReadsKeysAndStringsAsNlohmannDoes) {
  const std::string text = R"({"k\u0065y":"v\u00e9\ud83d\ude00\n","plain":"x","n":[1,{"d":"e"}]})";
  emu::emuJsonDoc doc;
  ASSERT_TRUE(doc.Parse(text));
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  // Members are linked by index, and index 0 ends the chain, so the walk yields the keys in the
  // order of the text.
  for (uint32_t i = doc.Root().Child; i != 0; i = doc.At(i).Next) keys.push_back(doc.Key(doc.At(i)));
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "plain", "n"}));
  ASSERT_NE(doc.Find(doc.Root(), "key"), nullptr);
  EXPECT_EQ(doc.Str(*doc.Find(doc.Root(), "key")), j["key"].get<std::string>());
  const emu::emuJsonNode* n = doc.Find(doc.Root(), "n");
  ASSERT_NE(n, nullptr);
  // A container's Text is its slice of the source, brackets included and escapes undecoded.
  EXPECT_EQ(n->Text, R"([1,{"d":"e"}])");
  EXPECT_EQ(doc.Str(*doc.Find(doc.At(doc.At(n->Child).Next), "d")), "e");
}

// A reserved key hidden behind an escape is still reserved.
TEST(SendJsonReader, EscapedReservedKeyIsRefused) {
  const auto c = emu::emuCheckSendBody(R"({"message":{"token":"t","data":{"\u0066rom":"x"}}})");
  EXPECT_EQ(c.Status, 400);
  EXPECT_NE(c.Body.find("Invalid data payload key: from"), std::string::npos) << c.Body;
}

}  // namespace
