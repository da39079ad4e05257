#include <gtest/gtest.h>

#include <functional>

#include "jwt/qorHTTP_JWT_Classes.h"
#include "jwt/qorHTTP_JWT_Types.h"

namespace {

TEST(JWTAlgorithm, NamesRoundTripAndMatchExactly) {
  const char* names[] = {"", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
  for (int i = 0; i <= jwtES512; ++i) {
    const auto alg = static_cast<TqorHTTP_JWT_Algorithm>(i);
    EXPECT_EQ(GetJWTAlgorithmName(alg), names[i]);
    EXPECT_EQ(GetJWTAlgorithmFromName(names[i]), alg);
  }
  for (const char* other : {"hs256", "RS256 ", "none", "PS256", "ES256K"})
    EXPECT_EQ(GetJWTAlgorithmFromName(other), jwtNone) << other;
}

TEST(EscapeJSONString, FollowsTheCodeUnitTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text ~!", "plain text ~!"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {"\x01\x0b\x1f", "\\u0001\\u000B\\u001F"},
      {"\x7f", "\\u007F"},
      {"caf\xC3\xA9", "caf\\u00E9"},
      {"\xE2\x82\xAC", "\\u20AC"},
      // U+1F600 lies outside the BMP: one escape per surrogate.
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
      // Bytes that are not UTF-8 stand for U+FFFD, one per byte.
      {"a\xFF"
       "b",
       "a\\uFFFDb"},
      {"\xC3", "\\uFFFD"},
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
      {"\xC0\xAF", "\\uFFFD\\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONString(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
}

struct HeaderCase {
  const char* name;
  std::function<void(TqorHTTP_JWTHeader&)> setup;
  const char* json;
};

TEST(JWTHeader, JSONTextFollowsTheTextForm) {
  const HeaderCase cases[] = {
      {"fresh", [](TqorHTTP_JWTHeader&) {}, R"({"alg":"","typ":"JWT"})"},
      {"RS256", [](TqorHTTP_JWTHeader& h) { h.Setalg(jwtRS256); }, R"({"alg":"RS256","typ":"JWT"})"},
      {"empty typ still written", [](TqorHTTP_JWTHeader& h) { h.Settyp(""); }, R"({"alg":"","typ":""})"},
      {"kid escaped",
       [](TqorHTTP_JWTHeader& h) {
         h.Setalg(jwtES512);
         h.Setkid("k/1 \"x\"");
       },
       R"({"alg":"ES512","typ":"JWT","kid":"k\/1 \"x\""})"},
      {"extra replaces typ in place",
       [](TqorHTTP_JWTHeader& h) {
         h.Setalg(jwtHS256);
         h.AddKeyValue("cty", "JWT");
         h.AddKeyValue("typ", "at+jwt");
       },
       R"({"alg":"HS256","typ":"at+jwt","cty":"JWT"})"},
  };
  for (const auto& c : cases) {
    TqorHTTP_JWTHeader h;
    c.setup(h);
    EXPECT_EQ(h.JSONText(), c.json) << c.name;
  }
  TqorHTTP_JWTHeader h;
  h.Setalg(jwtRS256);
  EXPECT_EQ(h.JSONText().size(), 27u);
}

struct PayloadCase {
  const char* name;
  std::function<void(TqorHTTP_JWTPayload&)> setup;
  const char* json;
};

TEST(JWTPayload, JSONTextFollowsTheTextForm) {
  const PayloadCase cases[] = {
      {"fresh", [](TqorHTTP_JWTPayload&) {}, "{}"},
      {"service account claims",
       [](TqorHTTP_JWTPayload& p) {
         p.Setiss("sa@project.iam.example");
         p.Setaud("https://oauth2.example/token");
         p.Setiat(1700000000);
         p.Setexp(1700001800);
         p.AddKeyValue("scope", "https://www.example/auth/firebase.messaging");
       },
       R"({"iss":"sa@project.iam.example","aud":"https:\/\/oauth2.example\/token","iat":1700000000,)"
       R"("exp":1700001800,"scope":"https:\/\/www.example\/auth\/firebase.messaging"})"},
      {"member order is fixed",
       [](TqorHTTP_JWTPayload& p) {
         p.Setnbf(3);
         p.Setexp(2);
         p.Setiat(1);
         p.Setjti("j");
         p.Setaud("a");
         p.Setsub("s");
         p.Setiss("i");
       },
       R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})"},
      {"zero and negative numbers left out",
       [](TqorHTTP_JWTPayload& p) {
         p.Setiat(0);
         p.Setexp(-5);
         p.Setnbf(1);
       },
       R"({"nbf":1})"},
      {"large numbers", [](TqorHTTP_JWTPayload& p) { p.Setexp(INT64_MAX); }, R"({"exp":9223372036854775807})"},
      {"escaped claims", [](TqorHTTP_JWTPayload& p) { p.Setsub("Jos\xC3\xA9\n\xF0\x9F\x98\x80"); },
       R"({"sub":"Jos\u00E9\n\uD83D\uDE00"})"},
      {"claim beginning with a bracket is written bare", [](TqorHTTP_JWTPayload& p) { p.Setaud("[1,2]"); },
       R"({"aud":[1,2]})"},
      {"claim beginning with a quote stays a string", [](TqorHTTP_JWTPayload& p) { p.Setjti("\"q"); },
       R"({"jti":"\"q"})"},
      {"extra kinds",
       [](TqorHTTP_JWTPayload& p) {
         p.AddKeyValue("b1", true);
         p.AddKeyValue("b2", "true");
         p.AddKeyValue("b3", false);
         p.AddKeyValue("s1", "True");
         p.AddKeyValue("n1", "007");
         p.AddKeyValue("n2", "$1F");
         p.AddKeyValue("n3", "0x1f");
         p.AddKeyValue("n4", "X10");
         p.AddKeyValue("n5", "  -12");
         p.AddKeyValue("n6", "+5");
         p.AddKeyValue("n7", "-9223372036854775808");
         p.AddKeyValue("s2", "12a");
         p.AddKeyValue("s3", "9223372036854775808");
         p.AddKeyValue("s4", "");
         p.AddKeyValue("s5", "0x");
         p.AddKeyValue("s6", "1.5");
       },
       R"({"b1":true,"b2":true,"b3":false,"s1":"True","n1":7,"n2":31,"n3":31,"n4":16,"n5":-12,"n6":5,)"
       R"("n7":-9223372036854775808,"s2":"12a","s3":"9223372036854775808","s4":"","s5":"0x","s6":"1.5"})"},
      {"name is the text before the first equals sign", [](TqorHTTP_JWTPayload& p) { p.AddKeyValue("a=b", "c"); },
       R"({"a":"b=c"})"},
      {"names are written unchanged", [](TqorHTTP_JWTPayload& p) { p.AddKeyValue("http://x/\xC3\xB1", "1"); },
       "{\"http://x/\xC3\xB1\":1}"},
      {"extra replaces a standard claim in place",
       [](TqorHTTP_JWTPayload& p) {
         p.Setiss("first");
         p.Setsub("s");
         p.AddKeyValue("iss", "second");
       },
       R"({"iss":"second","sub":"s"})"},
      {"duplicate extras: later value at the earlier position",
       [](TqorHTTP_JWTPayload& p) {
         p.AddKeyValue("x", "1");
         p.AddKeyValue("y", "2");
         p.AddKeyValue("x", "3");
       },
       R"({"x":3,"y":2})"},
      {"a string member keeps its kind",
       [](TqorHTTP_JWTPayload& p) {
         p.Setiss("i");
         p.AddKeyValue("iss", "0x10");
         p.AddKeyValue("t", "text");
         p.AddKeyValue("t", true);
       },
       R"({"iss":"0x10","t":"true"})"},
      {"a number member given text becomes text",
       [](TqorHTTP_JWTPayload& p) {
         p.Setexp(10);
         p.AddKeyValue("exp", "soon");
         p.AddKeyValue("n", "1");
         p.AddKeyValue("n", false);
       },
       R"({"exp":"soon","n":false})"},
      {"embedded array", [](TqorHTTP_JWTPayload& p) { p.AddKeyValue("arr", "[1,2,3]"); }, R"({"arr":[1,2,3]})"},
      {"embedded object keeps its quotes escaped", [](TqorHTTP_JWTPayload& p) { p.AddKeyValue("o", R"({"a":"b"})"); },
       R"({"o":{\"a\":\"b\"}})"},
      {"no comma after a member ending in a comma",
       [](TqorHTTP_JWTPayload& p) {
         p.AddKeyValue("a", "[1,");
         p.AddKeyValue("b", "2");
       },
       R"({"a":[1,"b":2})"},
  };
  for (const auto& c : cases) {
    TqorHTTP_JWTPayload p;
    c.setup(p);
    EXPECT_EQ(p.JSONText(), c.json) << c.name;
    EXPECT_EQ(p.JSONText(), c.json) << c.name << " (second read)";
  }
}

TEST(JWTPayload, ClearKeyValuesLeavesTheStandardClaims) {
  TqorHTTP_JWTPayload p;
  p.Setsub("s");
  p.AddKeyValue("scope", "x");
  p.AddKeyValue("sub", "replaced");
  ASSERT_EQ(p.JSONText(), R"({"sub":"replaced","scope":"x"})");
  p.ClearKeyValues();
  EXPECT_EQ(p.JSONText(), R"({"sub":"s"})");
}

TEST(JWTClaims, AssignCopiesStandardMembersOnly) {
  TqorHTTP_JWTHeader h1, h2;
  h1.Setalg(jwtES384);
  h1.Settyp("");
  h1.Setkid("key-1");
  h1.AddKeyValue("x5t", "abc");
  h2.AddKeyValue("own", "kept");
  h2.Assign(h1);
  EXPECT_EQ(h2.JSONText(), R"({"alg":"ES384","typ":"","kid":"key-1","own":"kept"})");

  TqorHTTP_JWTPayload p1, p2;
  p1.Setiss("i");
  p1.Setsub("s");
  p1.Setaud("a");
  p1.Setjti("j");
  p1.Setiat(1);
  p1.Setexp(2);
  p1.Setnbf(3);
  p1.AddKeyValue("scope", "x");
  p2.Assign(p1);
  EXPECT_EQ(p2.JSONText(), R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})");
}

TEST(JWTClaims, AssignRefusesAnotherClass) {
  TqorHTTP_JWTHeader h;
  TqorHTTP_JWTPayload p;
  try {
    p.Assign(h);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqorHTTP_JWTHeader to a TqorHTTP_JWTPayload");
  }
  EXPECT_THROW(h.Assign(p), EConvertError);
}

}  // namespace
