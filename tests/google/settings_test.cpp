// The settings file as the window writes it and pellucast-send --settings
// reads it: one reader for both.

#include <gtest/gtest.h>

#include "google/qorHTTP_Google_Settings.h"
#include "support/test_support.h"

namespace {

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
  EXPECT_EQ(s.StoredClientSecret, "pc1:stored");
  EXPECT_EQ(s.StoredToken, "tok");
  EXPECT_EQ(qorReadGoogleSettingsToken(TqorIniFile(file)), "tok");

  const TqorGoogleSettings none = qorReadGoogleSettings(TqorIniFile(dir.File("missing.ini")));
  EXPECT_EQ(none.Project, "");
  EXPECT_EQ(none.ClientId, "");
  EXPECT_EQ(none.StoredToken, "");
}

}  // namespace
