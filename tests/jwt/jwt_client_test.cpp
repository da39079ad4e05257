#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/qorDateTime.h"
#include "jwt/qorHTTP_JWT_Client.h"
#include "jwt_test_keys.h"

namespace {

using namespace std::chrono;

struct Event {
  TqorPersistent* sender;
  std::string kind, a, b, data;
};

// A client with both handlers recording what they receive.
class JWTClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.SetOnAuthToken(
        [this](TqorPersistent* s, const std::string& type, const std::string& token, const std::string& data) {
          events.push_back({s, "token", type, token, data});
        });
    client.SetOnAuthTokenError(
        [this](TqorPersistent* s, const std::string& error, const std::string& description, const std::string& data) {
          events.push_back({s, "error", error, description, data});
        });
  }
  void TearDown() override { qorSetClock(nullptr); }

  static std::vector<std::string> Segments(const std::string& Token) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t dot; (dot = Token.find('.', start)) != std::string::npos; start = dot + 1)
      out.push_back(Token.substr(start, dot - start));
    out.push_back(Token.substr(start));
    return out;
  }
  static std::string PayloadText(const std::string& Token) {
    const TBytes b = Base64URLDecodeBytes(Segments(Token).at(1));
    return std::string(b.begin(), b.end());
  }

  TqorHTTPComponentClient_JWT client;
  std::vector<Event> events;
};

TEST_F(JWTClientTest, DefaultOptions) {
  auto& o = client.JWTOptions();
  EXPECT_EQ(o.Header().alg(), jwtNone);
  EXPECT_EQ(o.Header().typ(), "JWT");
  EXPECT_EQ(o.Payload().JSONText(), "{}");
  EXPECT_EQ(o.RefreshTokenAfter(), 0);
  EXPECT_EQ(o.OpenSSL_Options().APIVersion(), oslAPI_1_0);
  EXPECT_EQ(o.OpenSSL_Options().LibPath(), oslpNone);
  EXPECT_TRUE(o.Algorithms().HS().Secret().empty());
  EXPECT_TRUE(o.Algorithms().RS().PrivateKey().Empty());
  EXPECT_TRUE(o.Algorithms().ES().PrivateKey().Empty());
}

TEST_F(JWTClientTest, NoneGivesNoTokenAndStartReportsIt) {
  EXPECT_EQ(client.Sign(), "");
  client.Start();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sender, &client);
  EXPECT_EQ(events[0].kind, "error");
  EXPECT_EQ(events[0].a, "JWT Error");
  EXPECT_EQ(events[0].b, "JWT Token cannot be empty.");
  EXPECT_EQ(events[0].data, "");
}

TEST_F(JWTClientTest, StartDeliversTheSignedToken) {
  auto& o = client.JWTOptions();
  o.Header().Setalg(jwtHS256);
  o.Algorithms().HS().SetSecret("s3cr3t");
  o.Payload().Setiss("me");
  TqorHTTPComponentClientAuthToken_Base& source = client;  // as the request client sees it
  source.Start();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sender, &client);
  EXPECT_EQ(events[0].kind, "token");
  EXPECT_EQ(events[0].a, "Bearer");
  EXPECT_EQ(events[0].data, "");
  // HMAC is deterministic and the claims did not change.
  EXPECT_EQ(events[0].b, client.Sign());
  const auto seg = Segments(events[0].b);
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_EQ(seg[0], Base64URLEncodeText(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(seg[1], Base64URLEncodeText(R"({"iss":"me"})"));
  TqorHTTP_JWT_HMAC hmac;
  EXPECT_TRUE(hmac.ValidateHMAC256(seg[0], seg[1], seg[2], "s3cr3t"));
}

TEST_F(JWTClientTest, StartReportsSigningFailures) {
  client.JWTOptions().Header().Setalg(jwtRS256);
  client.JWTOptions().Algorithms().RS().PrivateKey().SetText("-----BEGIN PRIVATE KEY-----\nnope\n");
  try {
    client.Sign();
    ADD_FAILURE() << "Sign did not raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to load private key");
  }
  client.Start();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "error");
  EXPECT_EQ(events[0].a, "JWT Error");
  EXPECT_EQ(events[0].b, "Unable to load private key");

  // Without an error handler a failed Start is silent.
  client.SetOnAuthTokenError(nullptr);
  EXPECT_NO_THROW(client.Start());
}

TEST_F(JWTClientTest, HandlerExceptions) {
  client.JWTOptions().Header().Setalg(jwtHS512);
  client.JWTOptions().Algorithms().HS().SetSecret("k");
  client.SetOnAuthToken(
      [](TqorPersistent*, const std::string&, const std::string&, const std::string&) { throw Exception("boom"); });
  client.Start();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "error");
  EXPECT_EQ(events[0].a, "JWT Error");
  EXPECT_EQ(events[0].b, "boom");

  // What the error report raises leaves Start, as does anything that is not
  // of the general exception class.
  client.SetOnAuthTokenError([](TqorPersistent*, const std::string& e, const std::string& d, const std::string&) {
    throw Exception("Error " + e + ". " + d);
  });
  try {
    client.Start();
    ADD_FAILURE() << "Start did not raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error JWT Error. boom");
  }
  client.SetOnAuthToken([](TqorPersistent*, const std::string&, const std::string&, const std::string&) {
    throw std::logic_error("not ours");
  });
  EXPECT_THROW(client.Start(), std::logic_error);
}

TEST_F(JWTClientTest, RefreshTokenAfterSetsIssuedAtAndExpiry) {
  auto& o = client.JWTOptions();
  o.Header().Setalg(jwtHS256);
  o.Payload().Setiat(5);
  o.Payload().Setexp(6);
  // Zero keeps the caller's values.
  EXPECT_EQ(PayloadText(client.Sign()), R"({"iat":5,"exp":6})");
  o.Payload().Setiat(0);
  o.Payload().Setexp(0);
  EXPECT_EQ(PayloadText(client.Sign()), "{}");

  o.SetRefreshTokenAfter(1800);
  EXPECT_EQ(client.TokenRenewalSeconds(), 1800);
  o.Payload().Setiat(5);
  o.Payload().Setexp(6);
  qorSetClock([] { return system_clock::time_point(milliseconds(1700000000250)); });
  EXPECT_EQ(PayloadText(client.Sign()), R"({"iat":1700000000,"exp":1700001800})");
  EXPECT_EQ(o.Payload().iat(), 1700000000);

  // The two readings may fall on either side of a second boundary.
  int reads = 0;
  qorSetClock(
      [&reads] { return system_clock::time_point(milliseconds(reads++ == 0 ? 1700000000999 : 1700000001001)); });
  client.Sign();
  EXPECT_EQ(o.Payload().iat(), 1700000000);
  EXPECT_EQ(o.Payload().exp(), 1700001801);
}

TEST_F(JWTClientTest, SameClaimsSameTokenExceptForECDSA) {
  auto& o = client.JWTOptions();
  o.Payload().Setsub("x");
  o.Algorithms().HS().SetSecret("k");
  o.Algorithms().RS().PrivateKey().SetText(JWTTestKeys::Private("rsa"));
  o.Algorithms().ES().PrivateKey().SetText(JWTTestKeys::Private("p256"));
  for (auto alg : {jwtHS256, jwtRS256, jwtES256}) {
    o.Header().Setalg(alg);
    const std::string t1 = client.Sign(), t2 = client.Sign();
    if (alg == jwtES256)
      EXPECT_NE(t1, t2);
    else
      EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1.find_first_of("+/=\r\n"), std::string::npos);
    EXPECT_EQ(Segments(t1).size(), 3u);
  }
}

TEST_F(JWTClientTest, AssignCopiesEverythingButExtraMembers) {
  TqorHTTP_JWT_Client_Options src;
  src.Header().Setalg(jwtES384);
  src.Header().Settyp("at+jwt");
  src.Header().Setkid("kid-1");
  src.Header().AddKeyValue("x", "1");
  src.Payload().Setiss("i");
  src.Payload().Setsub("s");
  src.Payload().Setaud("a");
  src.Payload().Setjti("j");
  src.Payload().Setiat(1);
  src.Payload().Setexp(2);
  src.Payload().Setnbf(3);
  src.Payload().AddKeyValue("scope", "x");
  src.Algorithms().HS().SetSecret("hs");
  src.Algorithms().RS().PrivateKey().SetText("rs1\nrs2");
  src.Algorithms().ES().PrivateKey().SetText("es1\r\nes2\r\n");
  src.SetRefreshTokenAfter(900);
  src.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  src.OpenSSL_Options().SetLibPath(oslpCustomPath);
  src.OpenSSL_Options().SetLibPathCustom("/opt/ssl");

  client.SetJWTOptions(src);
  auto& o = client.JWTOptions();
  EXPECT_EQ(o.Header().JSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"kid-1"})");
  EXPECT_EQ(o.Payload().JSONText(), R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})");
  EXPECT_EQ(o.Algorithms().HS().Secret(), "hs");
  EXPECT_EQ(o.Algorithms().RS().PrivateKey().Lines(), (std::vector<std::string>{"rs1", "rs2"}));
  EXPECT_EQ(o.Algorithms().ES().PrivateKey().Text(), "es1\r\nes2\r\n");
  EXPECT_EQ(o.RefreshTokenAfter(), 900);
  EXPECT_EQ(o.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(o.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(o.OpenSSL_Options().LibPathCustom(), "/opt/ssl");

  // Option objects are owned and copied, never shared.
  src.Algorithms().HS().SetSecret("changed");
  EXPECT_EQ(o.Algorithms().HS().Secret(), "hs");

  TqorHTTP_JWT_Client_HS_Options hs;
  EXPECT_THROW(client.JWTOptions().Assign(hs), EConvertError);
  EXPECT_THROW(client.JWTOptions().Algorithms().RS().Assign(src.Algorithms().ES()), EConvertError);
}

TEST_F(JWTClientTest, OpenSSLOptionsSelectNothing) {
  // OpenSSL is linked: a custom library folder or another generation changes
  // nothing about signing.
  auto& o = client.JWTOptions();
  o.Header().Setalg(jwtHS256);
  o.Algorithms().HS().SetSecret("k");
  const std::string reference = client.Sign();
  o.OpenSSL_Options().SetAPIVersion(oslAPI_1_1);
  o.OpenSSL_Options().SetLibPath(oslpCustomPath);
  o.OpenSSL_Options().SetLibPathCustom("/nonexistent");
  EXPECT_EQ(client.Sign(), reference);
}

}  // namespace
