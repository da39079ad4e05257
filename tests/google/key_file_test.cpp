#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/qorBase_Classes.h"
#include "google/qorHTTP_Google_Cloud.h"
#include "google/qorHTTP_Google_KeyFile.h"
#include "support/test_support.h"

namespace {

const std::string kEmail = "loader@demo-project.iam.gserviceaccount.com";

// Options as the window leaves them before a load: every member has a value
// a load must either replace or keep.
void Preset(TqorHTTP_Google_Cloud_JWT_Options& JWT) {
  JWT.SetProjectId("old-project");
  JWT.SetClientEmail("old@example.test");
  JWT.SetPrivateKeyId("old-kid");
  JWT.PrivateKey().SetText("old line 1\r\nold line 2\r\n");
  JWT.SetSubject("subject@example.test");
  JWT.SetAlgorithm(jwtRS512);
  JWT.SetExpiry(900);
  JWT.SetAPI_Endpoint("https://api.example.test/");
}

void ExpectUntouchedByLoads(const TqorHTTP_Google_Cloud_JWT_Options& JWT) {
  EXPECT_EQ(JWT.Subject(), "subject@example.test");
  EXPECT_EQ(JWT.Algorithm(), jwtRS512);
  EXPECT_EQ(JWT.Expiry(), 900);
  EXPECT_EQ(JWT.API_Endpoint(), "https://api.example.test/");
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Preset(jwt); }

  // A fresh RSA key and a key file around it, written by Python's json module
  // the way key files are issued (PEM line breaks as \n escapes).
  std::string MakeStandardKeyFile(std::string* PEM) {
    const std::string pem = dir.File("key.pem");
    std::string out;
    EXPECT_EQ(RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                          "-out", pem},
                         &out),
              0)
        << out;
    const std::string file = dir.File("service-account.json");
    EXPECT_EQ(RunProgram({PeerPython(), "-c",
                          "import json,sys\n"
                          "pem=open(sys.argv[1]).read()\n"
                          "json.dump({'type':'service_account','project_id':'demo-project',"
                          "'private_key_id':'5f1e2d3c4b5a69788796a5b4c3d2e1f001234567','private_key':pem,"
                          "'client_email':sys.argv[3],'client_id':'104729','auth_uri':"
                          "'https://accounts.google.com/o/oauth2/auth','token_uri':"
                          "'https://oauth2.googleapis.com/token'},open(sys.argv[2],'w'),indent=2)\n",
                          pem, file, kEmail},
                         &out),
              0)
        << out;
    *PEM = ReadFile(pem);
    return file;
  }

  std::string Write(const std::string& Bytes) {
    const std::string file = dir.File("k" + std::to_string(++count) + ".json");
    WriteFile(file, Bytes);
    return file;
  }

  TempDir dir;
  TqorHTTP_Google_Cloud_JWT_Options jwt;
  int count = 0;
};

TEST_F(KeyFileTest, StandardKeyFileGivesThePEMLines) {
  std::string pem;
  const std::string file = MakeStandardKeyFile(&pem);
  qorLoadGoogleKeyFile(file, jwt);

  EXPECT_EQ(jwt.ProjectId(), "demo-project");
  EXPECT_EQ(jwt.ClientEmail(), kEmail);
  EXPECT_EQ(jwt.PrivateKeyId(), "5f1e2d3c4b5a69788796a5b4c3d2e1f001234567");
  ASSERT_GE(jwt.PrivateKey().Count(), 3u);
  EXPECT_EQ(jwt.PrivateKey()[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(jwt.PrivateKey().Lines().back(), "-----END PRIVATE KEY-----");
  EXPECT_EQ(jwt.PrivateKey().Lines(), qorSplitLines(pem));
  ExpectUntouchedByLoads(jwt);

  // The lines make a key OpenSSL reads.
  const std::string back = dir.File("back.pem");
  WriteFile(back, jwt.PrivateKey().Text());
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "pkey", "-in", back, "-noout"}, &out), 0) << out;
}

// What each option should be after loading Text over the preset values;
// no value means "as it was".
struct MemberCase {
  const char* name;
  std::string text;
  std::optional<std::string> project, email, kid;
  std::optional<std::vector<std::string>> key;
};

TEST_F(KeyFileTest, OptionalMembersAreTakenOnlyWhenPresent) {
  const std::vector<std::string> ab{"A", "B"};
  const MemberCase cases[] = {
      {"email and key only",
       R"({"client_email": "new@example.test", "private_key": "A\nB\n"})",
       {},
       "new@example.test",
       {},
       ab},
      {"with project_id",
       R"({"type": "service_account", "project_id": "p2", "client_email": "e", "private_key": "A"})",
       "p2",
       "e",
       {},
       std::vector<std::string>{"A"}},
      {"empty project_id", R"({"project_id": "", "client_email": "e", "private_key": "A\nB"})", "", "e", {}, ab},
      {"members in nested objects do not count",
       R"({"data": {"project_id": "inner", "x": [1, {"a": 2}]}, "client_email": "e", "private_key": "A\nB"})",
       {},
       "e",
       {},
       ab},
      {"the first of repeated members counts",
       R"({"private_key_id": "first", "private_key_id": "second", "client_email": "e", "private_key": "A\nB"})",
       {},
       "e",
       "first",
       ab},
      {"numbers give their text",
       R"({"project_id": 12345, "private_key_id": -1.5e3, "client_email": "e", )"
       R"("private_key": "A\nB"})",
       "12345", "e", "-1.5e3", ab},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqorHTTP_Google_Cloud_JWT_Options o;
    Preset(o);
    qorLoadGoogleKeyFile(Write(c.text), o);
    EXPECT_EQ(o.ProjectId(), c.project.value_or("old-project"));
    EXPECT_EQ(o.ClientEmail(), c.email.value_or("old@example.test"));
    EXPECT_EQ(o.PrivateKeyId(), c.kid.value_or("old-kid"));
    EXPECT_EQ(o.PrivateKey().Lines(), c.key.value_or(std::vector<std::string>{"old line 1", "old line 2"}));
    ExpectUntouchedByLoads(o);
  }
}

// A file that cannot serve as a key file says what it lacks and changes nothing.
TEST_F(KeyFileTest, FilesThatAreNoKeyFileAreRefusedAndChangeNothing) {
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"not JSON", "project_id=p6", "it is not JSON."},
      {"blank lines only", "\n\n  \n", "it is not JSON."},
      {"no object", R"(["project_id", "p5"])", "it is not a JSON object"},
      {"cut short", R"({"project_id": "p3", "client_email": "cut)", "the JSON is damaged"},
      {"a missing comma", R"({"project_id": "p4" "client_email": "e", "private_key": "K"})", "the JSON is damaged"},
      {"text after the object", R"({"client_email": "e", "private_key": "K"} trailing)", "the JSON is damaged"},
      {"empty object", "{}", "it has no \"client_email\"."},
      {"no email", R"({"project_id": "p", "private_key": "K"})", "it has no \"client_email\"."},
      {"empty email", R"({"client_email": "", "private_key": "K"})", "it has no \"client_email\"."},
      {"null email", R"({"client_email": null, "private_key": "K"})", "it has no \"client_email\"."},
      {"no key", R"({"project_id": "p", "client_email": "e@x.test"})", "it has no \"private_key\"."},
      {"empty key", R"({"client_email": "e@x.test", "private_key": ""})", "it has no \"private_key\"."},
      {"an installed-app OAuth client file",
       R"({"installed": {"client_id": "1.apps.example", "client_secret": "x", "redirect_uris": ["http://localhost"]}})",
       "it looks like an OAuth client file"},
      {"a web OAuth client file", R"({"web": {"client_id": "1.apps.example", "client_secret": "x"}})",
       "it looks like an OAuth client file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqorHTTP_Google_Cloud_JWT_Options o;
    Preset(o);
    const std::string file = Write(c.text);
    try {
      qorLoadGoogleKeyFile(file, o);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("\"" + file + "\" is not a service-account key file: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    }
    EXPECT_EQ(o.ProjectId(), "old-project");
    EXPECT_EQ(o.ClientEmail(), "old@example.test");
    EXPECT_EQ(o.PrivateKeyId(), "old-kid");
    EXPECT_EQ(o.PrivateKey().Lines(), (std::vector<std::string>{"old line 1", "old line 2"}));
    ExpectUntouchedByLoads(o);
  }
}

TEST_F(KeyFileTest, ValuesHaveTheirJSONEscapesDecoded) {
  const struct {
    const char* raw;  // as written between the quotes in the file
    const char* email;
  } cases[] = {
      {R"(a\/b)", "a/b"},
      {R"(say \"hi\")", R"(say "hi")"},
      {R"(back\\slash)", R"(back\slash)"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(lone \ud83d!)", "lone \xEF\xBF\xBD!"},
      {R"(tab\tx)", "tab\tx"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // Not a JSON escape: kept as written.
      {R"(a\qb)", R"(a\qb)"},
      {R"(\u12)", R"(\u12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    qorLoadGoogleKeyFile(Write(std::string(R"({"private_key": "K", "client_email": ")") + c.raw + R"("})"), jwt);
    EXPECT_EQ(jwt.ClientEmail(), c.email);
  }
}

TEST_F(KeyFileTest, PrivateKeyWithEscapedSlashesGivesThePEMLines) {
  std::string pem;
  const std::string plain = MakeStandardKeyFile(&pem);
  ASSERT_NE(pem.find('/'), std::string::npos) << "the key's base64 text holds no slash";
  // Some JSON writers escape every slash.
  std::string escaped;
  for (char c : ReadFile(plain)) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  qorLoadGoogleKeyFile(Write(escaped), jwt);
  EXPECT_EQ(jwt.PrivateKey().Lines(), qorSplitLines(pem));
  EXPECT_EQ(jwt.ClientEmail(), kEmail);
}

TEST_F(KeyFileTest, PrivateKeyKeepsBackslashesBeforeOtherLetters) {
  qorLoadGoogleKeyFile(
      Write(R"({"client_email": "e", "private_key": "-----BEGIN X-----\nab\qc\d\n-----END X-----\n"})"), jwt);
  EXPECT_EQ(jwt.PrivateKey().Lines(), (std::vector<std::string>{"-----BEGIN X-----", R"(ab\qc\d)", "-----END X-----"}));
}

TEST(ConvertLineBreaks, ReplacesEveryBackslashNAndNothingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(a\nb)", "a\r\nb"},
      {R"(\n\n)", "\r\n\r\n"},
      {R"(a\N)", R"(a\N)"},
      {R"(a\qb)", R"(a\qb)"},
      {R"(end\)", R"(end\)"},
      {R"(x\\ny)", "x\\\r\ny"},
      {"real\nbreak", "real\nbreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorConvertLineBreaks(c.in), c.out) << c.in;
}

// UTF-8 text as UTF-16 code units in the given byte order, with a BOM.
std::string UTF16WithBOM(const std::string& Text, bool BigEndian) {
  std::string out = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += BigEndian ? hi : lo;
    out += BigEndian ? lo : hi;
  };
  for (size_t i = 0; i < Text.size();) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(Text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

TEST_F(KeyFileTest, ByteOrderMarkSelectsTheEncoding) {
  const std::string json =
      "{\r\n  \"project_id\": \"caf\xC3\xA9-\xF0\x9F\x98\x80\",\r\n  \"client_email\": \"e\",\r\n  \"private_key\": "
      "\"L1\\nL2\\n\"\r\n}\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no BOM", json},
      {"UTF-8 BOM", "\xEF\xBB\xBF" + json},
      {"UTF-16LE BOM", UTF16WithBOM(json, false)},
      {"UTF-16BE BOM", UTF16WithBOM(json, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqorHTTP_Google_Cloud_JWT_Options o;
    qorLoadGoogleKeyFile(Write(c.bytes), o);
    EXPECT_EQ(o.ProjectId(), "caf\xC3\xA9-\xF0\x9F\x98\x80");
    EXPECT_EQ(o.PrivateKey().Lines(), (std::vector<std::string>{"L1", "L2"}));
  }
}

TEST_F(KeyFileTest, EmptyFileChangesNothing) {
  for (const std::string& bytes : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
    TqorHTTP_Google_Cloud_JWT_Options o;
    Preset(o);
    EXPECT_NO_THROW(qorLoadGoogleKeyFile(Write(bytes), o));
    EXPECT_EQ(o.ProjectId(), "old-project");
    EXPECT_EQ(o.ClientEmail(), "old@example.test");
    EXPECT_EQ(o.PrivateKeyId(), "old-kid");
    EXPECT_EQ(o.PrivateKey().Lines(), (std::vector<std::string>{"old line 1", "old line 2"}));
  }
}

TEST_F(KeyFileTest, LoadsKeepWhatALaterFileLacks) {
  std::string pem;
  qorLoadGoogleKeyFile(MakeStandardKeyFile(&pem), jwt);
  qorLoadGoogleKeyFile(Write(R"({"client_email": "second@example.test", "private_key": "K2"})"), jwt);
  EXPECT_EQ(jwt.ClientEmail(), "second@example.test");
  EXPECT_EQ(jwt.ProjectId(), "demo-project");
  EXPECT_EQ(jwt.PrivateKeyId(), "5f1e2d3c4b5a69788796a5b4c3d2e1f001234567");
  EXPECT_EQ(jwt.PrivateKey().Lines(), std::vector<std::string>{"K2"});
}

TEST_F(KeyFileTest, FileThatCannotBeOpenedRaisesTheFileOpenError) {
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {dir.File("missing.json"), "No such file or directory"},
      {dir.Path().string(), "Is a directory"},
      {dir.File("missing-folder/key.json"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      qorLoadGoogleKeyFile(c.file, jwt);
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + c.file + "\". " + c.reason);
    }
  }
  EXPECT_EQ(jwt.ProjectId(), "old-project");
  EXPECT_EQ(jwt.PrivateKey().Count(), 2u);
}

}  // namespace
