// The Google Cloud / FCM client without a server: URL building, the method
// switch, and how the token sources are configured. Requests go to a closed
// loopback port, so they fail at once after the authentication step ran.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "google/qorHTTP.h"
#include "support/test_support.h"

namespace {

// Nothing listens on port 1 of the loopback address.
const std::string kClosed = "https://127.0.0.1:1";

// The using-declarations make inherited members public, so a test can call DoRequest directly and
// look at the request, JWT and OAuth2 clients it leaves behind. A null pointer from one of these
// accessors means that this client has not been made, or that Clear released it.
class OfflineFCMClient : public TqorHTTPGoogleCloud_FCM_Client {
 public:
  using TqorHTTP_Google_Cloud_Client::DoRequest;
  using TqorHTTP_Google_Cloud_Client::HTTPClient;
  using TqorHTTP_Google_Cloud_Client::JWTClient;
  using TqorHTTP_Google_Cloud_Client::JWTExpires;
  using TqorHTTP_Google_Cloud_Client::JWTToken;
  using TqorHTTP_Google_Cloud_Client::OAuth2Client;

 protected:
  // The token exchange goes to the closed port as well, so a test with a subject set gets a
  // connection error instead of reaching a real token endpoint.
  std::string GetJWTTokenURL() const override { return kClosed + "/token"; }
  // The audience must not follow the token URL to the loopback port: JWTClaimsBySubject compares
  // the aud claim with Google's own address.
  std::string GetJWTTokenAudience() const override { return qorGoogleJWTTokenURL; }
};

// Each pair is the raw input and its expected encoding. The percent sign is itself encoded, so
// input that is already encoded is encoded a second time ("%2F" becomes "%252F"). Encoding works
// on UTF-8 bytes: "ü" is the two bytes C3 BC and gives two escapes. Dots are left alone, so ".."
// comes back as it is.
TEST(PathSegment, ProjectIdStaysOneSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"demo-project-42", "demo-project-42"},
      {"a/b", "a%2Fb"},
      {"x y", "x%20y"},
      {"", ""},
      {"A.Z_a~9", "A.Z_a~9"},
      {"%2F", "%252F"},
      {"..", ".."},
      {"ü", "%C3%BC"},
      {"?#:@", "%3F%23%3A%40"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qorPercentEncodePathSegment(in), out) << in;
}

TEST(FCMClient, DefaultsOfTheFCMClient) {
  TqorHTTPGoogleCloud_FCM_Client c;
  EXPECT_EQ(c.GoogleCloudOptions().JWT().API_Endpoint(), "https://fcm.googleapis.com");
  // Tests that never call SetAuthentication rely on this default to run the OAuth2 route.
  EXPECT_EQ(c.GoogleCloudOptions().Authentication(), gcaOAuth2);
  EXPECT_FALSE(c.LogFile().Enabled());
  EXPECT_FALSE(c.Version().empty());
}

TEST(FCMClient, UnknownOrLowerCaseMethodsSendNothing) {
  OfflineFCMClient c;
  for (const char* m : {"post", "Get", "HEAD", "OPTIONS", ""}) {
    // An unknown method gives an empty string and no exception, so NoReplyReason is what tells the
    // caller that nothing went out. The comparison is case-sensitive: "post" and "Get" are refused
    // although POST and GET are known.
    EXPECT_EQ(c.DoRequest(m, kClosed + "/x", "{}"), "") << m;
    EXPECT_EQ(c.NoReplyReason(), std::string("Not sent: unknown request method \"") + m + "\"");
  }
  // All three being null shows that the method is checked before any client is made.
  EXPECT_EQ(c.HTTPClient(), nullptr);
  EXPECT_EQ(c.JWTClient(), nullptr);
  EXPECT_EQ(c.OAuth2Client(), nullptr);
}

TEST(FCMClient, RequestsFailWithTheRequestClientsExceptionAndKeepTheClient) {
  OfflineFCMClient c;
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  // HS256 takes any text as its secret, so signing succeeds without a real key and the failure
  // seen below is that of the connection.
  c.GoogleCloudOptions().JWT().SetAlgorithm(jwtHS256);
  c.GoogleCloudOptions().JWT().PrivateKey().SetText("secret");
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    EXPECT_THROW(c.DoRequest(m, kClosed + "/x", "{}"), Exception) << m;
    // Why, right after the call: where and what, not only the fixed message.
    EXPECT_EQ(c.NoReplyReason(), "Cannot connect to server. 127.0.0.1:1: connection refused") << m;
  }
  auto* first = c.HTTPClient();
  // Without this check, two null pointers would compare equal at the end and the test would pass
  // with no client kept.
  ASSERT_NE(first, nullptr);
  EXPECT_THROW(c.SendMessage("p", "{}"), Exception);
  EXPECT_EQ(c.HTTPClient(), first);
}

TEST(FCMClient, OAuth2ClientIsConfiguredForGoogleOnFirstUse) {
  OfflineFCMClient c;
  auto& o = c.GoogleCloudOptions().OAuth2();
  // Two lines of foreign scope go in. The first request must replace both with the single
  // messaging scope, in the caller's options as well as in the OAuth2 client's copy.
  o.Scope().SetText("https://example.test/old-scope\r\nsecond\r\n");
  o.SetClientId("id-1");
  o.SetClientSecret("secret-1");
  o.SetLocalIP("127.0.0.2");
  o.SetLocalPort(8554);
  o.SetRedirectURL("http://127.0.0.2:8554/cb");
  EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);

  auto* oauth2 = c.OAuth2Client();
  ASSERT_NE(oauth2, nullptr);
  EXPECT_EQ(o.Scope().Lines(), std::vector<std::string>{"https://www.googleapis.com/auth/firebase.messaging"});
  EXPECT_EQ(oauth2->OAuth2Options().GrantType(), auth2CodePKCE);
  EXPECT_EQ(oauth2->AuthorizationServerOptions().AuthURL(), "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(oauth2->AuthorizationServerOptions().TokenURL(), "https://accounts.google.com/o/oauth2/token");
  EXPECT_EQ(oauth2->AuthorizationServerOptions().Scope().Lines(), o.Scope().Lines());
  EXPECT_EQ(oauth2->OAuth2Options().ClientId(), "id-1");
  EXPECT_EQ(oauth2->OAuth2Options().ClientSecret(), "secret-1");
  EXPECT_EQ(oauth2->LocalServerOptions().IP(), "127.0.0.2");
  EXPECT_EQ(oauth2->LocalServerOptions().Port(), 8554);
  EXPECT_EQ(oauth2->LocalServerOptions().RedirectURL(), "http://127.0.0.2:8554/cb");
  // No root certificate file was set, so the name stays empty, while certificate verification must
  // still be on.
  EXPECT_EQ(oauth2->HTTPClientOptions().TLSOptions().RootCertFile(), "");
  EXPECT_TRUE(oauth2->HTTPClientOptions().TLSOptions().VerifyCertificate());

  // Unchanged options keep the client, and with it its sign-in state.
  o.Scope().SetText("https://example.test/ignored");
  EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
  // The scope text was edited just before this request, yet the same client is expected: the scope
  // is overwritten with the messaging one anyway, so editing it does not count as a change.
  EXPECT_EQ(c.OAuth2Client(), oauth2);
  EXPECT_EQ(c.HTTPClient()->Authentication().Token().OAuth(), oauth2);
  EXPECT_EQ(c.HTTPClient()->Authentication().Token().JWT(), nullptr);

  // A corrected field reaches the next request: the client in use is made
  // from the options as they are now.
  const struct {
    const char* Name;
    // The lambdas capture the options by reference, so each Change edits the live options of c,
    // and the edits add up from one round to the next.
    std::function<void()> Change;
    std::function<void(TqorHTTPComponentClient_OAuth2&)> Check;
  } changes[] = {
      {"client id", [&] { o.SetClientId("id-2"); }, [](auto& C) { EXPECT_EQ(C.OAuth2Options().ClientId(), "id-2"); }},
      {"client secret", [&] { o.SetClientSecret("secret-2"); },
       [](auto& C) { EXPECT_EQ(C.OAuth2Options().ClientSecret(), "secret-2"); }},
      {"local IP", [&] { o.SetLocalIP("127.0.0.3"); },
       [](auto& C) { EXPECT_EQ(C.LocalServerOptions().IP(), "127.0.0.3"); }},
      {"local port", [&] { o.SetLocalPort(8555); }, [](auto& C) { EXPECT_EQ(C.LocalServerOptions().Port(), 8555); }},
      {"redirect URL", [&] { o.SetRedirectURL("http://127.0.0.3:8555/cb"); },
       [](auto& C) { EXPECT_EQ(C.LocalServerOptions().RedirectURL(), "http://127.0.0.3:8555/cb"); }},
  };
  for (const auto& k : changes) {
    SCOPED_TRACE(k.Name);
    k.Change();
    EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
    // The pointer is fetched again in each round because a changed field may have replaced the
    // client; the one held from before the loop must not be used from here on.
    auto* now = c.OAuth2Client();
    ASSERT_NE(now, nullptr);
    k.Check(*now);
    EXPECT_EQ(now->OAuth2Options().GrantType(), auth2CodePKCE);
    EXPECT_EQ(now->AuthorizationServerOptions().Scope().Lines(),
              std::vector<std::string>{"https://www.googleapis.com/auth/firebase.messaging"});
    // The request client has to be bound to the current OAuth2 client too, or it would go on
    // asking the earlier one for tokens.
    EXPECT_EQ(c.HTTPClient()->Authentication().Token().OAuth(), now);
  }
  // The id and secret were changed in the first two rounds. Finding them after the fifth shows
  // that later edits did not bring back older values.
  EXPECT_EQ(c.OAuth2Client()->OAuth2Options().ClientId(), "id-2");
  EXPECT_EQ(c.OAuth2Client()->OAuth2Options().ClientSecret(), "secret-2");
}

// Returns the claims of a JWT without checking its signature. The payload lies between the two
// dots: in "aa.bbb.cc" they are at 2 and 6, so 3 characters are taken from index 3.
nlohmann::json PayloadOf(const std::string& JWT) {
  const size_t a = JWT.find('.'), b = JWT.find('.', a + 1);
  std::string part = JWT.substr(a + 1, b - a - 1);
  // JWTs use the URL-safe base64 alphabet without padding, while the base64 program expects the
  // standard one. The two differing characters are mapped back and "=" is added up to a multiple
  // of four: 10 characters get two.
  for (char& ch : part) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (part.size() % 4) part += '=';
  std::string out;
  // The text is passed as $0 and not pasted into the command, so the shell does not interpret it.
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "printf %s \"$0\" | base64 -d", part}, &out), 0);
  return nlohmann::json::parse(out);
}

TEST(FCMClient, JWTClaimsBySubject) {
  struct Case {
    const char* Name;
    std::string Subject;
    int Expiry;
  };
  // The expiries are one apart to pin the rounding of the half-life: 3600 / 2 is 1800, and 3601 /
  // 2 must also give 1800.
  for (const Case& k : {Case{"exchange", "operator@example.com", 3601}, Case{"self-signed", "", 3600}}) {
    SCOPED_TRACE(k.Name);
    OfflineFCMClient c;
    auto& j = c.GoogleCloudOptions().JWT();
    c.GoogleCloudOptions().SetAuthentication(gcaJWT);
    j.SetAlgorithm(jwtHS256);
    j.PrivateKey().SetText("line1\r\nline2\r\n");
    j.SetClientEmail("sa@demo.iam.gserviceaccount.com");
    j.SetPrivateKeyId("kid-7");
    j.SetSubject(k.Subject);
    j.SetExpiry(k.Expiry);
    EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
    auto* jwt = c.JWTClient();
    ASSERT_NE(jwt, nullptr);
    EXPECT_EQ(jwt->JWTOptions().RefreshTokenAfter(), 1800);
    EXPECT_EQ(jwt->JWTOptions().Header().kid(), "kid-7");
    EXPECT_EQ(jwt->JWTOptions().Header().alg(), jwtHS256);
    // An HMAC secret is kept byte for byte, line ends included; trimming it would change every
    // signature.
    EXPECT_EQ(jwt->JWTOptions().Algorithms().HS().Secret(), "line1\r\nline2\r\n");
    const nlohmann::json claims = PayloadOf(jwt->Sign());
    EXPECT_EQ(claims["iss"], "sa@demo.iam.gserviceaccount.com");
    // With no subject the JWT itself serves as the bearer token: the account is both issuer and
    // subject, and the audience is the API endpoint. With a subject it is an assertion for the
    // token endpoint, so it names that endpoint and carries the scope.
    if (k.Subject.empty()) {
      EXPECT_EQ(claims["sub"], "sa@demo.iam.gserviceaccount.com");
      EXPECT_EQ(claims["aud"], "https://fcm.googleapis.com");
      // The absence is tested with contains because operator[] on a const json object requires the
      // key to exist.
      EXPECT_FALSE(claims.contains("scope"));
    } else {
      EXPECT_EQ(claims["sub"], k.Subject);
      EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
      EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/firebase.messaging");
    }
    EXPECT_EQ(c.HTTPClient()->Authentication().Token().JWT(), jwt);
    EXPECT_EQ(c.HTTPClient()->Authentication().Token().OAuth(), nullptr);
  }
}

TEST(FCMClient, KeyMaterialGoesToTheSlotOfTheAlgorithmsFamily) {
  const TqorHTTP_JWT_Algorithm algs[] = {jwtNone,  jwtHS256, jwtHS384, jwtHS512, jwtRS256,
                                         jwtRS384, jwtRS512, jwtES256, jwtES384, jwtES512};
  for (TqorHTTP_JWT_Algorithm alg : algs) {
    SCOPED_TRACE(static_cast<int>(alg));
    OfflineFCMClient c;
    c.GoogleCloudOptions().SetAuthentication(gcaJWT);
    c.GoogleCloudOptions().JWT().SetAlgorithm(alg);
    c.GoogleCloudOptions().JWT().PrivateKey().SetText("k1\r\nk2\r\n");
    EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
    const auto& a = c.JWTClient()->JWTOptions().Algorithms();
    // The range checks rely on the constants of each family being consecutive in the enum. For
    // jwtNone all three flags are false, so every slot must stay empty.
    const bool hs = alg >= jwtHS256 && alg <= jwtHS512, rs = alg >= jwtRS256 && alg <= jwtRS512,
               es = alg >= jwtES256 && alg <= jwtES512;
    EXPECT_EQ(a.HS().Secret(), hs ? "k1\r\nk2\r\n" : "");
    // The RS and ES slots hold the key as separate lines, whereas the HS slot above holds the raw
    // text with its line ends.
    const std::vector<std::string> lines{"k1", "k2"}, none;
    EXPECT_EQ(a.RS().PrivateKey().Lines(), rs ? lines : none);
    EXPECT_EQ(a.ES().PrivateKey().Lines(), es ? lines : none);
  }
}

TEST(FCMClient, AFailedTokenRequestPropagatesAndLeavesNoToken) {
  OfflineFCMClient c;
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  c.GoogleCloudOptions().JWT().SetAlgorithm(jwtHS256);
  c.GoogleCloudOptions().JWT().PrivateKey().SetText("secret");
  // The subject selects the exchange route, so the send already fails at the token request.
  c.GoogleCloudOptions().JWT().SetSubject("operator@example.com");
  EXPECT_THROW(c.SendMessage("p", "{}"), Exception);
  EXPECT_EQ(c.JWTToken(), "");
  EXPECT_EQ(c.JWTExpires(), 0);
}

TEST(FCMClient, AKeyThatCannotSignFailsBeforeAnythingIsSent) {
  OfflineFCMClient c;
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  // No algorithm is set, so the default applies, which has to load this text as a private key;
  // under HS256 it would be a valid secret.
  c.GoogleCloudOptions().JWT().PrivateKey().SetText("not a key");
  c.GoogleCloudOptions().JWT().SetSubject("operator@example.com");
  try {
    c.SendMessage("p", "{}");
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Unable to load private key");
  }
  // Nothing was connected for it.
  EXPECT_FALSE(c.HTTPClient()->Active());
}

TEST(FCMClient, RefreshTokenWithoutOAuthRouteDoesNothing) {
  OfflineFCMClient c;
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  c.GoogleCloudOptions().JWT().SetAlgorithm(jwtHS256);
  c.GoogleCloudOptions().JWT().PrivateKey().SetText("secret");
  // False means that no OAuth2 refresh took place. With no subject there is no exchange either,
  // though the call still makes the request client, as the last check shows.
  EXPECT_FALSE(c.RefreshToken("stored-refresh-token"));
  EXPECT_EQ(c.OAuth2Client(), nullptr);
  ASSERT_NE(c.HTTPClient(), nullptr);
}

TEST(FCMClient, ClearReleasesTheRequestAndJWTClientsButKeepsOAuth2) {
  OfflineFCMClient c;
  // One request on each route is needed, OAuth2 first by default and then JWT, so that both kinds
  // of client exist before Clear.
  EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
  auto* oauth2 = c.OAuth2Client();
  ASSERT_NE(oauth2, nullptr);
  EXPECT_FALSE(oauth2->OnAuthToken());  // bound only when the hook asks it for a token
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  c.GoogleCloudOptions().JWT().SetAlgorithm(jwtHS256);
  EXPECT_THROW(c.DoRequest("GET", kClosed + "/x", ""), Exception);
  ASSERT_NE(c.JWTClient(), nullptr);
  // A binding as a refresh leaves it, then Clear.
  c.GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  // The handler is bound by hand so that Clear has something to remove; otherwise the check for an
  // unbound handler would hold even if Clear did nothing.
  oauth2->SetOnAuthToken([](TqorPersistent*, const std::string&, const std::string&, const std::string&) {});
  c.Clear();
  EXPECT_EQ(c.HTTPClient(), nullptr);
  EXPECT_EQ(c.JWTClient(), nullptr);
  EXPECT_EQ(c.OAuth2Client(), oauth2);
  EXPECT_FALSE(oauth2->OnAuthToken());
  EXPECT_FALSE(oauth2->OnAuthTokenError());
}

TEST(FCMClient, LoadSettingsFromFileFillsTheServiceAccount) {
  TempDir dir;
  const std::string file = dir.File("sa.json");
  // The doubled backslashes put \n escapes into the JSON, which its parser turns into real line
  // breaks. The key then splits into three lines, and the final break adds no empty fourth.
  WriteFile(file,
            "{\"project_id\": \"demo\", \"client_email\": \"sa@demo\", \"private_key_id\": \"k\", "
            "\"private_key\": \"-----BEGIN X-----\\nAAA\\n-----END X-----\\n\"}");
  TqorHTTPGoogleCloud_FCM_Client c;
  c.LoadSettingsFromFile(file);
  const auto& j = c.GoogleCloudOptions().JWT();
  EXPECT_EQ(j.ProjectId(), "demo");
  EXPECT_EQ(j.ClientEmail(), "sa@demo");
  EXPECT_EQ(j.PrivateKeyId(), "k");
  EXPECT_EQ(j.PrivateKey().Lines(), (std::vector<std::string>{"-----BEGIN X-----", "AAA", "-----END X-----"}));
  EXPECT_THROW(c.LoadSettingsFromFile(dir.File("missing.json")), EFOpenError);
}

}  // namespace

namespace {

// A reason that says the limit ran out is "no reply within" it, whichever
// way the request client words it; every other reason is no such case.
TEST(NoReplyExplanation, TheLimitIsReadFromTheReasonAndTheTextBuiltFromTheServer) {
  // Both wordings come out in milliseconds: "10 s" gives 10000 and "2.5 s" gives 2500. The
  // bracketed address shows that colons in the server name do not disturb the reading of the
  // limit.
  const std::pair<std::string, std::optional<int64_t>> reasons[] = {
      {"No reply within 10000 ms", 10000},
      {"No reply from fcm.googleapis.com:443 within 10 s.", 10000},
      {"No reply from [::1]:8443 within 2.5 s.", 2500},
      {"No reply", std::nullopt},
      {"The server reset the stream (code 2)", std::nullopt},
      {"The connection closed before the reply came", std::nullopt},
      {"The connection was closing; the request was not sent", std::nullopt},
      {"Not sent: there is no connection", std::nullopt},
  };
  for (const auto& [reason, limit] : reasons) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(qorNoReplyWithinLimitMs(reason), limit);
  }
  const std::string tail = ". The message may have been delivered: check before sending it again.";
  // The URL names no port, so the https default 443 is filled in; the next case keeps its explicit
  // port and drops the path.
  EXPECT_EQ(qorFCMNoReplyExplanation("https://fcm.googleapis.com", 10000),
            "No reply from fcm.googleapis.com:443 within 10 s" + tail);
  EXPECT_EQ(qorFCMNoReplyExplanation("https://127.0.0.1:8443/v1/projects/p/messages:send", 2500),
            "No reply from 127.0.0.1:8443 within 2.5 s" + tail);
  // This overload takes a bare host and port, and must add the brackets that separate an IPv6
  // address from its port.
  EXPECT_EQ(qorFCMNoReplyExplanation("::1", 443, 10000), "No reply from [::1]:443 within 10 s" + tail);
}

}  // namespace
