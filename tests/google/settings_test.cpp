// The settings file as the window writes it and pellucast-send --settings
// reads it: one reader for both.

#include <gtest/gtest.h>

#include "common/qorProtect.h"
#include "google/qorHTTP_Google_Settings.h"
#include "support/test_support.h"

namespace {

// Checks that the Google settings file reads the same however it is laid out, and that a proxy
// password stays protected on disk and out of error texts. Each test writes an ini file into its
// own TempDir, reads it back and compares the fields or the proxy picked for a URL. A proxy takes
// two steps: the file becomes a section, then the section and an environment become settings that
// answer per URL. The proxy tests set the protection folder before a password is written or read.
TEST(GoogleSettings, OneReaderForTheWindowsFile) {
  TempDir dir;
  const std::string file = dir.File("pellucast.ini");
  // Keys in any case, sections in any order, and what the reader does not
  // know, as a person may leave the file.
  WriteFile(file,
            "[oauth2]\r\nclientid=id-1\r\nClientSecret=pc1:stored\r\nToken=tok\r\n[Other]\r\nx=1\r\n"
            "[JWT]\r\nClientEmail=a@p.iam.gserviceaccount.com\r\nPrivateKeyId=kid-1\r\n[PROJECT]\r\nProject=p-1\r\n");
  const TqorGoogleSettings s = qorReadGoogleSettings(TqorIniFile(file));
  EXPECT_EQ(s.Project, "p-1");
  EXPECT_EQ(s.ClientEmail, "a@p.iam.gserviceaccount.com");
  EXPECT_EQ(s.PrivateKeyId, "kid-1");
  EXPECT_EQ(s.ClientId, "id-1");
  // The secret comes back exactly as stored, pc1: prefix included; reading the settings does not
  // open it.
  EXPECT_EQ(s.StoredClientSecret, "pc1:stored");
  EXPECT_EQ(s.StoredToken, "tok");
  EXPECT_EQ(qorReadGoogleSettingsToken(TqorIniFile(file)), "tok");

  // A file that does not exist gives empty fields, not an exception.
  const TqorGoogleSettings none = qorReadGoogleSettings(TqorIniFile(dir.File("missing.ini")));
  EXPECT_EQ(none.Project, "");
  EXPECT_EQ(none.ClientId, "");
  EXPECT_EQ(none.StoredToken, "");
}

// The window's proxy section: written with the password protected, read
// back into the settings each mode gives.
TEST(GoogleSettings, ProxySectionKeepsThePasswordProtected) {
  TempDir dir;
  // This setting belongs to the process, not to the test, so it is made before the password is
  // written and set again at the end.
  qorSetProtectDataFolder(dir.File("data"));
  const std::string file = dir.File("pellucast.ini");
  {
    TqorIniFile ini(file);
    // The user name stays in the URL and the password travels apart. Its percent sign would come
    // back changed if it were URL-encoded or decoded on the way.
    qorWriteGoogleProxySection(ini, {pmManual, "socks5h://alice@gw.corp:1080", "localhost,.corp", "s3cr%t"});
    ini.UpdateFile();
  }
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find("s3cr%t"), std::string::npos) << text;
  EXPECT_NE(text.find("[PROXY]"), std::string::npos) << text;
  EXPECT_NE(text.find("Mode=manual"), std::string::npos) << text;
  EXPECT_NE(text.find("Password=pc1:"), std::string::npos) << text;

  const TqorGoogleProxySection read = qorReadGoogleProxySection(TqorIniFile(file));
  EXPECT_EQ(read.Mode, pmManual);
  EXPECT_EQ(read.URL, "socks5h://alice@gw.corp:1080");
  // HTTPS_PROXY is a decoy: manual mode has to win over it here, while the cases below fall back
  // to it.
  const TqorEnvironment env = {{"HTTPS_PROXY", "http://other:3128"}, {"GCE_METADATA_HOST", "meta.test:8080"}};
  const TqorProxySettings s = qorProxySettingsOfSection(read, env);
  const TqorTCPProxy_Options p = s.For("https://fcm.googleapis.com/v1");
  EXPECT_EQ(qorProxyDisplayText(p), "socks5h://alice@gw.corp:1080");
  EXPECT_EQ(p.Password(), "s3cr%t");
  // api.corp matches .corp in the bypass list. The two metadata hosts below are not in that list
  // and still go direct, one by its usual name, the other because GCE_METADATA_HOST names it.
  EXPECT_FALSE(s.For("https://api.corp/").Enabled());
  EXPECT_FALSE(s.For("http://metadata.google.internal/computeMetadata/v1/").Enabled());
  EXPECT_FALSE(s.For("http://meta.test:8080/computeMetadata/v1/").Enabled());

  // The other modes, and a missing section, which reads the environment.
  struct Case {
    std::string Ini;
    std::string Want;
  };
  // Want is the display text, so a password in the URL must vanish from it: bob:plain@gw:8080
  // shows as bob@gw:8080.
  const std::vector<Case> cases = {
      {"", "http://other:3128"},
      {"[PROXY]\nMode=environment\nURL=http://ignored:1\n", "http://other:3128"},
      {"[proxy]\nmode=None\n", "direct"},
      {"[PROXY]\nMode=manual\nURL=\n", "direct"},
      {"[PROXY]\nMode=manual\nURL=http://bob:plain@gw:8080\n", "http://bob@gw:8080"},
      {"[PROXY]\nMode=manual\nURL=http://bob@gw:8080\nPassword=by-hand\n", "http://bob@gw:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ini);
    WriteFile(dir.File("case.ini"), c.Ini);
    const auto section = qorReadGoogleProxySection(TqorIniFile(dir.File("case.ini")));
    EXPECT_EQ(qorProxyDisplayText(qorProxySettingsOfSection(section, env).For("https://fcm.googleapis.com/")), c.Want);
  }
  qorSetProtectDataFolder("");
}

TEST(GoogleSettings, ProxySectionRefusals) {
  TempDir dir;
  qorSetProtectDataFolder(dir.File("data"));
  struct Case {
    std::string Ini, Says;
  };
  const std::vector<Case> cases = {
      {"[PROXY]\nMode=manual\nURL=gw:3128\nPassword=hunter2\n", "needs a user name"},
      {"[PROXY]\nMode=manual\nURL=ftp://u@gw\nPassword=hunter2\n", "the scheme \"ftp\""},
      // Ours, but not for this user's key.
      {"[PROXY]\nMode=manual\nURL=http://u@gw\nPassword=pc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       "enter it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ini);
    WriteFile(dir.File("case.ini"), c.Ini);
    try {
      qorProxySettingsOfSection(qorReadGoogleProxySection(TqorIniFile(dir.File("case.ini"))), {});
      ADD_FAILURE() << "taken";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
      // The text may name the trouble but must not repeat the password the file holds.
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  qorSetProtectDataFolder("");
}

}  // namespace
