// The token endpoint and the sign-in page, in memory. Assertions are signed
// by PyJWT from the key file the emulator wrote: an independent signer.
#include "emu_fcm_fixture.h"

using namespace emutest;

namespace {

// A scope that covers sending. It goes unescaped into the sign-in URL and the posted form, where
// its colon and slashes do no harm.
constexpr const char* kScope = "https://www.googleapis.com/auth/firebase.messaging";
constexpr const char* kGoogleAud = "https://oauth2.googleapis.com/token";

// PyJWT signs Claims with the key file's private key (or Secret for HS256).
std::string PySign(const TempDir& Dir, const std::string& KeyFile, const json& Claims, const json& Headers,
                   const std::string& Alg = "RS256") {
  // The arguments reach the script as argv[1] key file, argv[2] claims, argv[3] headers and
  // argv[4] algorithm. With any algorithm but RS256 the key file is not opened and the fixed word
  // 'secret' signs instead.
  const std::string script = Dir.File("sign.py");
  WriteFile(script,
            "import json, sys, jwt\n"
            "key = json.load(open(sys.argv[1]))['private_key'] if sys.argv[4] == 'RS256' else 'secret'\n"
            "sys.stdout.write(jwt.encode(json.loads(sys.argv[2]), key, algorithm=sys.argv[4],\n"
            "                            headers=json.loads(sys.argv[3])))\n");
  // The script writes the token without a line end, so what it prints can be used as the assertion
  // unchanged.
  std::string out;
  EXPECT_EQ(RunProgram({PeerPython(), script, KeyFile, Claims.dump(), Headers.dump(), Alg}, &out), 0) << out;
  return out;
}

// Gives the PKCE challenge for a verifier: SHA-256, then base64url without padding. The 32-byte
// digest encodes to 44 characters ending in one '=', which is stripped to leave 43. Python
// computes it so that the service's own hashing is not checked against itself.
std::string PyS256(const TempDir& Dir, const std::string& Verifier) {
  const std::string script = Dir.File("s256.py");
  WriteFile(script,
            "import base64, hashlib, sys\n"
            "d = hashlib.sha256(sys.argv[1].encode()).digest()\n"
            "sys.stdout.write(base64.urlsafe_b64encode(d).decode().rstrip('='))\n");
  std::string out;
  EXPECT_EQ(RunProgram({PeerPython(), script, Verifier}, &out), 0);
  return out;
}

// The headers of a form post, as a fresh list that a test may add to before sending.
emu::Fields Form() { return {{"content-type", "application/x-www-form-urlencoded"}}; }

// Sets up a service that approves sign-ins by itself and holds the two credential files it wrote.
// Grant, Exchange and AuthURL build the requests of the different flows, and CodeFrom links the
// sign-in page to the token endpoint by taking the code out of the redirect.
class AuthFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    // Making the service writes sa.json and client.json, so they can be read only after this call.
    Make([](auto& o) { o.AutoApprove = true; });
    Key = Parse(ReadFile(Dir.File("sa.json")));
    Client = Parse(ReadFile(Dir.File("client.json")))["installed"];
  }
  // Uses the fixed clock, since Req stamps requests with T0. Claims built from the real time would
  // be judged against the wrong instant.
  long long Now() const { return std::chrono::duration_cast<std::chrono::seconds>(T0().time_since_epoch()).count(); }
  // The life of 3600 seconds is the longest accepted: the "too long" case adds one second and is
  // refused.
  json Claims() const {
    return {
        {"iss", Key["client_email"]}, {"scope", kScope}, {"aud", kGoogleAud}, {"iat", Now()}, {"exp", Now() + 3600}};
  }
  // The colons of the grant type are percent-encoded as a form requires. The assertion goes in as
  // it is, because a JWT holds only base64url characters and dots.
  emu::emuReply Grant(const std::string& Assertion) {
    return S->Handle(Req("POST", "/token",
                         "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + Assertion,
                         Form()));
  }
  // The state holds an encoded ampersand on purpose. If the service decoded it and did not encode
  // it again, the redirect would read state=st&ate and split into two parameters.
  std::string AuthURL(const std::string& Challenge, const std::string& Redirect = "http://127.0.0.1:5555/cb") {
    return "/o/oauth2/auth?client_id=" + Client["client_id"].get<std::string>() + "&redirect_uri=" + Redirect +
           "&response_type=code&scope=" + kScope + "&state=st%26ate&code_challenge=" + Challenge +
           "&code_challenge_method=S256";
  }
  // The code of a sign-in's redirect (the Location is checked on the way).
  std::string CodeFrom(const emu::emuReply& R) {
    // A service that shows the form answers 200 and fails here, so calling CodeFrom also checks
    // that the sign-in was approved.
    EXPECT_EQ(R.Status, 302) << R.Body;
    const std::string loc = Header(R, "location");
    EXPECT_TRUE(loc.starts_with("http://127.0.0.1:5555/cb?state=st%26ate&code=")) << loc;
    const size_t at = loc.find("code=") + 5;
    // The code runs to the next '&' or, when there is none, to the end: find then gives npos, and
    // substr cuts the oversized count to what is left.
    std::string code = loc.substr(at, loc.find('&', at) - at);
    // Undoes the escaping of slashes, so "a%2Fb" becomes "a/b". Other escapes are left as they
    // stand. The loop ends because each pass removes one "%2F" and puts none back.
    for (size_t i; (i = code.find("%2F")) != std::string::npos;) code.replace(i, 3, "/");
    return code;
  }
  // Redeems a code. Redirect has to be the one the sign-in was started with, so the two methods
  // share the same default.
  emu::emuReply Exchange(const std::string& Code, const std::string& Verifier,
                         const std::string& Redirect = "http://127.0.0.1:5555/cb") {
    return S->Handle(Req("POST", "/token",
                         "grant_type=authorization_code&code=" + Code + "&code_verifier=" + Verifier +
                             "&redirect_uri=" + Redirect + "&client_id=" + Client["client_id"].get<std::string>() +
                             "&client_secret=" + Client["client_secret"].get<std::string>(),
                         Form()));
  }
  // Key is the parsed service account file and Client the "installed" part of the client file. A
  // test that makes the service again has to read Client again.
  json Key, Client;
};

TEST_F(AuthFixture, JwtBearerChecks) {
  // Another key with the same account name: its signatures must fail.
  emu::emuWriteServiceAccount(Dir.File("other.json"), "emulated-project", "https://127.0.0.1:8443/token");
  // The right kid is sent in the first case and a wrong one in "wrong kid". The other cases send
  // none, and two of them succeed, so the header is optional but must match when present.
  const std::string kid = Key["private_key_id"];
  struct Case {
    const char* Name;
    json Claims;
    json Headers;
    std::string KeyFile, Alg;
    int Status;
    const char* Error;
    const char* Description;
  };
  // Gives the good claims with one of them changed, or removed when V is null. Each bad case
  // therefore differs from the good one in a single point, and the error can be put down to that
  // point.
  auto with = [&](const char* Name, const json& V) {
    json c = Claims();
    if (V.is_null())
      c.erase(Name);
    else
      c[Name] = V;
    return c;
  };
  const std::string sa = Dir.File("sa.json"), other = Dir.File("other.json");
  // The descriptions are prefixes of the expected text. Errors in the signature share one answer,
  // whether the key, the kid or the algorithm is wrong. The three time cases also share one: a
  // second past expiry, 3601 seconds of life, and an iat ten minutes ahead.
  const Case cases[] = {
      {"good", Claims(), {{"kid", kid}}, sa, "RS256", 200, "", ""},
      {"own token uri", with("aud", "https://127.0.0.1:8443/token"), json::object(), sa, "RS256", 200, "", ""},
      {"cloud-platform", with("scope", "https://www.googleapis.com/auth/cloud-platform"), json::object(), sa, "RS256",
       200, "", ""},
      {"other key", Claims(), json::object(), other, "RS256", 400, "invalid_grant", "Invalid JWT Signature."},
      {"wrong kid", Claims(), {{"kid", "0123"}}, sa, "RS256", 400, "invalid_grant", "Invalid JWT Signature."},
      {"HS256", Claims(), json::object(), sa, "HS256", 400, "invalid_grant", "Invalid JWT Signature."},
      {"unknown account", with("iss", "nobody@x.iam.gserviceaccount.com"), json::object(), sa, "RS256", 400,
       "invalid_grant", "Invalid grant: account not found"},
      {"wrong aud", with("aud", "https://example.com/token"), json::object(), sa, "RS256", 400, "invalid_grant",
       "Invalid JWT: Failed audience check."},
      {"expired", with("exp", Now() - 1), json::object(), sa, "RS256", 400, "invalid_grant",
       "Invalid JWT: Token must be a short-lived token"},
      {"too long", with("exp", Now() + 3601), json::object(), sa, "RS256", 400, "invalid_grant",
       "Invalid JWT: Token must be a short-lived token"},
      {"iat ahead", with("iat", Now() + 600), json::object(), sa, "RS256", 400, "invalid_grant",
       "Invalid JWT: Token must be a short-lived token"},
      {"no scope", with("scope", nullptr), json::object(), sa, "RS256", 400, "invalid_scope",
       "Invalid OAuth scope or ID token audience provided."},
      {"other scope", with("scope", "https://www.googleapis.com/auth/userinfo.email"), json::object(), sa, "RS256", 400,
       "invalid_scope", "Invalid OAuth scope"},
  };
  // The good cases finish with a send to this device, so it has to be registered before the loop.
  AddDevice("dev-1");
  for (const auto& c : cases) {
    const auto r = Grant(PySign(Dir, c.KeyFile, c.Claims, c.Headers, c.Alg));
    // Stops at the first wrong status, since the checks below read fields that exist in only one
    // of the two kinds of reply.
    ASSERT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    const json body = Parse(r.Body);
    if (c.Status == 200) {
      EXPECT_EQ(body["token_type"], "Bearer") << c.Name;
      // The token's life is the service's own figure and is not taken from the assertion, whose
      // exp is 3600 seconds ahead.
      EXPECT_EQ(body["expires_in"], 3599) << c.Name;
      // The token it issued is one FCM takes.
      EXPECT_EQ(Send(json{{"message", {{"token", "dev-1"}}}}, body["access_token"]).Status, 200) << c.Name;
      continue;
    }
    EXPECT_EQ(body["error"], c.Error) << c.Name;
    EXPECT_TRUE(body["error_description"].get<std::string>().starts_with(c.Description))
        << c.Name << ": " << body["error_description"];
  }
  // Two segments cannot be a signed JWT, which has three; the malformed text must give a 400 like
  // the other bad assertions.
  EXPECT_EQ(Grant("a.b").Status, 400);
  const auto r = S->Handle(Req("POST", "/token", "grant_type=password&username=x", Form()));
  EXPECT_EQ(Parse(r.Body)["error"], "unsupported_grant_type");
}

// The account signs a JWT addressed to FCM itself and sends it as the bearer, without going to the
// token endpoint. Issuer and subject are both the account's address.
TEST_F(AuthFixture, SelfSignedJwtAsBearer) {
  AddDevice("dev-1");
  json c{{"iss", Key["client_email"]},
         {"sub", Key["client_email"]},
         {"aud", "https://fcm.googleapis.com/"},
         {"iat", Now()},
         {"exp", Now() + 3600}};
  const std::string jwt = PySign(Dir, Dir.File("sa.json"), c, {{"kid", Key["private_key_id"]}});
  EXPECT_EQ(Send(json{{"message", {{"token", "dev-1"}}}}, jwt).Status, 200);
  EXPECT_EQ(Send(json{{"message", {{"token", "dev-1"}}}}, jwt).Status, 200);  // remembered
  // The changed claims are signed again with the right key, so the signature still holds and the
  // audience is what causes the 401.
  c["aud"] = "https://example.com/";
  EXPECT_EQ(Send(json{{"message", {{"token", "dev-1"}}}}, PySign(Dir, Dir.File("sa.json"), c, json::object())).Status,
            401);
}

// Walks the installed-app flow: sign in, redeem the code with its verifier, send with the access
// token, then renew it. Each failing step takes a new code, because a code serves for one attempt.
TEST_F(AuthFixture, AuthorizationCodeWithPkceAndRefresh) {
  const std::string verifier = "a-verifier-of-some-length-0123456789-abcdefghijklmnop";
  const std::string challenge = PyS256(Dir, verifier);

  // A wrong verifier is refused, and the code is spent.
  std::string code = CodeFrom(S->Handle(Req("GET", AuthURL(challenge))));
  // One added character changes the hash, so the verifier no longer fits the challenge given at
  // sign-in.
  auto r = Exchange(code, verifier + "x");
  EXPECT_EQ(Parse(r.Body)["error_description"], "Invalid code verifier.") << r.Body;
  // The verifier is right this time. The refusal shows that the failed attempt used up the code,
  // which stops anyone from trying verifiers one after another.
  r = Exchange(code, verifier);
  EXPECT_EQ(Parse(r.Body)["error"], "invalid_grant") << r.Body;

  code = CodeFrom(S->Handle(Req("GET", AuthURL(challenge))));
  // Differs from the sign-in's redirect in the port alone, 5556 for 5555. Code and verifier are
  // good, so the mismatch is what gets reported.
  r = Exchange(code, verifier, "http://127.0.0.1:5556/cb");
  EXPECT_EQ(Parse(r.Body)["error"], "redirect_uri_mismatch") << r.Body;

  code = CodeFrom(S->Handle(Req("GET", AuthURL(challenge))));
  r = Exchange(code, verifier);
  ASSERT_EQ(r.Status, 200) << r.Body;
  const json tokens = Parse(r.Body);
  // The sign-in's scope is carried through the code into the token reply.
  EXPECT_EQ(tokens["scope"], kScope);
  AddDevice("dev-1");
  EXPECT_EQ(Send(json{{"message", {{"token", "dev-1"}}}}, tokens["access_token"]).Status, 200);

  const std::string id = Client["client_id"], secret = Client["client_secret"];
  const std::string refresh = tokens["refresh_token"];
  r = S->Handle(Req(
      "POST", "/token",
      "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + id + "&client_secret=" + secret, Form()));
  ASSERT_EQ(r.Status, 200) << r.Body;
  // A renewal must issue a new access token and not hand the earlier one back.
  EXPECT_NE(Parse(r.Body)["access_token"], tokens["access_token"]);
  r = S->Handle(Req("POST", "/token",
                    "grant_type=refresh_token&refresh_token=1//0enot&client_id=" + id + "&client_secret=" + secret,
                    Form()));
  EXPECT_EQ(Parse(r.Body)["error_description"], "Token has been expired or revoked.");
  // The refresh token is one the service issued, so the wrong secret is the one thing that can
  // cause invalid_client.
  r = S->Handle(Req("POST", "/token",
                    "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + id + "&client_secret=wrong",
                    Form()));
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(Parse(r.Body)["error"], "invalid_client");
}

// Checks both places where a client may name itself: the Authorization header, and the fields
// client_id and client_secret in the body.
TEST_F(AuthFixture, ClientCredentialsWithBasic) {
  const std::string id = Client["client_id"], secret = Client["client_secret"];
  // HTTP Basic as RFC 6749 puts it: the form-encoded id and secret, base64 by an independent encoder.
  std::string basic;
  WriteFile(Dir.File("b64.py"),
            "import base64, sys\nsys.stdout.write(base64.b64encode(sys.argv[1].encode()).decode())\n");
  // Basic credentials are the id and the secret joined by a colon. The encoder's output has no
  // line end, which would otherwise break the header.
  ASSERT_EQ(RunProgram({PeerPython(), Dir.File("b64.py"), id + ":" + secret}, &basic), 0);
  auto h = Form();
  h.emplace_back("authorization", "Basic " + basic);
  // The body has nothing but the grant type, so the client can be known from the header alone.
  auto r = S->Handle(Req("POST", "/token", "grant_type=client_credentials", h));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Parse(r.Body)["token_type"], "Bearer");
  // An unknown client gets 401 like a wrong secret does, but with a description of its own.
  r = S->Handle(Req("POST", "/token", "grant_type=client_credentials&client_id=nobody&client_secret=x", Form()));
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(Parse(r.Body)["error_description"], "The OAuth client was not found.");
}

// Covers the sign-in page with a person deciding: the form is shown, then posted back as approval
// and as refusal. Later it switches to automatic approval and checks the requests that are turned
// away outright.
TEST_F(AuthFixture, SignInFormApproveAndDeny) {
  // Replaces the service that SetUp made. Its client file is read again on the next line, so that
  // the id in the requests is one this service knows.
  Make();  // no auto-approve: the form
  Client = Parse(ReadFile(Dir.File("client.json")))["installed"];
  const std::string challenge = PyS256(Dir, "v-0123456789-0123456789-0123456789-0123456789");
  auto page = S->Handle(Req("GET", AuthURL(challenge)));
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(Header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find(">Approve</button>"), std::string::npos);
  EXPECT_NE(page.Body.find("action=\"/o/oauth2/approve\""), std::string::npos);
  // The form's own fields, posted back as a browser posts them.
  std::string form = "decision=approve&client_id=" + Client["client_id"].get<std::string>() +
                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb&response_type=code&scope=" + kScope +
                     "&state=st%26ate&code_challenge=" + challenge + "&code_challenge_method=S256";
  // The returned code is not needed; the call is there for its checks of the status and the
  // redirect.
  CodeFrom(S->Handle(Req("POST", "/o/oauth2/approve", form, Form())));
  // Cuts the form at its first '&' and puts decision=deny in front, so approval and refusal differ
  // in that field only.
  const auto denied =
      S->Handle(Req("POST", "/o/oauth2/approve", "decision=deny" + form.substr(form.find('&')), Form()));
  // A refusal still goes back to the client with the state, which lets it match the answer to its
  // request. The error stands where the code would be.
  EXPECT_EQ(Header(denied, "location"), "http://127.0.0.1:5555/cb?state=st%26ate&error=access_denied");

  // Auto-approval switched on through the control API.
  ASSERT_EQ(S->Control(Req("POST", "/signin", R"({"auto_approve":true})")).Status, 200);
  // The URL that gave the form above now redirects at once, with the service still the same one.
  CodeFrom(S->Handle(Req("GET", AuthURL(challenge))));

  // Refused before any form: unknown client, a redirect that is not loopback.
  EXPECT_EQ(
      S->Handle(Req("GET", "/o/oauth2/auth?client_id=nobody&redirect_uri=http://127.0.0.1/&response_type=code")).Status,
      401);
  // Answered with a 400 and not with a redirect, even while automatic approval is on: an error
  // must not be sent to an address that was not accepted.
  EXPECT_EQ(S->Handle(Req("GET", AuthURL(challenge, "https://evil.example/cb"))).Status, 400);
}

TEST_F(AuthFixture, MadeKeyFileIsPrivateAndComplete) {
  std::filesystem::perms p = std::filesystem::status(Dir.File("sa.json")).permissions();
  // Compares all the permission bits, so the mode has to be exactly 0600: an extra execute bit
  // would fail as surely as group access.
  EXPECT_EQ(p & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const char* k :
       {"type", "project_id", "private_key_id", "private_key", "client_email", "client_id", "token_uri"})
    EXPECT_TRUE(Key.contains(k)) << k;
  EXPECT_EQ(Key["token_uri"], "https://127.0.0.1:8443/token");
  EXPECT_EQ(Key["project_id"], "emulated-project");
  // openssl reads the key as a 2048-bit RSA key.
  WriteFile(Dir.File("key.pem"), Key["private_key"]);
  std::string out;
  // A second program reads the key, which shows that the PEM text is well formed for others and
  // not just for the service that wrote it.
  ASSERT_EQ(RunProgram({"openssl", "rsa", "-in", Dir.File("key.pem"), "-noout", "-text"}, &out), 0);
  // The closing bracket is left out of the search because openssl may print more after the size.
  // Only 80 characters go into a failure message, as -text prints the private numbers too.
  EXPECT_NE(out.find("Private-Key: (2048 bit"), std::string::npos) << out.substr(0, 80);
  // Here the group's read bit alone is tested, not the full mode.
  EXPECT_EQ(std::filesystem::status(Dir.File("client.json")).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

}  // namespace
