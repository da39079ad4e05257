// Options, state, events and the rules that need no server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "oauth/qorHTTP_OAuth2_Client.h"
#include "oauth_test_support.h"

namespace {

using namespace std::chrono_literals;

// 32 hex digits hold 16 bytes, that is 128 bits.
bool IsUpperHex(const std::string& S) { return std::regex_match(S, std::regex("[0-9A-F]{32}")); }
// The length of 32 bytes in base64url without padding: 256 bits at 6 bits a character take 43
// characters.
bool IsBase64URL43(const std::string& S) { return std::regex_match(S, std::regex("[A-Za-z0-9_-]{43}")); }

// xdg-open with no desktop detected uses $BROWSER.
void UseBrowser(const std::string& Browser) { UseBrowserWithoutDesktop(Browser); }

TEST(OAuth2Options, StateIsMadeOnceAndCanBeSet) {
  TqorHTTPOAuth2_Options a, b;
  const std::string first = a.State();
  EXPECT_TRUE(IsUpperHex(first)) << first;
  EXPECT_EQ(a.State(), first);
  EXPECT_NE(b.State(), first);
  a.SetState("abc");
  EXPECT_EQ(a.State(), "abc");
  // An empty state counts as not made yet, so the next read makes a new one and does not return
  // the first.
  a.SetState("");
  EXPECT_TRUE(IsUpperHex(a.State()));
  EXPECT_NE(a.State(), first);
}

// The state belongs to one sign-in, so a target that takes over another object's settings keeps
// its own.
TEST(OAuth2Options, AssignCopiesAllButState) {
  TqorHTTPOAuth2_Options src, dst;
  src.SetClientId("id");
  src.SetClientSecret("secret");
  src.SetUsername("u");
  src.SetPassword("p");
  src.SetGrantType(auth2ResourceOwnerPassword);
  src.SetState("SRC");
  dst.SetState("DST");
  dst.Assign(src);
  EXPECT_EQ(dst.ClientId(), "id");
  EXPECT_EQ(dst.ClientSecret(), "secret");
  EXPECT_EQ(dst.Username(), "u");
  EXPECT_EQ(dst.Password(), "p");
  EXPECT_EQ(dst.GrantType(), auth2ResourceOwnerPassword);
  EXPECT_EQ(dst.State(), "DST");
  // Assign accepts another option class at compile time, so the mismatch is found only when it
  // runs. The message names the source class first, then the target.
  TqorHTTPOAuth_AuthorizationServer other;
  try {
    dst.Assign(other);
    FAIL() << "no conversion error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqorHTTPOAuth_AuthorizationServer to a TqorHTTPOAuth2_Options");
  }
}

TEST(OAuth2Options, AssignOfTheOtherOptionClassesCopiesValues) {
  TqorHTTPOAuth_AuthorizationServer as1, as2;
  as1.SetAuthURL("https://a/auth");
  as1.SetTokenURL("https://a/token");
  as1.Scope().SetText("x\r\ny\r\n");
  as2.Assign(as1);
  EXPECT_EQ(as2.AuthURL(), "https://a/auth");
  EXPECT_EQ(as2.TokenURL(), "https://a/token");
  // CR LF ends a line and does not separate two, so the last one adds no empty third entry.
  EXPECT_EQ(as2.Scope().Lines(), (std::vector<std::string>{"x", "y"}));

  TqorHTTPOAuth_LocalServerOptions l1, l2;
  l1.SetIP("127.0.0.2");
  l1.SetPort(1234);
  l1.SetRedirectURL("http://r");
  l1.SetSSL(true);
  // The nested TLS and log options have to be carried over too, not just the plain fields beside
  // them.
  l1.SSLOptions().SetPort(4443);
  l1.SSLOptions().SetCertFile("c.pem");
  l1.LogOptions().SetEnabled(true);
  l1.LogOptions().SetFileName("l.log");
  l2.Assign(l1);
  EXPECT_EQ(l2.IP(), "127.0.0.2");
  EXPECT_EQ(l2.Port(), 1234);
  EXPECT_EQ(l2.RedirectURL(), "http://r");
  EXPECT_TRUE(l2.SSL());
  EXPECT_EQ(l2.SSLOptions().Port(), 4443);
  EXPECT_EQ(l2.SSLOptions().CertFile(), "c.pem");
  EXPECT_TRUE(l2.LogOptions().Enabled());
  EXPECT_EQ(l2.LogOptions().FileName(), "l.log");

  TqorHTTPComponentClient_OAuth2 c;
  TqorHTTPClient_Options h;
  h.LogOptions().SetFileName("t.log");
  h.TLSOptions().SetRootCertFile("ca.pem");
  h.TLSOptions().SetVersion(tls1_3);
  c.SetHTTPClientOptions(h);
  EXPECT_EQ(c.HTTPClientOptions().LogOptions().FileName(), "t.log");
  EXPECT_EQ(c.HTTPClientOptions().TLSOptions().RootCertFile(), "ca.pem");
  EXPECT_EQ(c.HTTPClientOptions().TLSOptions().Version(), tls1_3);
}

// Pins what a caller gets without setting anything: a loopback address, no TLS on the listener,
// but certificate checks on outgoing requests.
TEST(OAuth2Options, NewComponentDefaults) {
  TqorHTTPComponentClient_OAuth2 c;
  EXPECT_EQ(c.LocalServerOptions().IP(), "127.0.0.1");
  EXPECT_EQ(c.LocalServerOptions().Port(), 8080);
  EXPECT_FALSE(c.LocalServerOptions().SSL());
  EXPECT_EQ(c.LocalServerOptions().SSLOptions().Port(), 0);
  EXPECT_EQ(c.OAuth2Options().GrantType(), auth2Code);
  EXPECT_EQ(c.HTTPClientOptions().LogOptions().FileName(), "");
  EXPECT_TRUE(c.HTTPClientOptions().TLSOptions().VerifyCertificate());
  EXPECT_EQ(c.RefreshToken(), "");
  EXPECT_EQ(c.ExpiresIn(), 0);
  EXPECT_EQ(c.PKCE_CodeVerifier(), "");
  // Server and timer do not exist until they are needed, so code that may run before then tests
  // for null or asks HasTimer first.
  EXPECT_EQ(c.HTTPServer(), nullptr);
  EXPECT_FALSE(c.HasTimer());
}

struct ScopeCase {
  std::string Name;
  std::vector<std::string> Lines;
  std::string UnEncoded;
  std::string Encoded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScopeCase. Without it a failure would print the raw bytes of the struct. The other PrintTo
// functions below serve the same purpose.
void PrintTo(const ScopeCase& C, std::ostream* Os) { *Os << C.Name; }

class ScopeText : public testing::TestWithParam<ScopeCase> {};

// Adds the lines one at a time and compares both forms: the joined, trimmed text and its
// percent-encoded version for the URL.
TEST_P(ScopeText, JoinsTrimsAndEncodes) {
  TqorHTTPOAuth_AuthorizationServer s;
  for (const auto& l : GetParam().Lines) s.Scope().Add(l);
  EXPECT_EQ(s.GetScopeUnEncoded(), GetParam().UnEncoded);
  EXPECT_EQ(s.GetScope(), GetParam().Encoded);
}

// In BlankLinesDropped the blank lines before a vanish, but the one between a and b leaves the
// separators on both its sides, so two spaces remain and become %20%20. A percent sign followed by
// two hex digits is taken as an escape and kept, as in x%41y, while the one in 50% becomes %25.
// UTF-8 text is encoded byte by byte, so a two-byte letter takes two escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScopeText,
    testing::Values(ScopeCase{"TrimmedAndJoined", {" openid ", "email"}, "openid email", "openid%20email"},
                    ScopeCase{"None", {}, "", ""}, ScopeCase{"ColonAndSlash", {"a:b/c"}, "a:b/c", "a%3Ab%2Fc"},
                    ScopeCase{"EscapeKept", {"x%41y"}, "x%41y", "x%41y"},
                    ScopeCase{"BlankLinesDropped", {"", "\t", "a", "", "b"}, "a  b", "a%20%20b"},
                    ScopeCase{"LonePercent", {"50%"}, "50%", "50%25"},
                    ScopeCase{"Reserved",
                              {"a+b*<>#\"{}|\\^[]`"},
                              "a+b*<>#\"{}|\\^[]`",
                              "a%2Bb%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60"},
                    ScopeCase{"UTF8", {"gr\xC3\xBC\xC3\x9F"}, "gr\xC3\xBC\xC3\x9F", "gr%C3%BC%C3%9F"},
                    ScopeCase{"FirebaseMessaging",
                              {"https://www.googleapis.com/auth/firebase.messaging"},
                              "https://www.googleapis.com/auth/firebase.messaging",
                              "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Ffirebase.messaging"}),
    ByCaseName());

struct RedirectCase {
  std::string Name;
  std::string RedirectURL;
  bool SSL;
  int Port;
  // Takes the place of Port when SSL is true.
  int SSLPort;
  std::string Expected;
};

void PrintTo(const RedirectCase& C, std::ostream* Os) { *Os << C.Name << " " << C.Expected; }

class RedirectURL : public testing::TestWithParam<RedirectCase> {};

// Start is not called, so the URL comes from the options alone. That is why port 0 appears in it
// as 0: no listener has been bound that could supply a real port.
TEST_P(RedirectURL, IsBuiltFromTheListenerOptions) {
  TqorHTTPComponentClient_OAuth2 c;
  c.LocalServerOptions().SetRedirectURL(GetParam().RedirectURL);
  c.LocalServerOptions().SetSSL(GetParam().SSL);
  c.LocalServerOptions().SetPort(GetParam().Port);
  c.LocalServerOptions().SSLOptions().SetPort(GetParam().SSLPort);
  EXPECT_EQ(c.GetRedirectURL(), GetParam().Expected);
}

// A redirect URL that was set wins over address and ports and comes back unchanged, query
// included.
INSTANTIATE_TEST_SUITE_P(Cases, RedirectURL,
                         testing::Values(RedirectCase{"Default", "", false, 8554, 0, "http://127.0.0.1:8554"},
                                         RedirectCase{"Given", "http://localhost/cb?x=1", false, 8554, 0,
                                                      "http://localhost/cb?x=1"},
                                         // With TLS the URL carries the port the listener binds.
                                         RedirectCase{"TLS", "", true, 8554, 8443, "https://127.0.0.1:8443"},
                                         RedirectCase{"PortZero", "", false, 0, 0, "http://127.0.0.1:0"}),
                         ByCaseName());

// Published vectors catch what a comparison of our own two functions would miss, such as the wrong
// base64 alphabet, leftover padding, or hashing the wrong input.
TEST(PKCE, Rfc7636AppendixB) {
  const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
  EXPECT_EQ(qorPKCECodeVerifier(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The hash runs over the 43 characters of the verifier text, not over the 32 octets behind it.
  EXPECT_EQ(qorPKCECodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// A client whose Start stops before the browser: the URL is captured.
struct CapturingClient {
  TqorHTTPComponentClient_OAuth2 C;
  std::string URL;
  CapturingClient(TqorOAuth2GrantTypes Grant) {
    C.OAuth2Options().SetGrantType(Grant);
    C.OAuth2Options().SetClientId("abc");
    C.AuthorizationServerOptions().SetAuthURL("https://auth.example/o/oauth2/auth");
    C.AuthorizationServerOptions().SetTokenURL("https://auth.example/o/oauth2/token");
    C.AuthorizationServerOptions().Scope().Add("s1");
    C.AuthorizationServerOptions().Scope().Add("s2");
    C.LocalServerOptions().SetPort(0);
    // The lambda keeps a pointer to this object, so the object has to stay in place for as long as
    // C can raise the event.
    C.SetOnBeforeAuthorizeCode([this](TqorPersistent*, std::string& U, bool& Handled) {
      URL = U;
      Handled = true;
    });
  }
};

TEST(AuthorizationURL, CodeGrantExactText) {
  TqorHTTPComponentClient_OAuth2 c;
  c.OAuth2Options().SetClientId("abc");
  c.LocalServerOptions().SetPort(8554);
  c.AuthorizationServerOptions().SetAuthURL("https://auth.example/o/oauth2/auth");
  c.AuthorizationServerOptions().Scope().Add("s1");
  c.AuthorizationServerOptions().Scope().Add("s2");
  const std::string url = c.GetAuthorizationURL();
  // The redirect URL goes in with its colon and slashes as they are, while the space between the
  // scopes is encoded. State comes last, so everything after this head is the state.
  const std::string head =
      "https://auth.example/o/oauth2/auth?response_type=code&client_id=abc&redirect_uri=http://127.0.0.1:8554"
      "&scope=s1%20s2&state=";
  ASSERT_EQ(url.substr(0, head.size()), head);
  EXPECT_EQ(url.substr(head.size()), c.OAuth2Options().State());
  EXPECT_TRUE(IsUpperHex(url.substr(head.size())));
}

TEST(AuthorizationURL, PKCEGrantAddsChallengeAndFreshValuesPerStart) {
  CapturingClient k(auth2CodePKCE);
  k.C.Start();
  ASSERT_TRUE(k.C.HTTPServer() && k.C.HTTPServer()->Active());  // handled: the listener keeps waiting
  const std::string state1 = k.C.OAuth2Options().State();
  const std::string verifier1 = k.C.PKCE_CodeVerifier();
  EXPECT_TRUE(IsBase64URL43(verifier1));
  // The challenge is recomputed from the verifier, which proves that the two belong together and
  // were not made separately.
  EXPECT_EQ(k.C.PKCE_CodeChallenge(), qorPKCECodeChallenge(verifier1));
  EXPECT_EQ(k.C.PKCE_CodeChallengeMethod(), "S256");
  EXPECT_EQ(k.URL, "https://auth.example/o/oauth2/auth?response_type=code&client_id=abc&redirect_uri=" +
                       k.C.GetRedirectURL() + "&scope=s1%20s2&state=" + state1 +
                       "&code_challenge=" + k.C.PKCE_CodeChallenge() + "&code_challenge_method=S256");
  // Port 0: the redirect URL carries the port the system gave.
  EXPECT_EQ(k.C.GetRedirectURL(), "http://127.0.0.1:" + std::to_string(k.C.HTTPServer()->FirstBindingPort()));
  // Guards the line above, which would also hold if both sides still said port 0.
  EXPECT_GT(k.C.HTTPServer()->FirstBindingPort(), 0);

  // A second start on the running listener replaces both state and verifier, so nothing kept from
  // the first sign-in fits the second.
  k.C.Start();
  EXPECT_NE(k.C.OAuth2Options().State(), state1);
  EXPECT_NE(k.C.PKCE_CodeVerifier(), verifier1);
  k.C.Stop();
  EXPECT_FALSE(k.C.HTTPServer()->Active());
}

TEST(AuthorizationURL, CodeGrantMakesNoPKCEAndRedirectURLIsUsedAsItIs) {
  CapturingClient k(auth2Code);
  k.C.LocalServerOptions().SetRedirectURL("http://localhost:9/cb?x=1 y");
  k.C.Start();
  // Only the PKCE grant makes a verifier. With the plain code grant it stays empty and the URL
  // gets neither challenge parameter.
  EXPECT_EQ(k.C.PKCE_CodeVerifier(), "");
  EXPECT_EQ(k.URL.find("code_challenge"), std::string::npos);
  // Of this redirect URL only the space is changed, to %20. The colon, slashes, question mark and
  // equals sign stay as given.
  EXPECT_NE(k.URL.find("&redirect_uri=http://localhost:9/cb?x=1%20y&scope="), std::string::npos) << k.URL;
}

TEST(Browser, OpensTheURLTheBeforeHandlerLeftAsOneArgument) {
  TempDir dir;
  const std::string seen = dir.File("seen.txt");
  const std::string marker = dir.File("marker");
  const std::string script = dir.File("browser.sh");
  // The script stores its first argument without a newline. If the URL were split into several
  // arguments, the stored text would be cut short and the comparison below would fail.
  WriteFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n");
  // xdg-open has to run the script as a program, so its owner needs the execute bit.
  chmod(script.c_str(), 0700);
  UseBrowser(script);
  TqorHTTPComponentClient_OAuth2 c;
  c.OAuth2Options().SetClientId("abc");
  c.AuthorizationServerOptions().SetAuthURL("https://auth.example/auth");
  c.AuthorizationServerOptions().SetTokenURL("https://auth.example/token");
  c.LocalServerOptions().SetPort(0);
  // Shell text in the URL stays text: nothing runs it.
  const std::string tail = "&x=$(touch " + marker + ");touch${IFS}" + marker + "`touch " + marker + "`";
  // Changes the URL but leaves Handled alone, so Start goes on and opens the browser with the
  // changed text.
  c.SetOnBeforeAuthorizeCode([&](TqorPersistent*, std::string& URL, bool&) { URL += tail; });
  c.Start();
  // Read right after Start, so the script has to be done by the time Start returns. Asking for the
  // URL again gives the same text, since the state changes only with the next start.
  EXPECT_EQ(ReadFile(seen), c.GetAuthorizationURL() + tail);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(c.HTTPServer()->Active());
}

struct StartFailure {
  std::string Name;
  // Spoils one setting of a client that is otherwise ready to start, so the message can come only
  // from that setting.
  std::function<void(TqorHTTPComponentClient_OAuth2&)> Break;
  std::string Message;
};

void PrintTo(const StartFailure& C, std::ostream* Os) { *Os << C.Name; }

class StartFails : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFails, WithItsMessageAndNoActiveListener) {
  // Since the browser fails in each case, an option check that did not fire would show up as the
  // browser's message in place of the expected one.
  UseBrowser("/bin/false");  // a browser that cannot be opened
  TqorHTTPComponentClient_OAuth2 c;
  c.OAuth2Options().SetGrantType(auth2CodePKCE);
  c.OAuth2Options().SetClientId("abc");
  c.AuthorizationServerOptions().SetAuthURL("https://auth.example/auth");
  c.AuthorizationServerOptions().SetTokenURL("https://auth.example/token");
  c.LocalServerOptions().SetPort(0);
  GetParam().Break(c);
  try {
    c.Start();
    FAIL() << "Start did not fail";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().Message);
  }
  // Both are fine: the server was never created, or it exists but is closed. Callers have to allow
  // for the null pointer after a failed start.
  EXPECT_TRUE(c.HTTPServer() == nullptr || !c.HTTPServer()->Active());
}

// NoBrowser changes nothing, because the test body has already set a browser that fails. It
// therefore also shows that the unchanged settings pass the option checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    testing::Values(StartFailure{"NoAuthURL", [](auto& c) { c.AuthorizationServerOptions().SetAuthURL(""); },
                                 "Authentication URL must not be empty."},
                    StartFailure{"NoTokenURL", [](auto& c) { c.AuthorizationServerOptions().SetTokenURL(""); },
                                 "Token URL must not be empty."},
                    StartFailure{"NoClientId", [](auto& c) { c.OAuth2Options().SetClientId(""); },
                                 "Client ID must not be empty."},
                    StartFailure{"NoBrowser", [](auto&) {}, "WebBrowser cannot be opened."},
                    StartFailure{"NoListenerAddress", [](auto& c) { c.LocalServerOptions().SetIP(""); },
                                 "The local server address must not be empty."},
                    StartFailure{"TLSWithoutCertificate", [](auto& c) { c.LocalServerOptions().SetSSL(true); },
                                 "The local server needs a certificate and a key file for TLS."}),
    ByCaseName());

// Occupies a port with a socket of its own and then asks the client for exactly that port.
TEST(StartFailsTest, PortInUseFailsStartAndLeavesNoListener) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the system chose the port, and it has to be read back
  // before the client can be given the same one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  CapturingClient k(auth2Code);
  k.C.LocalServerOptions().SetPort(port);
  EXPECT_THROW(k.C.Start(), Exception);
  // The server object is there even though binding failed, only not active, so no null check is
  // needed here.
  EXPECT_FALSE(k.C.HTTPServer()->Active());
  EXPECT_EQ(k.URL, "");  // the browser leg never began
  close(fd);
}

// ----- token replies and the timer

struct ArmCase {
  std::string Name;
  std::string Reply;
  bool Armed;
  // Compared only when Armed is true; the other cases put 0.
  uint32_t IntervalMs;
  std::string RefreshToken;
  int ExpiresIn;
};

void PrintTo(const ArmCase& C, std::ostream* Os) { *Os << C.Name; }

class AccessTokenReply : public testing::TestWithParam<ArmCase> {};

// The timer is armed when the reply has a refresh token and a lifetime of more than 60 seconds. It
// is set to half the lifetime in whole seconds, so the refresh happens well before the token
// expires.
TEST_P(AccessTokenReply, ArmsTheTimerForHalfTheLifetime) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  c.ParseAccessToken(GetParam().Reply);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"AfterAccessToken", "AuthToken"}));
  EXPECT_EQ(log.Find("AuthToken").Args, (std::vector<std::string>{"Bearer", "at", GetParam().Reply}));
  EXPECT_EQ(c.RefreshToken(), GetParam().RefreshToken);
  EXPECT_EQ(c.ExpiresIn(), GetParam().ExpiresIn);
  // HasTimer comes first so that GetTimer is called only when a timer exists.
  EXPECT_EQ(c.HasTimer() && c.GetTimer().Enabled(), GetParam().Armed);
  if (GetParam().Armed) {
    EXPECT_EQ(c.GetTimer().Interval(), GetParam().IntervalMs);
  }
}

// An hour gives 3600 / 2 = 1800 s, or 1800000 ms. 61 s gives 30 s, as the half is rounded down,
// while 60 s is just too short and arms nothing. A lifetime sent as the text "7200" counts like
// the number and gives 3600000 ms. Without a refresh token there is nothing to renew with, and a
// missing lifetime reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTokenReply,
    testing::Values(
        ArmCase{"Hour", R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"})", true,
                1800000, "rt", 3600},
        ArmCase{"SixtyOne", R"({"access_token":"at","token_type":"Bearer","expires_in":61,"refresh_token":"rt"})", true,
                30000, "rt", 61},
        ArmCase{"Sixty", R"({"access_token":"at","token_type":"Bearer","expires_in":60,"refresh_token":"rt"})", false,
                0, "rt", 60},
        ArmCase{"NoRefreshToken", R"({"access_token":"at","token_type":"Bearer","expires_in":3600})", false, 0, "",
                3600},
        ArmCase{"ExpiresAsText",
                R"({"access_token":"at","token_type":"Bearer","expires_in":"7200","refresh_token":"r"})", true, 3600000,
                "r", 7200},
        ArmCase{"NoExpiry", R"({"access_token":"at","token_type":"Bearer","refresh_token":"r"})", false, 0, "r", 0}),
    ByCaseName());

TEST(TokenReplies, HandledAfterAccessTokenGivesNoTokenAndNoTimer) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  // Replaces the handler that Attach installed, so it has to add the event name to the log itself.
  c.SetOnAfterAccessToken([&](TqorPersistent*, const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&, bool& Handled) {
    log.Add("AfterAccessToken");
    Handled = true;
  });
  c.ParseAccessToken(R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"})");
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"AfterAccessToken"}));
  // Handled means the application took the reply over, so the client keeps neither the refresh
  // token nor the lifetime from it.
  EXPECT_EQ(c.RefreshToken(), "");
  EXPECT_EQ(c.ExpiresIn(), 0);
  EXPECT_FALSE(c.HasTimer() && c.GetTimer().Enabled());
}

TEST(TokenReplies, RefreshReplyArmsForTheWholeLifetimeAndKeepsTheTokenInForce) {
  TqorHTTPComponentClient_OAuth2 c;
  c.AuthorizationServerOptions().SetTokenURL("http://127.0.0.1:9/token");  // not https: nothing is sent
  // Sets the token in force without any network traffic: the client remembers it even though the
  // https rule keeps the request from being sent.
  c.Refresh("in-force");
  EXPECT_EQ(c.RefreshToken(), "in-force");
  EventLog log;
  log.Attach(c);
  c.ParseRefreshToken(R"({"access_token":"a2","token_type":"Bearer","expires_in":3599})");
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"AfterRefreshToken", "AuthToken"}));
  // The reply names no new refresh token, so the old one goes on being used. Clearing it would
  // make the next refresh impossible.
  EXPECT_EQ(c.RefreshToken(), "in-force");
  EXPECT_EQ(c.ExpiresIn(), 3599);
  EXPECT_TRUE(c.GetTimer().Enabled());
  // After a refresh the full 3599 s are used, giving 3599000 ms, and not the half that follows a
  // first access token.
  EXPECT_EQ(c.GetTimer().Interval(), 3599000u);
  c.ParseRefreshToken(R"({"access_token":"a3","token_type":"Bearer","expires_in":7,"refresh_token":"new"})");
  EXPECT_EQ(c.RefreshToken(), "new");
  // The 60-second threshold does not apply to refresh replies either: 7 s arms the timer for 7000
  // ms.
  EXPECT_EQ(c.GetTimer().Interval(), 7000u);
  c.Stop();
  EXPECT_FALSE(c.GetTimer().Enabled());
}

// The limit is 2147483647 ms. 2147483 s make 2147483000 ms and fit; one second more makes
// 2147484000 ms and does not.
TEST(TokenReplies, TimerLimitIsTheLargest32BitMillisecondCount) {
  TqorHTTPComponentClient_OAuth2 c;
  c.StartRefreshTimer(2147483);
  EXPECT_TRUE(c.GetTimer().Enabled());
  EXPECT_EQ(c.GetTimer().Interval(), 2147483000u);
  c.StartRefreshTimer(2147484);
  // The timer was running from the call before, so a lifetime that is too long switches it off and
  // does not leave the old interval in force.
  EXPECT_FALSE(c.GetTimer().Enabled());
}

TEST(TokenReplies, TimerTickWithoutRefreshTokenOnlyDisablesTheTimer) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  c.StartRefreshTimer(0);  // ticks at once
  // The tick comes on another thread, so the test polls, with a deadline in case it never comes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.GetTimer().Enabled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(c.GetTimer().Enabled());
  // Leaves time for an event raised just after the timer was disabled to reach the log before it
  // is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Names().empty());
}

TEST(TokenReplies, ErrorReplyRaisesTheErrorEventThenAuthTokenError) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  const std::string body = R"({"error":"invalid_grant","error_description":"bad","error_uri":"https://e/x"})";
  c.ParseAccessTokenError(body);
  c.ParseRefreshTokenError(body);
  // Each specific error event is followed by the general AuthTokenError, so an application can
  // handle every failure in that one place or tell the two requests apart.
  EXPECT_EQ(log.Names(),
            (std::vector<std::string>{"ErrorAccessToken", "AuthTokenError", "ErrorRefreshToken", "AuthTokenError"}));
  EXPECT_EQ(log.Find("ErrorAccessToken").Args, (std::vector<std::string>{"invalid_grant", "bad", "https://e/x", body}));
  // Both replies have the same body, so it does not matter which of the two AuthTokenError entries
  // Find returns.
  EXPECT_EQ(log.Find("AuthTokenError").Args, (std::vector<std::string>{"invalid_grant", "bad", body}));
}

TEST(TokenReplies, ErrorEventWithoutAuthTokenErrorHandlerRaisesOnlyItself) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  // Removed after Attach, which had set it. The general event is optional, so its absence must not
  // disturb the specific one.
  c.SetOnAuthTokenError(nullptr);
  c.ParseAccessTokenError(R"({"error":"invalid_grant"})");
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"ErrorAccessToken"}));
}

TEST(TokenReplies, HTTPSRuleSendsNothingAndRaisesNothingAfterTheBeforeEvent) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  c.AuthorizationServerOptions().SetTokenURL("http://127.0.0.1:9/token");
  c.Refresh("r");
  // Starts from values the call should not produce, so the checks below prove that status and text
  // were really set.
  int status = -1;
  std::string text = "x", body = "y";
  // This grant uses no authorization code, which is why the empty string can be passed.
  c.OAuth2Options().SetGrantType(auth2ClientCredentials);
  c.RequestAccessToken("", status, text, body);
  // The address is checked only after the before event, so the event alone does not mean that a
  // request went out. A status of 0 tells the caller that none did.
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"BeforeRefreshToken", "BeforeAccessToken"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "");
}

TEST(TokenReplies, HandledBeforeEventSendsNothing) {
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  // An https address this time, so that Handled alone is what stops the request and not the https
  // rule.
  c.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:9/token");
  c.SetOnBeforeRefreshToken([&](TqorPersistent*, std::string&, std::string&, bool& Handled) {
    log.Add("BeforeRefreshToken");
    Handled = true;
  });
  c.Refresh("r");  // a connection to port 9 would fail and raise
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"BeforeRefreshToken"}));
}

// ----- the masking of the token-request log

TEST(TokenLog, SecretsAreMasked) {
  // The client id and user name stay readable because they help to tell requests apart. What would
  // let someone else act for the user or the client is replaced: code, client secret, verifier,
  // password and refresh token.
  EXPECT_EQ(TqorIdHTTP::MaskFormBody("grant_type=authorization_code&code=abc&redirect_uri=http://x&client_id=id"
                                     "&client_secret=s&code_verifier=v&username=u&password=p&refresh_token=r"),
            "grant_type=authorization_code&code=***&redirect_uri=http://x&client_id=id&client_secret=***"
            "&code_verifier=***&username=u&password=***&refresh_token=***");
  // The whole value goes, scheme included, and the other headers are left untouched.
  EXPECT_EQ(
      TqorIdHTTP::MaskHeaders("POST /token HTTP/1.1\r\nAuthorization: Basic dTpw\r\nAccept: application/json\r\n"),
      "POST /token HTTP/1.1\r\nAuthorization: ***\r\nAccept: application/json\r\n");
  // The token contains an escaped quote. A masker that stopped at the first quote would leave the
  // b in the log. The space after the colon is kept, so the rest of the text stays as it was.
  EXPECT_EQ(TqorIdHTTP::MaskJSON(R"({"access_token": "a\"b", "token_type":"Bearer","refresh_token":"r"})"),
            R"({"access_token": "***", "token_type":"Bearer","refresh_token":"***"})");
}

TEST(Listener, QueryDecodingAndCodeMasking) {
  // A plus becomes a space, a name without a value gets an equals sign, an empty name is kept and
  // the empty part between two ampersands is dropped. %zz is not a valid escape and passes through
  // unchanged.
  EXPECT_EQ(TqorOAuthHTTPServer::DecodeQuery("code=a%2Fb&state=S&scope=x+y&flag&=v&&e=%C3%BC%zz"),
            (std::vector<std::string>{"code=a/b", "state=S", "scope=x y", "flag=", "=v", "e=\xC3\xBC%zz"}));
  EXPECT_EQ(TqorOAuthHTTPServer::MaskTarget("/?state=S&code=secret&scope=x"), "/?state=S&code=***&scope=x");
  // The ampersand is escaped once, and those of the entities made for the other characters are not
  // escaped again.
  EXPECT_EQ(qorHTMLEscape("<b>\"a\" & 'b'</b>"), "&lt;b&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/b&gt;");
}

// The handler decodes the names of the query; the log must mask what it takes
// as the code, however the name was written.
TEST(Listener, CodeMaskedWhateverTheSpellingOfItsName) {
  for (const char* target : {"/?%63ode=SECRET1", "/?c%6Fde=SECRET1", "/?co%64e=SECRET1", "/?%63%6f%64%65=SECRET1",
                             "/?state=s&code%3D=SECRET1", "/?code=first&c%6Fde=SECRET1", "/?c%6fde=SECRET1&state=s"}) {
    std::string code;
    // Reads the query the way the handler does: substr(2) drops the slash and question mark, the
    // name ends at the first equals sign, and a later code replaces an earlier one.
    for (const auto& p : TqorOAuthHTTPServer::DecodeQuery(std::string_view(target).substr(2)))
      if (p.substr(0, p.find('=')) == "code") code = p.substr(p.find('=') + 1);
    // Makes sure the case tests something, namely that the decoder takes this value as the code.
    // It searches and does not compare, because code%3D=SECRET1 decodes to code==SECRET1, whose
    // value is =SECRET1.
    ASSERT_NE(code.find("SECRET1"), std::string::npos) << target;
    EXPECT_EQ(TqorOAuthHTTPServer::MaskTarget(target).find("SECRET1"), std::string::npos) << target;
  }
}

}  // namespace
