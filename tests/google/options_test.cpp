#include <gtest/gtest.h>

#include "common/qorSocket_Classes.h"
#include "google/qorHTTP_Google_Cloud.h"

namespace {

TEST(GoogleCloudOptions, FreshOptionsHaveTheDefaults) {
  TqorHTTP_Google_Cloud_Options o;
  EXPECT_EQ(o.Authentication(), gcaOAuth2);
  EXPECT_EQ(o.OAuth2().ClientId(), "");
  EXPECT_EQ(o.OAuth2().ClientSecret(), "");
  EXPECT_EQ(o.OAuth2().LocalIP(), "127.0.0.1");
  EXPECT_EQ(o.OAuth2().LocalPort(), 0);
  EXPECT_EQ(o.OAuth2().RedirectURL(), "");
  EXPECT_TRUE(o.OAuth2().Scope().Empty());
  EXPECT_EQ(o.JWT().Algorithm(), jwtRS256);
  EXPECT_EQ(o.JWT().API_Endpoint(), "");
  EXPECT_EQ(o.JWT().ClientEmail(), "");
  EXPECT_EQ(o.JWT().Expiry(), 3600);
  EXPECT_TRUE(o.JWT().PrivateKey().Empty());
  EXPECT_EQ(o.JWT().PrivateKeyId(), "");
  EXPECT_EQ(o.JWT().ProjectId(), "");
  EXPECT_EQ(o.JWT().Subject(), "");
  TqorGoogleCloudLogFile log;
  EXPECT_FALSE(log.Enabled());
  EXPECT_EQ(log.FileName(), "");
}

void Fill(TqorHTTP_Google_Cloud_Options& o) {
  o.SetAuthentication(gcaJWT);
  o.OAuth2().SetClientId("client-id");
  o.OAuth2().SetClientSecret("client-secret");
  o.OAuth2().SetLocalIP("127.0.0.2");
  o.OAuth2().SetLocalPort(8554);
  o.OAuth2().SetRedirectURL("http://127.0.0.2:8554/");
  o.OAuth2().Scope().SetText("scope-a\r\nscope-b\r\n");
  o.JWT().SetAlgorithm(jwtES384);
  o.JWT().SetAPI_Endpoint("https://api.example.test/");
  o.JWT().SetClientEmail("svc@example.test");
  o.JWT().SetExpiry(120);
  o.JWT().PrivateKey().SetText("line 1\r\n\r\nline 3\r\n");
  o.JWT().SetPrivateKeyId("kid-1");
  o.JWT().SetProjectId("project-from-key-file");
  o.JWT().SetSubject("user@example.test");
}

TEST(GoogleCloudOptions, AssignCopiesEveryFieldButProjectId) {
  TqorHTTP_Google_Cloud_Options source;
  Fill(source);
  TqorHTTP_Google_Cloud_Options target;
  target.JWT().SetProjectId("target-project");
  auto* jwt = &target.JWT();
  auto* oauth2 = &target.OAuth2();
  target.Assign(source);

  EXPECT_EQ(target.Authentication(), gcaJWT);
  EXPECT_EQ(target.OAuth2().ClientId(), "client-id");
  EXPECT_EQ(target.OAuth2().ClientSecret(), "client-secret");
  EXPECT_EQ(target.OAuth2().LocalIP(), "127.0.0.2");
  EXPECT_EQ(target.OAuth2().LocalPort(), 8554);
  EXPECT_EQ(target.OAuth2().RedirectURL(), "http://127.0.0.2:8554/");
  EXPECT_EQ(target.OAuth2().Scope().Lines(), (std::vector<std::string>{"scope-a", "scope-b"}));
  EXPECT_EQ(target.JWT().Algorithm(), jwtES384);
  EXPECT_EQ(target.JWT().API_Endpoint(), "https://api.example.test/");
  EXPECT_EQ(target.JWT().ClientEmail(), "svc@example.test");
  EXPECT_EQ(target.JWT().Expiry(), 120);
  EXPECT_EQ(target.JWT().PrivateKey().Lines(), (std::vector<std::string>{"line 1", "", "line 3"}));
  EXPECT_EQ(target.JWT().PrivateKeyId(), "kid-1");
  EXPECT_EQ(target.JWT().Subject(), "user@example.test");
  EXPECT_EQ(target.JWT().ProjectId(), "target-project");
  // The groups are owned and never replaced.
  EXPECT_EQ(&target.JWT(), jwt);
  EXPECT_EQ(&target.OAuth2(), oauth2);

  // The group setters copy the same way.
  TqorHTTP_Google_Cloud_Options other;
  other.SetJWT(source.JWT());
  other.SetOAuth2(source.OAuth2());
  EXPECT_EQ(other.JWT().Subject(), "user@example.test");
  EXPECT_EQ(other.JWT().ProjectId(), "");
  EXPECT_EQ(other.OAuth2().LocalPort(), 8554);
  EXPECT_EQ(other.Authentication(), gcaOAuth2);
}

TEST(GoogleCloudOptions, AssigningToItselfKeepsTheValues) {
  TqorHTTP_Google_Cloud_Options o;
  Fill(o);
  o.Assign(o);
  o.SetJWT(o.JWT());
  o.OAuth2().SetScope(o.OAuth2().Scope());
  EXPECT_EQ(o.JWT().PrivateKey().Count(), 3u);
  EXPECT_EQ(o.OAuth2().Scope().Count(), 2u);
  EXPECT_EQ(o.JWT().ProjectId(), "project-from-key-file");
}

TEST(GoogleCloudOptions, ListSettersCopyTheLines) {
  TqorHTTP_Google_Cloud_JWT_Options jwt;
  TqorStringList key({"-----BEGIN PRIVATE KEY-----", "abc", "-----END PRIVATE KEY-----"});
  jwt.SetPrivateKey(key);
  key.Add("changed later");
  key[1] = "xyz";
  EXPECT_EQ(jwt.PrivateKey().Lines(),
            (std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "abc", "-----END PRIVATE KEY-----"}));

  TqorHTTP_Google_Cloud_OAuth2_Options oauth2;
  oauth2.Scope().Add("old");
  TqorStringList scope({"s1", "s2"});
  oauth2.SetScope(scope);
  scope.Clear();
  EXPECT_EQ(oauth2.Scope().Lines(), (std::vector<std::string>{"s1", "s2"}));
}

TEST(GoogleCloudOptions, AssignFromAnotherClassRaisesAndChangesNothing) {
  TqorHTTP_Google_Cloud_Options filled;
  Fill(filled);
  TqorGoogleCloudLogFile log;
  TqorStringList list;
  struct Case {
    TqorPersistent* target;
    const TqorPersistent* source;
    const char* message;
  } cases[] = {
      {&filled.JWT(), &filled.OAuth2(),
       "Cannot assign a TqorHTTP_Google_Cloud_OAuth2_Options to a TqorHTTP_Google_Cloud_JWT_Options"},
      {&filled.OAuth2(), &filled.JWT(),
       "Cannot assign a TqorHTTP_Google_Cloud_JWT_Options to a TqorHTTP_Google_Cloud_OAuth2_Options"},
      {&filled, &filled.JWT(), "Cannot assign a TqorHTTP_Google_Cloud_JWT_Options to a TqorHTTP_Google_Cloud_Options"},
      {&filled.JWT(), &log, "Cannot assign a TqorGoogleCloudLogFile to a TqorHTTP_Google_Cloud_JWT_Options"},
      {&log, &filled, "Cannot assign a TqorHTTP_Google_Cloud_Options to a TqorGoogleCloudLogFile"},
      {&filled.JWT(), &list, "Cannot assign a TqorStringList to a TqorHTTP_Google_Cloud_JWT_Options"},
  };
  for (const auto& c : cases) {
    try {
      c.target->Assign(*c.source);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  TqorHTTP_Google_Cloud_Options expected;
  Fill(expected);
  EXPECT_EQ(filled.Authentication(), gcaJWT);
  EXPECT_EQ(filled.JWT().Subject(), expected.JWT().Subject());
  EXPECT_EQ(filled.JWT().PrivateKey(), expected.JWT().PrivateKey());
  EXPECT_EQ(filled.OAuth2().ClientSecret(), expected.OAuth2().ClientSecret());
  EXPECT_EQ(filled.OAuth2().Scope(), expected.OAuth2().Scope());
  EXPECT_FALSE(log.Enabled());
}

TEST(GoogleCloudLogFile, TakesAnySocketLogFile) {
  TqorSocketLogFile socketLog;
  socketLog.SetEnabled(true);
  socketLog.SetFileName("traffic.log");
  TqorTCPLogFile tcpLog;
  tcpLog.SetFileName("tcp.log");

  TqorGoogleCloudLogFile log;
  log.Assign(socketLog);
  EXPECT_TRUE(log.Enabled());
  EXPECT_EQ(log.FileName(), "traffic.log");
  log.Assign(tcpLog);
  EXPECT_FALSE(log.Enabled());
  EXPECT_EQ(log.FileName(), "tcp.log");

  // ... and the other way round.
  TqorSocketLogFile back;
  back.Assign(log);
  EXPECT_EQ(back.FileName(), "tcp.log");
}

}  // namespace
