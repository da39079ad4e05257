// End to end through SendMessage against the Google emulator (token endpoint
// and FCM send over HTTP/2 with TLS, PyJWT checking every signature), and
// against the OAuth2 authorization-server peer for the OAuth2 route.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulator_fixture.h"
#include "google/qorHTTP.h"
#include "oauth/oauth_test_support.h"
#include "support/google_emulator.h"
#include "support/json_lines.h"
#include "support/system_proxy.h"
#include "support/test_support.h"
#include "support/token_fakes.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace emulator_fixture;

const std::string kScope = "https://www.googleapis.com/auth/firebase.messaging";
const std::string kPayload = R"({"message": {"topic": "news", "notification": {"title": "Hi", "body": "There"}}})";

class FCMEmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FMaterial = new Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }

  void Start(std::vector<std::string> Extra = {}) {
    Extra.insert(Extra.end(), {"--project", "demo-project", "--project", "a/b c"});
    emulator = std::make_unique<Emulator>(*FMaterial, Extra);
  }
  // A service-account client; the subject switches to the exchange route.
  std::unique_ptr<EmulatedFCMClient> ServiceAccount(const std::string& Subject) {
    auto c = std::make_unique<EmulatedFCMClient>();
    c->Base = emulator->Base();
    c->Roots = FMaterial->CA.CAFile();
    auto& j = c->GoogleCloudOptions().JWT();
    c->GoogleCloudOptions().SetAuthentication(gcaJWT);
    j.SetClientEmail(kEmail);
    j.SetPrivateKeyId(kKid);
    j.PrivateKey().SetText(ReadFile(FMaterial->AccountKey));
    j.SetSubject(Subject);
    return c;
  }

  static Material* FMaterial;
  TestClock clock;
  std::unique_ptr<Emulator> emulator;
};

Material* FCMEmulatorTest::FMaterial = nullptr;

TEST_F(FCMEmulatorTest, ServiceAccountExchangesOnceAndAgainAfterExpiry) {
  Start({"--token-lifetime", "30", "--subject", kSubject});
  auto c = ServiceAccount(kSubject);

  const std::string first = c->SendMessage("demo-project", kPayload);
  EXPECT_NE(first.find("\"name\": \"projects/demo-project/messages/1\""), std::string::npos) << first;
  auto all = emulator->Requests();
  ASSERT_EQ(all.size(), 2u) << emulator->Log();
  const json token = all[0];
  const json send = all[1];
  ASSERT_EQ(token["kind"], "token");
  EXPECT_TRUE(token["ok"].get<bool>()) << token.dump();
  EXPECT_EQ(token["body_format"], "json");
  const json claims = token["assertion"]["claims"];
  EXPECT_EQ(claims["iss"], kEmail);
  EXPECT_EQ(claims["sub"], kSubject);
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(claims["scope"], kScope);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 1800);
  EXPECT_EQ(token["assertion"]["header"]["kid"], kKid);
  EXPECT_EQ(token["assertion"]["header"]["alg"], "RS256");
  // The body exactly as the exchange writes it.
  const std::string body = Body(token);
  const std::string assertion = json::parse(body)["assertion"];
  EXPECT_EQ(body,
            "{\"assertion\": \"" + assertion + "\", \"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\"}");
  EXPECT_EQ(Header(token, "content-type"), "");
  // The token request itself carries a self-signed JWT of the same account.
  EXPECT_EQ(token["bearer_jwt"]["claims"]["iss"], kEmail);

  EXPECT_EQ(send["auth"], "access_token");
  EXPECT_EQ(Header(send, "authorization"), "Bearer " + token["access_token"].get<std::string>());
  EXPECT_EQ(c->JWTToken(), token["access_token"]);

  // Within the lifetime: no exchange.
  clock.Advance(29s);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  all = emulator->Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["kind"], "send");
  EXPECT_EQ(Header(all[2], "authorization"), Header(send, "authorization"));

  // After it: a new exchange with a newly signed JWT.
  clock.Advance(2s);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/3"), std::string::npos);
  all = emulator->Requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3]["kind"], "token");
  EXPECT_TRUE(all[3]["ok"].get<bool>()) << all[3].dump();
  EXPECT_GE(all[3]["assertion"]["claims"]["iat"].get<int64_t>(), claims["iat"].get<int64_t>() + 31);
  EXPECT_NE(all[3]["access_token"], token["access_token"]);
  EXPECT_EQ(Header(all[4], "authorization"), "Bearer " + all[3]["access_token"].get<std::string>());
  EXPECT_TRUE(all[4]["ok"].get<bool>());
}

// The token endpoint on another host than FCM: a renewal must not cost the
// kept FCM connection.
TEST_F(FCMEmulatorTest, TokenRenewalKeepsTheFCMConnection) {
  Start({"--token-lifetime", "30", "--subject", kSubject, "--ports", "2", "--clock-skew", "300"});
  auto c = ServiceAccount(kSubject);
  c->TokenBase = emulator->Base(1);

  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/" + std::to_string(i)), std::string::npos);
    clock.Advance(31s);  // each send after the first renews the token
  }
  ASSERT_EQ(emulator->Requests("token").size(), 3u);
  const auto sends = emulator->Requests("send");
  ASSERT_EQ(sends.size(), 3u);
  for (const json& s : sends) EXPECT_EQ(s["port"], emulator->Port(0)) << s.dump();
  EXPECT_EQ(emulator->ConnectionsOn(emulator->Port(0)), 1u) << "the FCM connection was dropped by a token renewal";
  EXPECT_EQ(sends[0]["conn"], sends[2]["conn"]);
}

TEST_F(FCMEmulatorTest, TrafficLogKeepsTheSecretsOut) {
  Start();
  auto c = ServiceAccount(kSubject);
  TempDir logs;
  c->LogFile().SetEnabled(true);
  c->LogFile().SetFileName(logs.File("traffic.log"));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  const std::string log = ReadFile(logs.File("traffic.log"));
  EXPECT_NE(log.find("messages:send"), std::string::npos) << log;
  const json token = emulator->Requests("token").at(0);
  const std::string assertion = json::parse(Body(token))["assertion"];
  for (const std::string& secret :
       {token["access_token"].get<std::string>(), assertion, assertion.substr(assertion.rfind('.') + 1),
        c->GoogleCloudOptions().JWT().PrivateKey()[1]})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log: " << secret.substr(0, 12);
}

TEST_F(FCMEmulatorTest, SelfSignedRouteSendsTheJWTItself) {
  Start({"--fcm-audience", "https://fcm.googleapis.com"});
  auto c = ServiceAccount("");
  std::vector<std::pair<TqorPersistent*, std::string>> events;
  c->SetOnAuthToken([&events](TqorPersistent* Sender, const std::string& Type, const std::string&, const std::string&) {
    events.emplace_back(Sender, Type);
  });

  for (int i = 1; i <= 2; ++i) {
    const std::string reply = c->SendMessage("demo-project", kPayload);
    EXPECT_NE(reply.find("messages/" + std::to_string(i)), std::string::npos) << reply;
  }
  EXPECT_TRUE(emulator->Requests("token").empty());
  const auto sends = emulator->Requests("send");
  ASSERT_EQ(sends.size(), 2u);
  for (const json& s : sends) {
    EXPECT_EQ(s["auth"], "self_signed_jwt");
    const json claims = s["bearer_jwt"]["claims"];
    EXPECT_EQ(claims["aud"], "https://fcm.googleapis.com");
    EXPECT_EQ(claims["iss"], kEmail);
    EXPECT_EQ(claims["sub"], kEmail);
    EXPECT_FALSE(claims.contains("scope"));
  }
  // One JWT for both sends (renewed after half of Expiry), reported with the
  // Google client as Sender.
  EXPECT_EQ(Header(sends[0], "authorization"), Header(sends[1], "authorization"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, c.get());
  EXPECT_EQ(events[0].second, "Bearer");
}

TEST_F(FCMEmulatorTest, ErrorRepliesComeBackAsText) {
  // Clock moves stay within the emulator's allowance for iat.
  Start({"--token-lifetime", "10"});
  auto c = ServiceAccount(kSubject);
  struct Case {
    const char* Name;
    std::string Project, Payload, Expect, RawProject;
  };
  const Case cases[] = {
      {"unknown project", "other-project", kPayload, "\"status\": \"NOT_FOUND\"", "other-project"},
      {"not a message", "demo-project", "[1, 2]", "\"status\": \"INVALID_ARGUMENT\"", "demo-project"},
      {"empty project", "", kPayload, "\"status\": \"NOT_FOUND\"", ""},
      {"slash and space", "a/b c", kPayload, "\"name\": \"projects/a/b c/messages/", "a%2Fb%20c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string reply = c->SendMessage(k.Project, k.Payload);
    EXPECT_NE(reply.find(k.Expect), std::string::npos) << reply;
    const json last = emulator->Requests("send").back();
    EXPECT_EQ(last["project_raw"], k.RawProject);
    EXPECT_EQ(last["path"], "/v1/projects/" + k.RawProject + "/messages:send");
    EXPECT_EQ(Body(last), k.Payload);
  }
  // A refused token and its text.
  c->Clear();
  c->GoogleCloudOptions().JWT().SetSubject("");
  c->GoogleCloudOptions().JWT().SetAPI_Endpoint("https://elsewhere.example");
  clock.Advance(11s);
  const std::string refused = c->SendMessage("demo-project", kPayload);
  EXPECT_NE(refused.find("\"status\": \"UNAUTHENTICATED\""), std::string::npos) << refused;
}

TEST_F(FCMEmulatorTest, PayloadReachesTheServiceAsUTF8) {
  Start();
  auto c = ServiceAccount(kSubject);
  const std::string payload = "{\"message\": {\"topic\": \"n\",\r\n \"data\": {\"t\": \"Grüße, €uro ✓ 😀\"}}}";
  EXPECT_NE(c->SendMessage("demo-project", payload).find("messages/1"), std::string::npos);
  const json send = emulator->Requests("send").back();
  EXPECT_EQ(Body(send), payload);
  EXPECT_EQ(send["message"]["data"]["t"], "Grüße, €uro ✓ 😀");
}

TEST_F(FCMEmulatorTest, TokenReplyShapes) {
  Start({"--subject", kSubject, "--token-lifetime", "10"});
  auto c = ServiceAccount(kSubject);

  // No expires_in: the token serves one second.
  emulator->ShapeTokenReply({{"omit_expires_in", true}});
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  clock.Advance(500ms);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  EXPECT_EQ(emulator->Requests("token").size(), 1u);
  clock.Advance(600ms);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/3"), std::string::npos);
  EXPECT_EQ(emulator->Requests("token").size(), 2u);

  // An expires_in that is not an integer: the token is kept, the error raised.
  clock.Advance(11s);
  const TDateTime before = c->JWTExpires();
  emulator->ShapeTokenReply({{"expires_in", "soon"}});
  EXPECT_THROW(c->SendMessage("demo-project", kPayload), EConvertError);
  EXPECT_EQ(c->JWTToken(), emulator->Requests("token").back()["access_token"]);
  EXPECT_EQ(c->JWTExpires(), before);

  // Huge lifetimes saturate: the token serves for a long time, and the
  // expiry lies ahead of the clock, not anywhere.
  for (const json& huge : {json(9223372036854775807LL), json("99999999999999999999999"), json(1e300)}) {
    SCOPED_TRACE(huge.dump());
    auto c2 = ServiceAccount(kSubject);
    emulator->ShapeTokenReply({{"expires_in", huge}});
    EXPECT_NE(c2->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
    const double days = c2->JWTExpires() - qorNowUTC();
    EXPECT_NEAR(days, static_cast<double>(qorMaxTokenLifetime) / 86400.0, 1.0 / 86400.0);
  }
}

// The token endpoint's refusal stops the send: its error and description are
// the message, and nothing reaches FCM (no request carrying the JWT that was
// meant for the token endpoint).
TEST_F(FCMEmulatorTest, AFailedExchangeStopsTheSendWithTheEndpointsError) {
  Start({"--subject", kSubject});
  const struct {
    const char* Name;
    std::function<void(EmulatedFCMClient&)> Setup;
    std::string Error, Description;
  } cases[] = {
      {"a key the account does not have",
       [](EmulatedFCMClient& C) {
         std::string other;
         const std::string pem = FMaterial->Dir.File("other.pem");
         ASSERT_EQ(RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                               "-out", pem},
                              &other),
                   0)
             << other;
         C.GoogleCloudOptions().JWT().PrivateKey().SetText(ReadFile(pem));
       },
       "invalid_grant", "Invalid JWT Signature."},
      {"an unknown account",
       [](EmulatedFCMClient& C) { C.GoogleCloudOptions().JWT().SetClientEmail("nobody@demo-project.example"); },
       "invalid_grant", "Invalid grant: account not found"},
      {"an error object without description",
       [this](EmulatedFCMClient&) {
         emulator->ShapeTokenReply({{"status", 400}, {"body", R"({"error": "invalid_grant"})"}});
       },
       "invalid_grant", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = ServiceAccount(kSubject);
    k.Setup(*c);
    const size_t tokens = emulator->Requests("token").size();
    try {
      c->SendMessage("demo-project", kPayload);
      ADD_FAILURE() << "no error";
    } catch (const EAuthenticationError& e) {
      EXPECT_EQ(e.Error(), k.Error);
      EXPECT_EQ(e.ErrorDescription(), k.Description);
      const std::string msg = e.what();
      EXPECT_NE(msg.find(k.Error), std::string::npos) << msg;
      EXPECT_NE(msg.find(k.Description), std::string::npos) << msg;
      EXPECT_NE(msg.find("Check the key file"), std::string::npos) << msg;
    }
    EXPECT_EQ(emulator->Requests("token").size(), tokens + 1);
    EXPECT_EQ(c->JWTToken(), "");
    EXPECT_TRUE(emulator->Requests("send").empty()) << emulator->Requests("send").back().dump();
  }
}

// The exchange reply is read as JSON: string escapes are decoded, and a reply
// that is not one whole JSON object, or whose token is null, carries no
// token, so the send stops with the reason instead of sending a guess.
TEST_F(FCMEmulatorTest, TheExchangeReplyIsReadAsJSON) {
  Start({"--subject", kSubject});
  const struct {
    const char* Name;
    std::string Body;
    std::string Token;  // empty: the send stops
  } cases[] = {
      {"escapes decoded", R"({"access_token": "ya29.a\/b\u0041", "expires_in": 60})", "ya29.a/bA"},
      {"cut off", R"({"access_token": "ya29.cut", "expires_in": 60)", ""},
      {"trailing text", R"({"access_token": "ya29.more"} {})", ""},
      {"null token", R"({"access_token": null, "expires_in": 60})", ""},
      {"an array", R"([{"access_token": "ya29.arr"}])", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = ServiceAccount(kSubject);
    emulator->ShapeTokenReply({{"status", 200}, {"body", k.Body}});
    const size_t sends = emulator->Requests("send").size();
    if (!k.Token.empty()) {
      c->SendMessage("demo-project", kPayload);
      EXPECT_EQ(c->JWTToken(), k.Token);
      ASSERT_EQ(emulator->Requests("send").size(), sends + 1);
      EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"), "Bearer " + k.Token);
      continue;
    }
    try {
      c->SendMessage("demo-project", kPayload);
      ADD_FAILURE() << "sent with a token from " << k.Body;
    } catch (const EAuthenticationError& e) {
      EXPECT_NE(std::string(e.what()).find("holds no access token"), std::string::npos) << e.what();
    }
    EXPECT_EQ(c->JWTToken(), "");
    EXPECT_EQ(emulator->Requests("send").size(), sends);
  }
}

TEST_F(FCMEmulatorTest, AFailedTokenRequestClearsTheCache) {
  Start({"--token-lifetime", "30"});
  auto c = ServiceAccount(kSubject);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  ASSERT_FALSE(c->JWTToken().empty());
  clock.Advance(31s);
  emulator->Stop();
  EXPECT_THROW(c->SendMessage("demo-project", kPayload), Exception);
  EXPECT_EQ(c->JWTToken(), "");
  EXPECT_EQ(c->JWTExpires(), 0);
}

TEST_F(FCMEmulatorTest, ClearMakesANewJWTClientAndReusesTheCachedToken) {
  Start({"--fcm-audience", "https://fcm.googleapis.com", "--token-lifetime", "10"});
  auto c = ServiceAccount(kSubject);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  const std::string exchanged = Header(emulator->Requests("send").back(), "authorization");

  c->Clear();
  EXPECT_EQ(c->HTTPClient(), nullptr);
  c->GoogleCloudOptions().JWT().SetSubject("");
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  EXPECT_EQ(emulator->Requests("token").size(), 1u);
  EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"), exchanged);

  // Once the cached token has expired, the new JWT client's self-signed
  // claims (made from the options after Clear) carry the send.
  clock.Advance(11s);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/3"), std::string::npos);
  EXPECT_EQ(emulator->Requests("token").size(), 1u);
  const json last = emulator->Requests("send").back();
  EXPECT_EQ(last["auth"], "self_signed_jwt");
  EXPECT_EQ(last["bearer_jwt"]["claims"]["aud"], "https://fcm.googleapis.com");
}

TEST_F(FCMEmulatorTest, RefreshTokenInServiceAccountModeOnlyExchanges) {
  Start();
  auto c = ServiceAccount(kSubject);
  EXPECT_FALSE(c->RefreshToken("stored-refresh-token"));
  EXPECT_EQ(c->OAuth2Client(), nullptr);
  EXPECT_EQ(emulator->Requests("token").size(), 1u);
  EXPECT_TRUE(emulator->Requests("send").empty());
}

TEST_F(FCMEmulatorTest, SigningErrorsReachTheListenersBeforeTheRequestEnds) {
  Start();
  auto c = ServiceAccount("");
  c->GoogleCloudOptions().JWT().PrivateKey().SetText("not a key");
  std::vector<std::string> errors;
  TqorPersistent* sender = nullptr;
  c->SetOnAuthTokenError(
      [&](TqorPersistent* Sender, const std::string& Error, const std::string& Description, const std::string&) {
        sender = Sender;
        errors = {Error, Description};
      });
  EXPECT_EQ(c->SendMessage("demo-project", kPayload), "");
  EXPECT_EQ(sender, c.get());
  EXPECT_EQ(errors, (std::vector<std::string>{"JWT Error", "Unable to load private key"}));
  EXPECT_TRUE(emulator->Requests("send").empty());
}

// Fields corrected in the same run reach the next send: a new JWT client
// from the options now; the cached exchange token stays only while the
// account and key that produced it stay.
TEST_F(FCMEmulatorTest, ChangedServiceAccountFieldsTakeEffectAtTheNextSend) {
  Start({"--subject", kSubject, "--subject", "other@example.com", "--fcm-audience", "https://fcm.googleapis.com"});
  const std::string pem = ReadFile(FMaterial->AccountKey);
  const struct {
    const char* Name;
    std::function<void(TqorHTTP_Google_Cloud_JWT_Options&)> Change;
    bool NewExchange;  // the cached token belongs to another account or key now
    bool Refused;      // the token endpoint refuses the new values
  } cases[] = {
      {"same values written again", [&](auto& J) { J.PrivateKey().SetText(pem); }, false, false},
      {"subject", [](auto& J) { J.SetSubject("other@example.com"); }, false, false},
      {"key id", [](auto& J) { J.SetPrivateKeyId("fedcba9876543210"); }, true, true},
      {"private key, same key with other line ends", [&](auto& J) { J.PrivateKey().SetText(pem + "\r\n"); }, true,
       false},
      {"expiry", [](auto& J) { J.SetExpiry(1200); }, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = ServiceAccount(kSubject);
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
    const size_t tokens = emulator->Requests("token").size(), sends = emulator->Requests("send").size();
    const std::string first = Header(emulator->Requests("send").back(), "authorization");
    TqorHTTPComponentClient_JWT* before = c->JWTClient();
    k.Change(c->GoogleCloudOptions().JWT());
    if (k.Refused) {
      EXPECT_THROW(c->SendMessage("demo-project", kPayload), EAuthenticationError);
      EXPECT_EQ(emulator->Requests("send").size(), sends);
    } else {
      EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
      const std::string second = Header(emulator->Requests("send").back(), "authorization");
      EXPECT_EQ(second == first, !k.NewExchange) << second;
    }
    EXPECT_EQ(emulator->Requests("token").size(), tokens + (k.NewExchange ? 1 : 0));
    if (k.NewExchange) {
      const json exchange = emulator->Requests("token").back();
      EXPECT_EQ(exchange["ok"].get<bool>(), !k.Refused) << exchange.dump();
      EXPECT_EQ(exchange["assertion"]["header"]["kid"], c->GoogleCloudOptions().JWT().PrivateKeyId());
    }
    if (std::string(k.Name) == "same values written again") {
      EXPECT_EQ(c->JWTClient(), before);
    }
  }

  // A key that cannot sign, then the right one loaded in the same run.
  {
    auto c = ServiceAccount(kSubject);
    c->GoogleCloudOptions().JWT().PrivateKey().SetText("not a key");
    try {
      c->SendMessage("demo-project", kPayload);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unable to load private key");
    }
    c->GoogleCloudOptions().JWT().PrivateKey().SetText(pem);
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
  }

  // The claims follow the fields: a subject given after a first self-signed
  // send brings the exchange claims; an emptied one brings back the
  // self-signed ones once no cached token serves.
  auto c = ServiceAccount("");
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
  EXPECT_EQ(emulator->Requests("send").back()["auth"], "self_signed_jwt");
  c->GoogleCloudOptions().JWT().SetSubject(kSubject);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
  const json exchange = emulator->Requests("token").back();
  EXPECT_TRUE(exchange["ok"].get<bool>()) << exchange.dump();
  EXPECT_EQ(exchange["assertion"]["claims"]["sub"], kSubject);
  EXPECT_EQ(exchange["assertion"]["claims"]["scope"], kScope);
  EXPECT_EQ(emulator->Requests("send").back()["auth"], "access_token");

  // Another account: the cached token of the first one is not sent for it.
  const size_t tokens = emulator->Requests("token").size();
  c->GoogleCloudOptions().JWT().SetClientEmail("nobody@demo-project.example");
  EXPECT_THROW(c->SendMessage("demo-project", kPayload), EAuthenticationError);
  EXPECT_EQ(emulator->Requests("token").size(), tokens + 1);
  EXPECT_EQ(emulator->Requests("token").back()["assertion"]["claims"]["iss"], "nobody@demo-project.example");
  // Back to the right one: a new exchange, and the send goes out.
  c->GoogleCloudOptions().JWT().SetClientEmail(kEmail);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
  EXPECT_EQ(emulator->Requests("token").size(), tokens + 2);
}

// A cached exchange token that FCM refuses is dropped: one new exchange and
// one more send; a refusal of that one too is the result.
TEST_F(FCMEmulatorTest, ACachedTokenFCMRefusesIsExchangedOnceMore) {
  Start({"--subject", kSubject});
  auto c = ServiceAccount(kSubject);
  auto control = [&](const std::string& Path, const json& Body) {
    TqorHTTPClient client;
    client.TLSOptions().SetRootCertFile(FMaterial->CA.CAFile());
    TqorMemoryStream body(Body.dump());
    const std::string reply = client.Post(emulator->Base() + Path, &body);
    ASSERT_NE(reply.find("\""), std::string::npos) << reply;
  };
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  const std::string revoked = c->JWTToken();

  // Revoked behind our back: recovered within the same send.
  control("/control/expire-all", json::object());
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  auto tokens = emulator->Requests("token");
  auto sends = emulator->Requests("send");
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(Header(sends[1], "authorization"), "Bearer " + revoked);
  EXPECT_EQ(sends[1]["status"], 401);
  EXPECT_EQ(Header(sends[2], "authorization"), "Bearer " + tokens[1]["access_token"].get<std::string>());
  EXPECT_NE(c->JWTToken(), revoked);

  // Refused twice: the second refusal is the result, with no third try.
  control("/control/refuse-sends", {{"count", 2}});
  const std::string refused = c->SendMessage("demo-project", kPayload);
  EXPECT_NE(refused.find("UNAUTHENTICATED"), std::string::npos) << refused;
  EXPECT_EQ(emulator->Requests("token").size(), 3u);
  EXPECT_EQ(emulator->Requests("send").size(), 5u);

  // A token just exchanged for this send is not exchanged again on a refusal.
  auto fresh = ServiceAccount(kSubject);
  control("/control/refuse-sends", {{"count", 1}});
  const std::string again = fresh->SendMessage("demo-project", kPayload);
  EXPECT_NE(again.find("UNAUTHENTICATED"), std::string::npos) << again;
  EXPECT_EQ(emulator->Requests("token").size(), 4u);
  EXPECT_EQ(emulator->Requests("send").size(), 6u);

  // Other error statuses are results as they stand.
  const std::string missing = c->SendMessage("other-project", kPayload);
  EXPECT_NE(missing.find("NOT_FOUND"), std::string::npos) << missing;
  EXPECT_EQ(emulator->Requests("token").size(), 4u);
  EXPECT_EQ(emulator->Requests("send").size(), 7u);
}

// The OAuth2 route against the authorization-server peer. The emulator knows
// only the tokens it issued, so a send with the OAuth2 token is refused; what
// matters is which token went out.
class OAuth2RouteTest : public FCMEmulatorTest {
 protected:
  std::unique_ptr<EmulatedFCMClient> Mixed() {
    auto c = ServiceAccount(kSubject);
    c->AuthURL = authServer.HttpURL("/authorize");
    c->TokenURL = authServer.HttpsURL("/token");
    c->Roots = bundle;
    c->GoogleCloudOptions().OAuth2().SetClientId("client-1");
    c->GoogleCloudOptions().OAuth2().SetClientSecret("s3cret");
    return c;
  }
  void SetUp() override {
    bundle = dir.File("roots.pem");
    WriteFile(bundle, ReadFile(FMaterial->CA.CAFile()) + ReadFile(authServer.CAFile()));
  }
  AuthServerPeer authServer;
  TempDir dir;
  std::string bundle;
};

TEST_F(OAuth2RouteTest, SelfSignedAndRefreshedTokensStayWithTheirRoutes) {
  Start({"--fcm-audience", "https://fcm.googleapis.com"});
  auto c = Mixed();
  c->GoogleCloudOptions().JWT().SetSubject("");
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  EXPECT_EQ(emulator->Requests("send").back()["auth"], "self_signed_jwt");

  // To the OAuth2 route: the refresh brings the user's token, and that one goes out.
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  EXPECT_TRUE(c->RefreshToken("stored-refresh-token"));
  const std::string reply = c->SendMessage("demo-project", kPayload);
  EXPECT_NE(reply.find("UNAUTHENTICATED"), std::string::npos) << reply;
  const std::string user = Header(emulator->Requests("send").back(), "authorization");
  EXPECT_EQ(user.rfind("Bearer at-", 0), 0u) << user;
  bool refreshed = false;
  for (const auto& r : authServer.Requests())
    if (r["path"] == "/token" &&
        r["body"].get<std::string>().find("refresh_token=stored-refresh-token") != std::string::npos)
      refreshed = true;
  EXPECT_TRUE(refreshed);

  // And back, while the self-signed JWT's interval has not run out: the
  // user's token is dropped and a JWT of the service account goes out.
  c->GoogleCloudOptions().SetAuthentication(gcaJWT);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  EXPECT_EQ(emulator->Requests("send").back()["auth"], "self_signed_jwt");
  EXPECT_TRUE(emulator->Requests("token").empty());
}

// A failed sign-in ends the send as soon as the failure is known, with its
// error; nothing reaches FCM. The browser is a plain HTTP client that follows
// the redirects to our listener.
// The client's proxy reaches the sign-in's token requests and the sends
// alike: the proxy tunnels to both servers.
TEST_F(OAuth2RouteTest, TheSignInsTokenRequestsAndTheSendsTakeTheClientsProxy) {
  Start({"--fcm-audience", "https://fcm.googleapis.com"});
  std::string why;
  auto proxy = SystemProxy::Start(dir, {SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.11", ""}, why);
  if (!proxy) GTEST_SKIP() << why;
  auto c = Mixed();
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  c->SetProxy(qorProxySettingsFromEnvironment({{"HTTPS_PROXY", proxy->URL("http", "alice", "s3cret")}}));
  EXPECT_TRUE(c->RefreshToken("stored-refresh-token"));
  c->SendMessage("demo-project", kPayload);
  ASSERT_FALSE(emulator->Requests("send").empty());
  const std::string authPort = authServer.HttpsURL("").substr(authServer.HttpsURL("").rfind(':'));
  EXPECT_EQ(proxy->Count("CONNECT 127.0.0.1" + authPort + " "), 1u) << proxy->LogText();
  EXPECT_EQ(proxy->Count("CONNECT 127.0.0.1:" + std::to_string(emulator->Port()) + " "), 1u) << proxy->LogText();
  ASSERT_FALSE(authServer.Requests().empty());
  EXPECT_EQ(authServer.Requests().back()["peer"], "127.0.0.11");
}

TEST_F(OAuth2RouteTest, AFailedSignInEndsTheWaitAtOnceAndSendsNothing) {
  Start();
  const std::string browser = dir.File("follow.sh");
  WriteFile(browser, "#!/bin/sh\n" + PeerPython() +
                         " - \"$1\" >/dev/null 2>&1 <<'EOF' &\n"
                         "import sys, urllib.request\n"
                         "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
                         "except Exception:\n    pass\n"
                         "EOF\n"
                         "exit 0\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  UseBrowserWithoutDesktop(browser);

  const struct {
    const char* Name;
    std::string AuthPath, Secret, Error;
  } cases[] = {
      {"wrong client secret", "/authorize", "wrong", "invalid_client"},
      {"consent denied", "/authorize/deny", "s3cret", "access_denied"},
      {"error redirect", "/authorize/error/server_error", "s3cret", "server_error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = Mixed();
    c->AuthURL = authServer.HttpURL(k.AuthPath);
    c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
    c->GoogleCloudOptions().OAuth2().SetClientSecret(k.Secret);
    const auto start = std::chrono::steady_clock::now();
    try {
      c->SendMessage("demo-project", kPayload);
      ADD_FAILURE() << "no error";
    } catch (const EAuthenticationError& e) {
      EXPECT_EQ(e.Error(), k.Error);
      EXPECT_NE(std::string(e.what()).find(k.Error), std::string::npos) << e.what();
    }
    // Well under the 60 s the wait would allow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(emulator->Requests("send").empty());
  }

  // The secret corrected in the same run: the next send signs in with it.
  auto c = Mixed();
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  c->GoogleCloudOptions().OAuth2().SetClientSecret("wrong");
  EXPECT_THROW(c->SendMessage("demo-project", kPayload), EAuthenticationError);
  c->GoogleCloudOptions().OAuth2().SetClientSecret("s3cret");
  const std::string reply = c->SendMessage("demo-project", kPayload);
  // The emulator knows no token of the authorization server: what matters is
  // that the user's token went out.
  EXPECT_NE(reply.find("UNAUTHENTICATED"), std::string::npos) << reply;
  ASSERT_EQ(emulator->Requests("send").size(), 1u);
  EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization").rfind("Bearer at-", 0), 0u);
  const auto exchanges = authServer.Requests();
  ASSERT_FALSE(exchanges.empty());
  EXPECT_NE(exchanges.back()["body"].get<std::string>().find("client_secret=s3cret"), std::string::npos);
  c->OAuth2Client()->Stop();
}

TEST_F(OAuth2RouteTest, BrowserSignInThenSend) {
  Start();
  const std::string dom = dir.File("dom.html");
  UseBrowserWithoutDesktop(PeerScript("browser.sh"), dom);
  setenv("TMPDIR", dir.Path().c_str(), 1);

  auto c = Mixed();
  // A service-account send first: its exchanged token must not serve the OAuth2 route.
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  const std::string exchanged = Header(emulator->Requests("send").back(), "authorization");
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  c->GoogleCloudOptions().OAuth2().Scope().SetText("https://example.test/not-this-one");
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<TqorPersistent*, std::string>> tokens;
  c->SetOnAuthToken([&](TqorPersistent* Sender, const std::string&, const std::string& Token, const std::string&) {
    std::lock_guard g(lock);
    tokens.emplace_back(Sender, Token);
    arrived.notify_all();
  });

  // Blocks until the browser's redirect has been exchanged on the listener's thread.
  const std::string reply = c->SendMessage("demo-project", kPayload);
  EXPECT_NE(reply.find("UNAUTHENTICATED"), std::string::npos) << reply;
  {
    // The request goes out as soon as the token is held; the listener thread
    // raises the event right after, so it may still be on its way.
    std::unique_lock g(lock);
    arrived.wait_for(g, std::chrono::seconds(20), [&] { return !tokens.empty(); });
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].first, c.get());
    EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"), "Bearer " + tokens[0].second);
  }
  EXPECT_EQ(c->GoogleCloudOptions().OAuth2().Scope().Lines(), std::vector<std::string>{kScope});
  bool authorized = false;
  for (const auto& r : authServer.Requests())
    if (r["path"] == "/authorize") {
      authorized = true;
      EXPECT_EQ(r["query"]["scope"], kScope);
      EXPECT_EQ(r["query"]["code_challenge_method"], "S256");
    }
  EXPECT_TRUE(authorized);
  // The next send reuses the user's token without another sign-in.
  c->SendMessage("demo-project", kPayload);
  EXPECT_EQ(emulator->Requests("send").size(), 3u);
  {
    std::lock_guard g(lock);
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"), "Bearer " + tokens[0].second);
  }
  // Back on the service-account route, its cached token serves again.
  c->GoogleCloudOptions().SetAuthentication(gcaJWT);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"), exchanged);
  EXPECT_EQ(emulator->Requests("token").size(), 1u);
  c->OAuth2Client()->Stop();
}

// ---------------------------------------------------------------- cancelling the sign-in

// True when something accepts a TCP connection on 127.0.0.1:Port.
bool Listening(int Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The port of the redirect URI in an authorization URL, or -1.
int RedirectPort(std::string URL) {
  for (const auto& [coded, plain] : {std::pair{"%3A", ":"}, std::pair{"%2F", "/"}})
    for (size_t at; (at = URL.find(coded)) != std::string::npos;) URL.replace(at, 3, plain);
  const std::string key = "redirect_uri=http://127.0.0.1:";
  const size_t at = URL.find(key);
  return at == std::string::npos ? -1 : std::atoi(URL.c_str() + at + key.size());
}

// A client whose OAuth2 client is made only when the test lets it.
class HeldFCMClient : public EmulatedFCMClient {
 public:
  std::mutex Lock;
  std::condition_variable Wake;
  bool Reached = false, Released = false;

 protected:
  std::string GetAPIScope() override {
    std::unique_lock g(Lock);
    Reached = true;
    Wake.notify_all();
    Wake.wait_for(g, 20s, [this] { return Released; });
    return EmulatedFCMClient::GetAPIScope();
  }
};

class CancelSignInTest : public OAuth2RouteTest {
 protected:
  void SetUp() override {
    OAuth2RouteTest::SetUp();
    Start();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
      unsetenv(v);
    urlFile = dir.File("url.txt");
    // Writes down where it was sent and goes nowhere: the sign-in waits.
    stay = Script("stay.sh", "printf '%s' \"$1\" > '" + urlFile + ".part' && mv '" + urlFile + ".part' '" + urlFile +
                                 "'\nexit 0\n");
    // Follows the sign-in to its redirect, as a user who allows access.
    follow = Script("follow.sh", PeerPython() +
                                     " - \"$1\" >/dev/null 2>&1 <<'EOF' &\n"
                                     "import sys, urllib.request\n"
                                     "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
                                     "except Exception:\n    pass\n"
                                     "EOF\n"
                                     "exit 0\n");
  }
  std::string Script(const std::string& Name, const std::string& Body) {
    const std::string file = dir.File(Name);
    WriteFile(file, "#!/bin/sh\n" + Body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }
  // The URL the browser was given, once it was (bounded).
  std::string WaitForBrowser() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(urlFile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);  // the browser is another process
    return std::filesystem::exists(urlFile) ? ReadFile(urlFile) : std::string();
  }
  template <class C>
  static std::future<std::string> SendAsync(C& Client) {
    return std::async(std::launch::async, [&Client] { return Client.SendMessage("demo-project", kPayload); });
  }
  // The send's cancel error: its code, and the plain text the user reads.
  static void ExpectCancelled(std::future<std::string>& Send) {
    ASSERT_EQ(Send.wait_for(10s), std::future_status::ready) << "the cancel did not end the wait";
    try {
      Send.get();
      ADD_FAILURE() << "the send went on";
    } catch (const EAuthenticationError& e) {
      EXPECT_EQ(e.Error(), qorSignInCancelledError);
      EXPECT_STREQ(e.what(), "The sign-in was cancelled. Nothing was sent.");
    }
  }
  bool TokenRequested() const {
    for (const auto& r : authServer.Requests())
      if (r.value("path", "") == "/token") return true;
    return false;
  }
  // A sign-in that the browser follows to its end: the user's token goes out.
  void ExpectSignInAndSend(EmulatedFCMClient& C) {
    setenv("BROWSER", follow.c_str(), 1);
    const std::string reply = C.SendMessage("demo-project", kPayload);
    EXPECT_NE(reply.find("UNAUTHENTICATED"), std::string::npos) << reply;
    ASSERT_EQ(emulator->Requests("send").size(), 1u);
    EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization").rfind("Bearer at-", 0), 0u);
    EXPECT_TRUE(TokenRequested());
  }
  std::string urlFile, stay, follow;
};

TEST_F(CancelSignInTest, FromAnotherThreadEndsTheWaitClosesTheListenerAndSendsNothing) {
  setenv("BROWSER", stay.c_str(), 1);
  auto c = Mixed();
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  auto send = SendAsync(*c);
  const int port = RedirectPort(WaitForBrowser());
  ASSERT_GT(port, 0) << ReadFile(urlFile);
  // The sign-in waits with its listener up.
  EXPECT_TRUE(Listening(port));
  EXPECT_EQ(send.wait_for(0s), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  c->CancelSignIn();
  ExpectCancelled(send);
  // Far below the 60 s the wait allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(Listening(port));
  EXPECT_FALSE(TokenRequested());
  EXPECT_TRUE(emulator->Requests("send").empty());
  EXPECT_EQ(c->NoReplyReason(), "The sign-in was cancelled. Nothing was sent.");

  // The next send signs in again with the same client.
  ExpectSignInAndSend(*c);
  c->OAuth2Client()->Stop();
}

TEST_F(CancelSignInTest, BeforeTheSignInStartsEndsItAtItsStartAndIsForgottenAfterTheSend) {
  setenv("BROWSER", stay.c_str(), 1);
  auto c = std::make_unique<HeldFCMClient>();
  c->Base = emulator->Base();
  c->Roots = bundle;
  c->AuthURL = authServer.HttpURL("/authorize");
  c->TokenURL = authServer.HttpsURL("/token");
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  c->GoogleCloudOptions().OAuth2().SetClientId("client-1");
  c->GoogleCloudOptions().OAuth2().SetClientSecret("s3cret");

  // Nothing runs yet: a cancel now concerns no send.
  c->CancelSignIn();
  auto send = SendAsync(*c);
  {
    // The request is under way, its OAuth2 client not made yet.
    std::unique_lock g(c->Lock);
    ASSERT_TRUE(c->Wake.wait_for(g, 20s, [&] { return c->Reached; }));
  }
  c->CancelSignIn();
  {
    std::lock_guard g(c->Lock);
    c->Released = true;
    c->Wake.notify_all();
  }
  ExpectCancelled(send);
  // No listener was opened for it, so no browser was started.
  EXPECT_FALSE(std::filesystem::exists(urlFile));
  EXPECT_TRUE(authServer.Requests().empty());
  EXPECT_TRUE(emulator->Requests("send").empty());

  // Between sends a cancel does nothing; the next send signs in.
  c->CancelSignIn();
  ExpectSignInAndSend(*c);
  c->OAuth2Client()->Stop();
}

}  // namespace
