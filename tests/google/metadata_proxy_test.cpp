// The metadata server of Google Cloud is reached directly, whatever the
// proxy settings say.

#include <gtest/gtest.h>

#include "google/qorHTTP_Google_Proxy.h"

namespace {

TEST(MetadataProxy, TheMetadataServerIsNeverProxied) {
  struct Case {
    std::string Host;
    TqorEnvironment Env;
    bool Metadata;
  };
  const std::vector<Case> cases = {
      {"metadata.google.internal", {}, true},
      {"METADATA.google.internal.", {}, true},
      {"169.254.169.254", {}, true},
      {"x.metadata.google.internal", {}, false},
      {"metadata", {}, false},
      {"fcm.googleapis.com", {}, false},
      {"meta.test", {{"GCE_METADATA_HOST", "meta.test:8080"}}, true},
      {"10.9.8.7", {{"GCE_METADATA_IP", "10.9.8.7"}}, true},
      {"::1", {{"GCE_METADATA_HOST", "[::1]:9000"}}, true},
      {"[::1]", {{"GCE_METADATA_HOST", "[::1]:9000"}}, true},
      {"meta.test", {{"GCE_METADATA_HOST", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(qorIsGoogleMetadataHost(c.Host, c.Env), c.Metadata);
  }

  const TqorEnvironment env = {{"ALL_PROXY", "socks5h://gw:1080"}, {"GCE_METADATA_HOST", "meta.test:8080"}};
  const TqorProxySettings s = qorWithoutMetadataProxy(qorProxySettingsFromEnvironment(env), env);
  EXPECT_FALSE(s.For("http://metadata.google.internal/computeMetadata/v1/").Enabled());
  EXPECT_FALSE(s.For("http://169.254.169.254/computeMetadata/v1/").Enabled());
  EXPECT_FALSE(s.For("http://meta.test:8080/computeMetadata/v1/").Enabled());
  EXPECT_TRUE(s.For("https://oauth2.googleapis.com/token").Enabled());
  // "*" stays a wildcard.
  const TqorProxySettings all =
      qorWithoutMetadataProxy(qorProxySettingsFromEnvironment(env, std::nullopt, std::string("*")), env);
  EXPECT_FALSE(all.For("https://oauth2.googleapis.com/token").Enabled());
}

}  // namespace
