#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/qorBase_Classes.h"
#include "google/qorHTTP_Google_Cloud.h"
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

TEST_F(KeyFileTest, EachMemberIsTakenOnlyWhenPresent) {
  const MemberCase cases[] = {
      {"only client_email", R"({"client_email": "new@example.test"})", {}, "new@example.test", {}, {}},
      {"only project_id", R"({"type": "service_account", "project_id": "p2"})", "p2", {}, {}, {}},
      {"only private_key", R"({"private_key": "A\nB\n"})", {}, {}, {}, std::vector<std::string>{"A", "B"}},
      {"empty object", "{}", {}, {}, {}, {}},
      {"empty values", R"({"project_id": "", "private_key": ""})", "", {}, {}, std::vector<std::string>{}},
      {"members in nested objects do not count",
       R"({"data": {"project_id": "inner", "x": [1, {"a": 2}]}})",
       {},
       {},
       {},
       {}},
      {"the first of repeated members counts",
       R"({"private_key_id": "first", "private_key_id": "second"})",
       {},
       {},
       "first",
       {}},
      {"members before a fault are kept", R"({"project_id": "p3", "client_email": "cut)", "p3", {}, {}, {}},
      {"a fault stops the reading", R"({"project_id": "p4" "client_email": "e"})", "p4", {}, {}, {}},
      {"no object", R"(["project_id", "p5"])", {}, {}, {}, {}},
      {"not JSON", "project_id=p6", {}, {}, {}, {}},
      {"blank lines only", "\n\n  \n", {}, {}, {}, {}},
      {"numbers and literals give their text",
       R"({"project_id": 12345, "client_email": null, "private_key_id": -1.5e3})",
       "12345",
       "null",
       "-1.5e3",
       {}},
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

TEST_F(KeyFileTest, ValuesAreTakenWithoutDecodingEscapes) {
  const struct {
    const char* raw;  // as written between the quotes in the file
    const char* email;
  } cases[] = {
      {R"(a\qb)", R"(a\qb)"},           {R"(tab\there)", R"(tab\there)"},     {R"(say \"hi\")", R"(say \"hi\")"},
      {R"(\u0041\/x)", R"(\u0041\/x)"}, {R"(back\\slash)", R"(back\\slash)"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    qorLoadGoogleKeyFile(Write(std::string(R"({"client_email": ")") + c.raw + R"("})"), jwt);
    EXPECT_EQ(jwt.ClientEmail(), c.email);
  }
}

TEST_F(KeyFileTest, PrivateKeyKeepsBackslashesBeforeOtherLetters) {
  qorLoadGoogleKeyFile(Write(R"({"private_key": "-----BEGIN X-----\nab\qc\td\n-----END X-----\n"})"), jwt);
  EXPECT_EQ(jwt.PrivateKey().Lines(),
            (std::vector<std::string>{"-----BEGIN X-----", R"(ab\qc\td)", "-----END X-----"}));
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
      "{\r\n  \"project_id\": \"caf\xC3\xA9-\xF0\x9F\x98\x80\",\r\n  \"private_key\": \"L1\\nL2\\n\"\r\n}\r\n";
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
  qorLoadGoogleKeyFile(Write(R"({"client_email": "second@example.test"})"), jwt);
  EXPECT_EQ(jwt.ClientEmail(), "second@example.test");
  EXPECT_EQ(jwt.ProjectId(), "demo-project");
  EXPECT_EQ(jwt.PrivateKey().Lines(), qorSplitLines(pem));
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
