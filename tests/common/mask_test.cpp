// The masking shared by every traffic log: names are compared after
// decoding, the way the reader of the text sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qorMask.h"

namespace {

struct Case {
  std::string In, Out;
};

TEST(MaskQuery, SecretNamesAreFoundWhateverTheirEncoding) {
  const std::vector<Case> cases = {
      {"/?state=S&code=secret&scope=x", "/?state=S&code=***&scope=x"},
      {"/?%63ode=SECRET&state=S", "/?code=***&state=S"},
      {"/?c%6Fde=SECRET", "/?code=***"},
      {"/?c%6fde=SECRET", "/?code=***"},
      {"/?%63%6F%64%65=SECRET", "/?code=***"},
      // The listener decodes before it splits name and value.
      {"/?code%3DSECRET", "/?code=***"},
      {"/?code%3dSE=CRET", "/?code=***"},
      {"/?code=A&code=B&state=S", "/?code=***&code=***&state=S"},
      {"/?code=a%26b&x=1", "/?code=***&x=1"},
      {"/?CODE=A", "/?CODE=***"},
      {"/?password=p&code_verifier=v&client_secret=s&refresh_token=r&assertion=j",
       "/?password=***&code_verifier=***&client_secret=***&refresh_token=***&assertion=***"},
      // Names the handler does not read as a secret, and parts without a value.
      {"/?co+de=V&codex=V&xcode=V&code&=V&&", "/?co+de=V&codex=V&xcode=V&code&=V&&"},
      {"/cb/code=V", "/cb/code=V"},
      {"/?state=%zz&code=%", "/?state=%zz&code=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorMaskTarget(c.In), c.Out) << c.In;
  EXPECT_EQ(qorMaskQuery("grant_type=authorization_code&%63ode=C&redirect_uri=http://x"),
            "grant_type=authorization_code&code=***&redirect_uri=http://x");
}

// What the listener's handler reads as the code never reaches its log, for
// every mix of literal, upper-case and lower-case escaped letters in the name
// and a literal or escaped "=".
TEST(MaskQuery, TheCodeTheHandlerReadsIsNeverLogged) {
  const std::string name = "code";
  const std::vector<std::string> equals = {"=", "%3D", "%3d"};
  for (int mix = 0; mix < 81; ++mix) {
    for (const auto& eq : equals) {
      std::string encoded;
      int m = mix;
      for (char ch : name) {
        char hex[4];
        switch (m % 3) {
          case 0:
            encoded += ch;
            break;
          case 1:
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            encoded += hex;
            break;
          default:
            std::snprintf(hex, sizeof hex, "%%%02x", ch);
            encoded += hex;
        }
        m /= 3;
      }
      const std::string target = "/?state=S&" + encoded + eq + "Zq%58v+9&" + encoded + eq + "Wk7Jt";
      const TqorRequestTarget t = qorReadRequestTarget(target);
      std::string read;  // as the handler reads it: exact name, the last one wins
      for (const auto& p : t.Params)
        if (p.substr(0, p.find('=')) == "code") read = p.substr(p.find('=') + 1);
      // An escaped "=" leaves the part without one: name and value are then
      // joined by another "=", which the handler reads with the value.
      ASSERT_EQ(read, eq == "=" ? "Wk7Jt" : "Wk7Jt=") << target;
      for (const std::string& leaked :
           {std::string("Wk7Jt"), std::string("Zq"), std::string("v 9"), std::string("v+9")})
        EXPECT_EQ(t.LogText.find(leaked), std::string::npos) << target << " -> " << t.LogText;
      EXPECT_NE(t.LogText.find("state=S"), std::string::npos) << t.LogText;
    }
  }
}

TEST(MaskQuery, RequestTargetGivesPathParamsAndASingleLogLine) {
  const TqorRequestTarget t = qorReadRequestTarget("/cb?code=a%2Fb&state=S&scope=x+y&e=%C3%BC&n=%0D%0AX");
  EXPECT_EQ(t.Document, "/cb");
  EXPECT_EQ(t.Params, (std::vector<std::string>{"code=a/b", "state=S", "scope=x y", "e=\xC3\xBC", "n=\r\nX"}));
  EXPECT_EQ(t.LogText, "/cb?code=***&state=S&scope=x+y&e=%C3%BC&n=%0D%0AX");
  EXPECT_EQ(qorReadRequestTarget("/a\r\nb?code=x").LogText, "/a\\x0D\\x0Ab?code=***");
}

TEST(MaskJSON, SecretStringMembersAreMaskedAfterUnescaping) {
  const std::vector<Case> cases = {
      {R"({"access_token":"abc","expires_in":3599})", R"({"access_token":"***","expires_in":3599})"},
      {R"({"\u0063ode":"SECRET"})", R"({"\u0063ode":"***"})"},
      {R"({"Password" : "p", "user":"u"})", R"({"Password" : "***", "user":"u"})"},
      {R"({"code":"a\"b\\","x":"y"})", R"({"code":"***","x":"y"})"},
      {R"({"refresh_token":"r\"x","id_token":"i","client_secret":"s"})",
       R"({"refresh_token":"***","id_token":"***","client_secret":"***"})"},
      // A number says why a request failed; it is no secret.
      {R"({"error":{"code":400,"message":"code"}})", R"({"error":{"code":400,"message":"code"}})"},
      // A string that only looks like a member inside another value.
      {R"({"note":"\"code\":\"x\""})", R"({"note":"\"code\":\"x\""})"},
      {R"({"code":"cut off)", R"({"code":"***")"},
      {R"({"code)", R"({"code)"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorMaskJSON(c.In), c.Out) << c.In;
}

TEST(MaskText, EveryKindOfSecretInsideText) {
  const std::vector<Case> cases = {
      {"grant_type=authorization_code&code=C&code_verifier=V&password=P&client_id=id",
       "grant_type=authorization_code&code=***&code_verifier=***&password=***&client_id=id"},
      {"POST /token?%63ode=C HTTP/2", "POST /token?code=*** HTTP/2"},
      {"/cb?x=1?code=C", "/cb?x=1?code=***"},
      {"sent code=C then", "sent code=*** then"},
      {R"({"code":"C","n":1})", R"({"code":"***","n":1})"},
      {"header Bearer ya29.tok-en", "header Bearer ***"},
      {"Basic dXM6cHc= and Bearer\tabc", "Basic *** and Bearer\t***"},
      {"NotBearer abc, Bearer", "NotBearer abc, Bearer"},
      {"encode=x&barcode=y", "encode=x&barcode=y"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorMaskText(c.In), c.Out) << c.In;
}

TEST(MaskHeaders, CredentialHeadersAndQueriesInHeaderLines) {
  EXPECT_EQ(qorMaskHeaderLines("GET /cb?c%6Fde=C HTTP/1.1\r\nAuthorization: Basic dTpw\r\nCookie: sid=1\r\n"
                               "Location: http://h/?code=C\r\nAccept: */*\r\n"),
            "GET /cb?code=*** HTTP/1.1\r\nAuthorization: ***\r\nCookie: ***\r\nLocation: http://h/?code=***\r\n"
            "Accept: */*\r\n");
  EXPECT_EQ(qorMaskHeaderValue("authorization", "Bearer abc", true), "Bearer ***");
  EXPECT_EQ(qorMaskHeaderValue("Proxy-Authorization", "Basic dXM6cHc=", false), "***");
  EXPECT_EQ(qorMaskHeaderValue("set-cookie", "sid=1; Path=/", true), "***");
  EXPECT_EQ(qorMaskHeaderValue(":path", "/cb?code=C&x=1", true), "/cb?code=***&x=1");
}

// Every credential name the token routes send or receive, in each form a log
// meets it: a JSON member, form text, a request query and free text.
TEST(MaskNames, EveryCredentialNameIsMaskedInEveryForm) {
  const std::vector<std::string> names = {"refresh_token", "client_secret",   "access_token", "id_token",
                                          "private_key",   "assertion",       "password",     "subject_token",
                                          "accessToken",   "client_assertion"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(qorIsSecretName(n));
    EXPECT_EQ(qorMaskJSON(R"({")" + n + R"(":"Sx\n9","expireTime":"t"})"),
              R"({")" + n + R"(":"***","expireTime":"t"})");
    EXPECT_EQ(qorMaskText(R"(reply {")" + n + R"(" : "Sx9"})"), R"(reply {")" + n + R"(" : "***"})");
    EXPECT_EQ(qorMaskQuery("grant_type=g&" + n + "=Sx%2B9&scope=s"), "grant_type=g&" + n + "=***&scope=s");
    // The first letter escaped, as a form encoder may write it.
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", n[0]);
    EXPECT_EQ(qorMaskTarget("/v1/x?" + std::string(escaped) + n.substr(1) + "=Sx9&alt=json"),
              "/v1/x?" + n + "=***&alt=json");
    EXPECT_EQ(qorMaskText("failed: " + n + "=Sx9 was refused"), "failed: " + n + "=*** was refused");
  }
  // Near names are kept: they are not credentials.
  for (const char* n : {"subject_token_type", "token_type", "accessTokens", "private_key_id"})
    EXPECT_EQ(qorMaskQuery(std::string(n) + "=v"), std::string(n) + "=v") << n;
  EXPECT_EQ(qorMaskJSON(R"({"private_key_id":"k1"})"), R"({"private_key_id":"k1"})");
}

TEST(MaskText, ControlCharactersAreEscaped) {
  EXPECT_EQ(qorEscapeControls(std::string("a\x01\tb\r\n\x7f", 7)), "a\\x01\tb\\x0D\\x0A\x7f");
}

}  // namespace
