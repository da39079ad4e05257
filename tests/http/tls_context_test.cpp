// The shared TLS contexts: what tells two configurations apart, one context
// per configuration, nothing kept from a failed build.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "common/qorBase_Classes.h"
#include "http/qorTCP_TLSContext.h"
#include "support/test_support.h"

namespace {

struct OptionChange {
  const char* What;
  std::function<void(TqorSocketTLS_Options& O, const TempDir& Dir)> Apply;
};

TEST(TLSContextKey, EveryOptionTheContextReadsMakesAnotherKey) {
  TempDir dir;
  for (const char* name : {"roots.pem", "other.pem", "client.pem", "client.key"})
    WriteFile(dir.File(name), std::string("contents of ") + name);
  const auto base = [&](TqorSocketTLS_Options& o) {
    o.SetRootCertFile(dir.File("roots.pem"));
    o.SetCertFile(dir.File("client.pem"));
    o.SetKeyFile(dir.File("client.key"));
    o.SetPassword("first secret");
  };
  TqorSocketTLS_Options first, same;
  base(first);
  base(same);
  const std::string key = qorTLSContextKey(first);
  EXPECT_EQ(qorTLSContextKey(same), key);
  EXPECT_EQ(key.find("first secret"), std::string::npos) << "the key password is in the key in clear";

  // ALPN is set on each session, not on the context.
  TqorSocketTLS_Options alpn;
  base(alpn);
  alpn.ALPNProtocols().Add("h2");
  EXPECT_EQ(qorTLSContextKey(alpn), key);

  const OptionChange changes[] = {
      {"protocol version", [](auto& o, auto&) { o.SetVersion(tls1_2); }},
      {"verification off", [](auto& o, auto&) { o.SetVerifyCertificate(false); }},
      {"verify depth", [](auto& o, auto&) { o.SetVerifyDepth(3); }},
      {"another trust file", [](auto& o, auto& d) { o.SetRootCertFile(d.File("other.pem")); }},
      {"the system trust store", [](auto& o, auto&) { o.SetRootCertFile(""); }},
      {"another client certificate", [](auto& o, auto& d) { o.SetCertFile(d.File("other.pem")); }},
      {"another client key", [](auto& o, auto& d) { o.SetKeyFile(d.File("other.pem")); }},
      {"another key password", [](auto& o, auto&) { o.SetPassword("second secret"); }},
      {"groups", [](auto& o, auto&) { o.OpenSSL_Options().SetCurveList("X25519"); }},
      {"the trust file rewritten",
       [](auto&, auto& d) { WriteFile(d.File("roots.pem"), "rewritten, and longer than before"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.What);
    TqorSocketTLS_Options o;
    base(o);
    c.Apply(o, dir);
    EXPECT_NE(qorTLSContextKey(o), key);
  }
}

TEST(SharedTLSContext, OneContextPerKeyAndNothingKeptFromAFailedBuild) {
  int builds = 0;
  const auto build = [&]() -> SSL_CTX* {
    ++builds;
    return SSL_CTX_new(TLS_client_method());
  };
  const uint64_t before = qorSharedTLSContextsBuilt();
  auto a = qorSharedTLSContext("one configuration", build);
  auto b = qorSharedTLSContext("one configuration", build);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  auto c = qorSharedTLSContext("another configuration", build);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(qorSharedTLSContextsBuilt() - before, 2u);

  const auto failing = [&]() -> SSL_CTX* {
    ++builds;
    throw Exception("Cannot load the root certificates");
  };
  EXPECT_THROW(qorSharedTLSContext("failing configuration", failing), Exception);
  auto d = qorSharedTLSContext("failing configuration", build);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(builds, 4);
}

TEST(SharedTLSContext, ADroppedContextLivesOnWhileAConnectionHoldsIt) {
  int builds = 0;
  const auto build = [&]() -> SSL_CTX* {
    ++builds;
    return SSL_CTX_new(TLS_client_method());
  };
  auto held = qorSharedTLSContext("held", build);
  // Enough other configurations to push the held one out.
  for (int i = 0; i < 64; ++i) qorSharedTLSContext("filler " + std::to_string(i), build);
  const int made = builds;
  SSL* session = SSL_new(held.get());
  EXPECT_NE(session, nullptr);
  SSL_free(session);
  auto again = qorSharedTLSContext("held", build);
  EXPECT_EQ(builds, made + 1);
  EXPECT_NE(again.get(), held.get());
}

}  // namespace
