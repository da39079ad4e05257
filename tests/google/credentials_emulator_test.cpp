// Each credential source end to end against the Google emulator: the grant
// it makes, what the emulator's token, IAM Credentials, STS and metadata
// endpoints were asked, and the bearer (and quota project) FCM receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "emulator_fixture.h"
#include "google/qorHTTP.h"
#include "google/qorHTTP_Google_Bulk.h"
#include "oauth/oauth_test_support.h"
#include "support/system_proxy.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace emulator_fixture;

// The scope expected wherever the token made goes to FCM itself: the JWT claims, the IAM request,
// and an STS exchange that is not followed by impersonation.
const std::string kScope = "https://www.googleapis.com/auth/firebase.messaging";
// Expected in place of kScope where the token is traded at IAM Credentials first: the STS exchange
// before impersonation, and the sign-in that acts as a service account.
const std::string kCloudPlatform = "https://www.googleapis.com/auth/cloud-platform";
const std::string kPayload = R"({"message": {"topic": "news"}})";
// Start() registers this with the emulator and User() writes it into the credential file, so both
// sides must use the same constant. Tests also search the traffic log and an error message for it,
// to show it does not leak.
const std::string kRefresh = "1//user-refresh-token";
const std::string kClientId = "desktop.apps.googleusercontent.com";
const std::string kTarget = "sender@target-project.iam.gserviceaccount.com";
const std::string kAudience = "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/q";
const std::string kJWTType = "urn:ietf:params:oauth:token-type:jwt";

// The FCM client with the ADC route's endpoints pointed at the emulator too.
class ADCClient : public EmulatedFCMClient {
 public:
  using TqorHTTP_Google_Cloud_Client::CredentialSource;

 protected:
  // Base is read when the method is called, so Client() can set it after construction.
  std::string GetIAMCredentialsURL() const override { return Base; }
  std::string GetSTSTokenURL() const override { return Base + "/v1/token"; }
};

// The lookup gets its variables from this map, so a test decides which source is found whatever
// the machine's own environment holds.
TqorGoogleEnvironment Env(std::map<std::string, std::string> Values) {
  return TqorGoogleEnvironment(std::move(Values));
}

void Write(const std::string& Path, const std::string& Text) {
  // An ofstream does not create folders, and Gcloud() writes into a subfolder that does not exist
  // yet, so the parent is made first. It is no error if it is already there.
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

// The key material is shared by the suite, while the temporary folder and the emulator belong to
// one test, so recorded requests and message numbers start afresh in each test. The emulator is
// declared after the folder and is therefore destroyed before it.
class CredentialsEmulator : public ::testing::Test {
 protected:
  // A static pointer lets the material be made when the suite starts and freed when it ends,
  // rather than during static initialisation and destruction.
  static void SetUpTestSuite() { FMaterial = new Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }

  // Must run before Client(), MetadataHost() or SendAfter(), which all dereference the emulator.
  // The test's own options come first, then the metadata listener and the one known user, passed
  // as refresh token, "=", client id, ":" and client secret.
  void Start(std::vector<std::string> Extra = {}) {
    Extra.insert(Extra.end(), {"--metadata", "--user", kRefresh + "=" + kClientId + ":client-secret"});
    emulator = std::make_unique<Emulator>(*FMaterial, Extra);
  }
  // Port(1) is the emulator's metadata listener; Port() without an argument is the one the proxy
  // test expects CONNECT requests for.
  int MetadataPort() const { return emulator->Port(1); }
  std::string MetadataHost() const { return "127.0.0.1:" + std::to_string(MetadataPort()); }

  // Builds a client on the ADC route that trusts the emulator's CA and takes its variables from
  // Env. An empty Impersonate names no account here, though the credential file may still name
  // one. Each call gives a new client with no held token, so its first send has to obtain one.
  std::unique_ptr<ADCClient> Client(const TqorGoogleEnvironment& Env, const std::string& Impersonate = "") {
    auto c = std::make_unique<ADCClient>();
    c->Base = emulator->Base();
    c->Roots = FMaterial->CA.CAFile();
    c->GoogleCloudOptions().SetAuthentication(gcaADC);
    c->GoogleCloudOptions().ADC().SetEnvironment(Env);
    c->GoogleCloudOptions().ADC().SetImpersonateServiceAccount(Impersonate);
    return c;
  }
  // An empty Quota leaves quota_project_id out of the file altogether instead of writing an empty
  // string, which is the case of a user without a quota project.
  json User(const std::string& Quota) const {
    json j = {{"type", "authorized_user"},
              {"client_id", kClientId},
              {"client_secret", "client-secret"},
              {"refresh_token", kRefresh}};
    if (!Quota.empty()) j["quota_project_id"] = Quota;
    return j;
  }
  // The token_uri is Google's own address although the grant is made at the emulator. That lets a
  // test check that the assertion's audience comes out as this address and not as the emulator's.
  json Key() const {
    return {{"type", "service_account"},
            {"project_id", "demo-project"},
            {"client_email", kEmail},
            {"private_key_id", kKid},
            {"private_key", ReadFile(FMaterial->AccountKey)},
            {"token_uri", "https://oauth2.googleapis.com/token"}};
  }
  // Returns the folder, not the file, because CLOUDSDK_CONFIG names a folder. Every call in a test
  // overwrites the same file, so a table of cases with different users must call this inside the
  // loop, just before the client is used.
  std::string Gcloud(const json& J) {
    Write(dir.File("gcloud") + "/application_default_credentials.json", J.dump());
    return dir.File("gcloud");
  }
  // The send recorded last, checked to carry the token the kind of request before it issued.
  json SendAfter(const std::string& Kind) {
    // Reads the last two requests, so it fits right after a send that had to fetch a new token.
    // After a send with a held token, the request before it would be another send and the kind
    // would not match.
    const auto all = emulator->Requests();
    EXPECT_GE(all.size(), 2u) << emulator->Log();
    // ASSERT macros cannot be used in a function that returns a value, hence the check by hand.
    // Without it, a single request would make size() - 2 wrap round to a huge index.
    if (all.size() < 2) return {};
    const json& issuer = all[all.size() - 2];
    const json& send = all.back();
    EXPECT_EQ(issuer["kind"], Kind) << issuer.dump();
    EXPECT_EQ(send["kind"], "send");
    EXPECT_TRUE(send["ok"].get<bool>()) << send.dump();
    // The default "?" turns a missing access_token into a readable mismatch instead of an
    // exception.
    EXPECT_EQ(Header(send, "authorization"), "Bearer " + issuer.value("access_token", std::string("?")));
    return send;
  }

  // Every token the emulator issued is refused from now on.
  void ExpireAll() {
    // A separate client makes the control call, so the client under test keeps its token and
    // learns of the expiry from FCM's refusal. A failed ASSERT here leaves this helper but not the
    // test that called it.
    TqorHTTPClient control;
    control.TLSOptions().SetRootCertFile(FMaterial->CA.CAFile());
    TqorMemoryStream body("{}");
    const std::string reply = control.Post(emulator->Base() + "/control/expire-all", &body);
    ASSERT_NE(reply.find("expired"), std::string::npos) << reply;
  }

  static Material* FMaterial;
  TempDir dir;
  std::unique_ptr<Emulator> emulator;
};

Material* CredentialsEmulator::FMaterial = nullptr;

// The same user file is tried with and without a quota project. A refusal by FCM comes back as the
// reply text and not as an exception, so both cases look for a piece of the reply.
TEST_F(CredentialsEmulator, AuthorizedUserSendsItsQuotaProject) {
  Start();
  struct Case {
    const char* What;
    std::string Quota, Expect;
  };
  for (const Case& k : std::initializer_list<Case>{{"with a quota project", "quota-proj", "messages/"},
                                                   {"without one FCM refuses", "", "requires a quota project"}}) {
    SCOPED_TRACE(k.What);
    // The file is written inside the loop, so each case reads its own version of it.
    auto c = Client(Env({{"CLOUDSDK_CONFIG", Gcloud(User(k.Quota))}}));
    // A new log folder per case means the search for the refresh token at the end covers this
    // case's traffic alone.
    TempDir logs;
    c->LogFile().SetEnabled(true);
    c->LogFile().SetFileName(logs.File("traffic.log"));
    const std::string reply = c->SendMessage("demo-project", kPayload);
    EXPECT_NE(reply.find(k.Expect), std::string::npos) << reply;
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with". The file's path follows the bracket and is left out of the check.
    EXPECT_EQ(c->CredentialSourceDescription().rfind("authorized user from gcloud (", 0), 0u);
    // The emulator keeps running across the cases, so back() picks the grant made by this case's
    // new client.
    const json token = emulator->Requests("token").back();
    EXPECT_EQ(token["grant_type"], "refresh_token");
    EXPECT_EQ(token["client_id"], kClientId);
    EXPECT_TRUE(token["refresh_ok"].get<bool>());
    EXPECT_EQ(token["body_format"], "form");
    const json send = emulator->Requests("send").back();
    EXPECT_EQ(Header(send, "authorization"), "Bearer " + token["access_token"].get<std::string>());
    // A send that carried no quota project is recorded with a null user_project.
    if (k.Quota.empty())
      EXPECT_TRUE(send["user_project"].is_null()) << send.dump();
    else
      EXPECT_EQ(send["user_project"], k.Quota);
    // The user's refresh token stays in the process.
    EXPECT_EQ(ReadFile(logs.File("traffic.log")).find(kRefresh), std::string::npos);
  }
}

// A service account key becomes a signed assertion that is traded for an access token, and that
// token then serves both sends.
TEST_F(CredentialsEmulator, ServiceAccountFileNamedByTheVariable) {
  Start();
  Write(dir.File("key.json"), Key().dump());
  auto c = Client(Env({{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("key.json")}}));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  // ASSERT rather than EXPECT, because the next line indexes the first entry. Two sends with one
  // grant show that the token was held between them.
  ASSERT_EQ(emulator->Requests("token").size(), 1u) << "a held token is used again";
  const json token = emulator->Requests("token")[0];
  EXPECT_TRUE(token["ok"].get<bool>()) << token.dump();
  EXPECT_EQ(token["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const json claims = token["assertion"]["claims"];
  EXPECT_EQ(claims["iss"], kEmail);
  // The audience is the token_uri written in the key file, not the emulator's address that
  // received the grant.
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(claims["scope"], kScope);
  EXPECT_EQ(token["assertion"]["header"]["kid"], kKid);
  for (const json& s : emulator->Requests("send"))
    EXPECT_EQ(Header(s, "authorization"), "Bearer " + token["access_token"].get<std::string>());
  const TqorGoogleProject p = c->CredentialSourceProject();
  EXPECT_EQ(p.Id, "demo-project");
  EXPECT_EQ(p.From, "project_id of " + dir.File("key.json"));
}

// With GCE_METADATA_HOST as the sole variable there is no credential file to find, so the lookup
// falls through to the metadata server.
TEST_F(CredentialsEmulator, MetadataServerAtGCEMetadataHost) {
  Start({"--metadata-project", "meta-proj"});
  auto c = Client(Env({{"GCE_METADATA_HOST", MetadataHost()}}));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  const json send = SendAfter("metadata");
  const json asked = emulator->Requests("metadata").at(0);
  EXPECT_EQ(asked["flavor"], "Google");
  EXPECT_EQ(asked["path"].get<std::string>().rfind("/computeMetadata/v1/instance/service-accounts/default/token", 0),
            0u);
  // The scope travels in the rest of the path. Looking for its last part alone keeps the check
  // independent of how its slashes and colon are encoded.
  EXPECT_NE(asked["path"].get<std::string>().find("firebase.messaging"), std::string::npos) << asked.dump();
  EXPECT_TRUE(send["user_project"].is_null());
  const TqorGoogleProject p = c->CredentialSourceProject();
  EXPECT_EQ(p.Id, "meta-proj");
  EXPECT_EQ(p.From, "the metadata server at " + MetadataHost());
}

// Each case makes a chain of three requests: the source's token, the IAM trade of that token for
// the target account's, and the send. The cases differ in where the first token comes from and in
// who names the target.
TEST_F(CredentialsEmulator, ImpersonationFromAFileAndFromAnySource) {
  Start({"--impersonable", kTarget});
  // The credential file carries the whole address of the trade, account included, whereas the
  // other two cases supply just the account's email.
  const std::string url = emulator->Base() + "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken";
  Write(dir.File("imp.json"), json{{"type", "impersonated_service_account"},
                                   {"service_account_impersonation_url", url},
                                   {"source_credentials", User("")}}
                                  .dump());
  struct Case {
    const char* What;
    TqorGoogleEnvironment Env;
    // An empty Email means the account to act for is named by the file. SourceKind is the kind of
    // request that must have produced the token handed to IAM.
    std::string Email, SourceKind;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"impersonated_service_account file", Env({{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("imp.json")}}), "",
            "token"},
           {"the caller's email, from gcloud's user", Env({{"CLOUDSDK_CONFIG", Gcloud(User(""))}}), kTarget, "token"},
           {"the caller's email, from the metadata identity", Env({{"GCE_METADATA_HOST", MetadataHost()}}), kTarget,
            "metadata"},
       }) {
    SCOPED_TRACE(k.What);
    auto c = Client(k.Env, k.Email);
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
    // Called for its checks alone: the request before the send is the IAM trade, and the send
    // carries the token from that trade.
    SendAfter("iam");
    const auto all = emulator->Requests();
    // The three requests of this case are the last three recorded, so the source is at size - 3,
    // the trade at size - 2 and the send at size - 1.
    const json iam = all[all.size() - 2], source = all[all.size() - 3];
    EXPECT_EQ(source["kind"], k.SourceKind);
    EXPECT_EQ(iam["email"], kTarget);
    // This ties the chain together: the token IAM was shown is the very one the source issued,
    // while SendAfter() has checked the link from IAM to FCM.
    EXPECT_EQ(iam["source_token"], source["access_token"]);
    EXPECT_EQ(iam["scope"], json::array({kScope}));
    EXPECT_EQ(iam["lifetime"], "3600s");
    if (!k.Email.empty()) {
      EXPECT_NE(c->CredentialSourceDescription().find(", as " + kTarget), std::string::npos);
    }
  }
  // An account the identity may not act for: refused by IAM, in its words, and nothing is sent.
  const size_t sends = emulator->Requests("send").size();
  // This account was not given to the emulator with --impersonable, so the source's own token is
  // granted and the trade is refused.
  auto c = Client(Env({{"CLOUDSDK_CONFIG", Gcloud(User(""))}}), "other@p.iam.gserviceaccount.com");
  // A try block rather than EXPECT_THROW, since the code, the hint about the missing role and the
  // absence of the refresh token are all checked on the exception.
  try {
    c->SendMessage("demo-project", kPayload);
    ADD_FAILURE() << "sent";
  } catch (const EAuthenticationError& e) {
    EXPECT_EQ(e.Error(), "PERMISSION_DENIED");
    EXPECT_NE(std::string(e.what()).find("roles/iam.serviceAccountTokenCreator"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kRefresh), std::string::npos);
  }
  // Compared with the count taken before, since the earlier cases have already sent through the
  // same emulator.
  EXPECT_EQ(emulator->Requests("send").size(), sends);
}

// The client's proxy carries every HTTPS request a source makes (the refresh
// grant, IAM Credentials) as it carries the send; the metadata server is
// asked directly. The emulator sees the proxy's own address on what came
// through it.
TEST_F(CredentialsEmulator, SourcesTakeTheClientsProxyButNotToTheMetadataServer) {
  Start({"--impersonable", kTarget});
  std::string why;
  auto proxy = SystemProxy::Start(dir, {SystemProxy::Tinyproxy, "", "", "127.0.0.12", ""}, why);
  // A machine where the proxy cannot be started skips the test with the reason instead of failing
  // it.
  if (!proxy) GTEST_SKIP() << why;
  const std::string direct = "127.0.0.1", proxied = proxy->From();
  struct Case {
    const char* What;
    TqorGoogleEnvironment Env;
    std::string Email;
    std::vector<std::pair<std::string, std::string>> Kinds;  // kind of request, the address it came from
  };
  for (const Case& k : std::initializer_list<Case>{
           {"an authorized user, impersonating",
            Env({{"CLOUDSDK_CONFIG", Gcloud(User(""))}}),
            kTarget,
            {{"token", proxied}, {"iam", proxied}, {"send", proxied}}},
           {"the metadata server",
            Env({{"GCE_METADATA_HOST", MetadataHost()}}),
            "",
            {{"metadata", direct}, {"send", proxied}}},
       }) {
    SCOPED_TRACE(k.What);
    // The emulator runs through both cases, so this case's records begin at index before. The
    // first case must add exactly three and the second exactly two; an additional or missing
    // request fails the ASSERT, which also guards the indexing below.
    const size_t before = emulator->Requests().size();
    auto c = Client(k.Env, k.Email);
    // Every scheme through the proxy: a metadata request that took it would show.
    c->SetProxy(qorProxySettingsFromEnvironment({{"ALL_PROXY", proxy->URL("http", "", "")}}));
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
    const auto all = emulator->Requests();
    ASSERT_EQ(all.size(), before + k.Kinds.size()) << emulator->Log();
    for (size_t i = 0; i < k.Kinds.size(); ++i) {
      const json& r = all[before + i];
      EXPECT_EQ(r["kind"], k.Kinds[i].first) << r.dump();
      EXPECT_EQ(r.value("peer", std::string("?")), k.Kinds[i].second) << r["kind"];
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    }
  }
  // A lower bound, because one tunnel can serve several requests, but the two cases use separate
  // clients and so need one each. The space after the port stops it from matching a longer port
  // number that begins with the same digits.
  EXPECT_GE(proxy->Count("CONNECT 127.0.0.1:" + std::to_string(emulator->Port()) + " "), 2u) << proxy->LogText();
}

// The subject token is read in four ways (text file, JSON file, URL, program), and whichever it
// was, the STS exchange must show the same token. The last case adds the IAM trade behind the
// exchange.
TEST_F(CredentialsEmulator, ExternalAccountSubjectTokensThroughSTS) {
  const std::string subject = "eyJhbGciOiJSUzI1NiJ9.subject.sig";
  // The same string is given twice: once as the subject token the exchange accepts, once as the
  // one served at the URL, so the URL case needs no separate expectation.
  Start({"--subject-token", subject, "--url-subject-token", subject, "--impersonable", kTarget});
  Write(dir.File("subject.txt"), subject);
  Write(dir.File("subject.json"), json{{"id_token", subject}}.dump());
  // The program prints its answer as one line of JSON on standard output. The expiration_time is
  // far ahead, so the answer counts as current whenever the test runs.
  Write(dir.File("program.sh"), "#!/bin/sh\necho '{\"version\":1,\"success\":true,\"token_type\":\"" + kJWTType +
                                    "\",\"id_token\":\"" + subject + "\",\"expiration_time\":4102444800}'\n");
  // A file written through a stream has no execute permission, and without it the program could
  // not be started.
  std::filesystem::permissions(dir.File("program.sh"), std::filesystem::perms::owner_all);
  const std::string sts = emulator->Base() + "/v1/token";
  struct Case {
    const char* What;
    json Source;
    bool Impersonate;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"a text file", {{"file", dir.File("subject.txt")}}, false},
           {"a JSON file",
            {{"file", dir.File("subject.json")},
             {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}},
            false},
           {"a URL with headers",
            {{"url", "http://" + MetadataHost() + "/subject-token"},
             {"headers", {{"X-Asked-By", "pellucast"}}},
             {"format", {{"type", "json"}, {"subject_token_field_name", "token"}}}},
            false},
           {"a program", {{"executable", {{"command", dir.File("program.sh")}, {"timeout_millis", 5000}}}}, false},
           {"a text file, then impersonated", {{"file", dir.File("subject.txt")}}, true},
       }) {
    SCOPED_TRACE(k.What);
    json file = {{"type", "external_account"},
                 {"audience", kAudience},
                 {"subject_token_type", kJWTType},
                 {"token_url", sts},
                 {"credential_source", k.Source}};
    if (k.Impersonate)
      file["service_account_impersonation_url"] =
          emulator->Base() + "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken";
    // The same file name is rewritten for each case; the new client made next reads the current
    // version.
    Write(dir.File("wif.json"), file.dump());
    // The permission to run programs is set for every case, though it matters just for the one
    // with an executable source.
    auto c = Client(Env({{"GOOGLE_APPLICATION_CREDENTIALS", dir.File("wif.json")},
                         {"GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1"}}));
    EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/"), std::string::npos);
    // The token FCM gets comes from the last link of the chain, which is IAM when impersonating
    // and STS otherwise.
    SendAfter(k.Impersonate ? "iam" : "sts");
    const json exchange = emulator->Requests("sts").back();
    EXPECT_TRUE(exchange["ok"].get<bool>()) << exchange.dump();
    EXPECT_EQ(exchange["grant_type"], "urn:ietf:params:oauth:grant-type:token-exchange");
    EXPECT_EQ(exchange["audience"], kAudience);
    EXPECT_EQ(exchange["subject_token"], subject);
    EXPECT_EQ(exchange["subject_token_type"], kJWTType);
    EXPECT_EQ(exchange["requested_token_type"], "urn:ietf:params:oauth:token-type:access_token");
    // When the exchanged token goes on to IAM it must be good for that service, so the broader
    // scope is asked for. Without impersonation it goes straight to FCM and the messaging scope is
    // enough.
    EXPECT_EQ(exchange["scope"], k.Impersonate ? kCloudPlatform : kScope);
    if (k.Impersonate) {
      EXPECT_EQ(emulator->Requests("iam").back()["source_token"], exchange["access_token"]);
    }
  }
  // The URL source's headers reached it.
  bool asked = false;
  // The fetch of the subject token is found by its path among the raw records. Header names are
  // recorded in lower case, so X-Asked-By from the credential file is compared as x-asked-by.
  for (const json& r : emulator->Records())
    if (r.value("path", "") == "/subject-token")
      for (const auto& h : r["headers"]) asked |= h[0] == "x-asked-by" && h[1] == "pellucast";
  EXPECT_TRUE(asked);
}

// The browser sign-in acting as a service account: the user's token (here
// from a refresh at the authorization-server peer) only reaches IAM
// Credentials; FCM gets the service account's.
TEST_F(CredentialsEmulator, SignInActsAsAServiceAccount) {
  // The sign-in token comes from another server, so the emulator cannot know it as one of its own.
  // The prefix option makes it accept tokens beginning with "at-", as that server's do.
  Start({"--accept-token-prefix", "at-", "--impersonable", kTarget});
  AuthServerPeer auth;
  const std::string roots = dir.File("roots.pem");
  // The client talks to two servers with different CAs but has one root file, so both certificates
  // are joined in it. This file replaces the roots Client() had set.
  Write(roots, ReadFile(FMaterial->CA.CAFile()) + ReadFile(auth.CAFile()));
  auto c = Client({}, kTarget);
  // Client() chose the ADC route; this switches to the sign-in. The account to act for stays where
  // it was set, in the ADC options, and applies to this route as well.
  c->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  c->Roots = roots;
  c->AuthURL = auth.HttpURL("/authorize");
  c->TokenURL = auth.HttpsURL("/token");
  c->GoogleCloudOptions().OAuth2().SetClientId("client-1");
  c->GoogleCloudOptions().OAuth2().SetClientSecret("s3cret");
  // Takes the place of the browser step: a stored refresh token is traded for the user's access
  // token. ASSERT, because without that token the rest has nothing to trade.
  ASSERT_TRUE(c->RefreshToken("stored-refresh-token"));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  SendAfter("iam");
  const json iam = emulator->Requests("iam").back();
  EXPECT_EQ(iam["email"], kTarget);
  EXPECT_EQ(iam["source_token"].get<std::string>().rfind("at-", 0), 0u) << iam.dump();
  EXPECT_EQ(iam["scope"], json::array({kScope}));
  // The sign-in asks for what IAM Credentials needs.
  EXPECT_EQ(c->GoogleCloudOptions().OAuth2().Scope().Lines(), std::vector<std::string>{kCloudPlatform});
  // Within the token's life: no second trade.
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  // Two sends but one trade: the service account's token was held after the first.
  EXPECT_EQ(emulator->Requests("iam").size(), 1u);
  c->OAuth2Client()->Stop();
}

// A source's token that FCM refuses (revoked behind our back) is replaced
// once, at once.
TEST_F(CredentialsEmulator, ARefusedSourceTokenIsRenewedOnce) {
  // The client still believes its token to be good, so nothing is renewed ahead of time. The
  // second send is refused, fetches a new token and is repeated within the same SendMessage call.
  Start();
  auto c = Client(Env({{"GCE_METADATA_HOST", MetadataHost()}}));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  ExpireAll();
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  const auto metadata = emulator->Requests("metadata");
  // One request for the first token and one for its replacement; a third would mean the renewal
  // was repeated. The ASSERT also guards the index 1 used below.
  ASSERT_EQ(metadata.size(), 2u);
  EXPECT_EQ(Header(emulator->Requests("send").back(), "authorization"),
            "Bearer " + metadata[1]["access_token"].get<std::string>());
}

// The one rule with "now" passed in: kept while fresh, renewed ahead, the
// old token kept while a renewal fails and it has not expired.
TEST_F(CredentialsEmulator, HeldTokenFollowsTheOneRule) {
  Start({"--token-lifetime", "3600"});
  // The source is used directly, without a client, because Token() takes the time as an argument
  // and an hour can pass without waiting.
  auto source = TqorGoogleCredentialSource::Find(Env({{"GCE_METADATA_HOST", MetadataHost()}}), {}, kScope);
  const TDateTime t0 = qorNowUTC();
  // Minutes is widened to 64 bits before multiplying; 56 minutes become 3360000 ms after t0.
  auto at = [&](int Minutes) { return qorIncMilliSecond(t0, int64_t{Minutes} * 60000); };
  const std::string first = source->Token(t0).Token;
  // A token of 60 minutes is due for renewal five minutes before its end, at minute 55. Minute 50
  // is therefore still served from the held token, with no second request.
  EXPECT_EQ(source->Token(at(50)).Token, first);
  EXPECT_EQ(emulator->Requests("metadata").size(), 1u);
  const std::string second = source->Token(at(56)).Token;  // within five minutes of its end
  EXPECT_NE(second, first);
  EXPECT_EQ(emulator->Requests("metadata").size(), 2u);
  // With the emulator gone every further renewal fails, which separates "due for renewal" from
  // "expired".
  emulator->Stop();
  // The second token was obtained at minute 56 and lasts until 116. Minute 112 is inside its last
  // five minutes, so a renewal is tried and fails, yet the token still holds. Minute 117 is past
  // its end, and there the failure is thrown.
  EXPECT_EQ(source->Token(at(56 + 56)).Token, second) << "a failed renewal keeps a token that has not expired";
  EXPECT_THROW(source->Token(at(56 + 61)), EAuthenticationError);
}

// A token belongs to the route that made it: switching routes never sends
// the other route's token.
TEST_F(CredentialsEmulator, RoutesDoNotShareTokens) {
  Start({"--fcm-audience", "https://fcm.googleapis.com"});
  auto c = Client(Env({{"GCE_METADATA_HOST", MetadataHost()}}));
  // The key for the self-signed route is set up before the first send, so that later the choice of
  // route is the one thing that changes.
  auto& j = c->GoogleCloudOptions().JWT();
  j.SetClientEmail(kEmail);
  j.SetPrivateKeyId(kKid);
  j.PrivateKey().SetText(ReadFile(FMaterial->AccountKey));
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/1"), std::string::npos);
  SendAfter("metadata");
  // The self-signed route: the held metadata token must not go in its stead.
  c->GoogleCloudOptions().SetAuthentication(gcaJWT);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/2"), std::string::npos);
  // The emulator records how each send was authorised, which shows a self-signed token without
  // having to compare strings.
  EXPECT_EQ(emulator->Requests("send").back()["auth"], "self_signed_jwt");
  c->GoogleCloudOptions().SetAuthentication(gcaADC);
  EXPECT_NE(c->SendMessage("demo-project", kPayload).find("messages/3"), std::string::npos);
  // Back on the first route, the send must match the latest metadata token, whether that one was
  // held all along or fetched again.
  const json last = emulator->Requests("send").back();
  const json meta = emulator->Requests("metadata").back();
  EXPECT_EQ(Header(last, "authorization"), "Bearer " + meta["access_token"].get<std::string>());
}

// The bulk sender renews through the same source and sends its quota project.
TEST_F(CredentialsEmulator, BulkSenderUsesTheSourceAndItsQuotaProject) {
  Start();
  auto c = Client(Env({{"CLOUDSDK_CONFIG", Gcloud(User("quota-proj"))}}));
  TqorHTTP_Google_FCM_Bulk bulk;
  // The bulk sender is handed a plain pointer. The client is declared before it and so outlives
  // it.
  bulk.SetCredentials(c.get());
  bulk.SetProject("demo-project");
  int n = 0;
  // Send() calls this for one message at a time; returning false ends the input. The number is
  // spliced between two raw strings, so n = 0 gives the token "device-0" and the last of the
  // twenty is "device-19".
  const TqorFCMBulkSummary summary = bulk.Send([&](std::string& Body) {
    if (n == 20) return false;
    Body = R"({"message": {"token": "device-)" + std::to_string(n++) + R"("}})";
    return true;
  });
  EXPECT_EQ(summary.Inputs, 20u);
  EXPECT_EQ(summary.Sent, 20u) << emulator->Log();
  const auto sends = emulator->Requests("send");
  ASSERT_EQ(sends.size(), 20u);
  const json token = emulator->Requests("token").at(0);
  EXPECT_EQ(token["grant_type"], "refresh_token");
  // Every send is compared with the first grant's token, so this also shows that one token served
  // the whole run.
  for (const json& s : sends) {
    EXPECT_EQ(s["user_project"], "quota-proj");
    EXPECT_EQ(Header(s, "authorization"), "Bearer " + token["access_token"].get<std::string>());
  }
}

}  // namespace

namespace {

// A source whose endpoint refuses it stops the bulk run before anything
// goes, in the source's own words.
TEST_F(CredentialsEmulator, BulkSenderStopsOnTheSourcesRefusal) {
  Start();
  json user = User("quota-proj");
  // This token was not registered by Start(), so the emulator refuses the very first grant.
  user["refresh_token"] = "1//revoked-refresh-token";
  auto c = Client(Env({{"CLOUDSDK_CONFIG", Gcloud(user)}}));
  TqorHTTP_Google_FCM_Bulk bulk;
  bulk.SetCredentials(c.get());
  bulk.SetProject("demo-project");
  int n = 0;
  // With no token to begin with, Send() throws. A refusal in the middle of a run is reported in
  // the summary instead, as the next test shows.
  try {
    bulk.Send([&](std::string& Body) {
      if (n == 5) return false;
      Body = R"({"message": {"token": "device-)" + std::to_string(n++) + R"("}})";
      return true;
    });
    ADD_FAILURE() << "the run went on";
  } catch (const EAuthenticationError& e) {
    const std::string said = e.what();
    EXPECT_EQ(e.Error(), "invalid_grant");
    EXPECT_NE(said.find("gcloud auth application-default login"), std::string::npos) << said;
    // Searched without its "1//" prefix, so a message that quoted just the latter part of the
    // token would be caught too.
    EXPECT_EQ(said.find("revoked-refresh-token"), std::string::npos) << said;
  }
  EXPECT_TRUE(emulator->Requests("send").empty());
}

// A renewal refused mid-run (the user's sign-in revoked) stops the run with
// the source's words; what went before stays sent.
TEST_F(CredentialsEmulator, BulkSenderStopsWhenARenewalIsRefused) {
  // The fault is tied to the message for device-10: when it arrives, the issued tokens expire,
  // which forces a renewal in the middle of the run. With --refuse-refresh-after 1 the first grant
  // succeeds and that renewal is refused.
  Write(dir.File("faults.json"), json{{"device-10", json::array({json{{"expire_tokens", true}}})}}.dump());
  Start({"--refuse-refresh-after", "1", "--faults", dir.File("faults.json")});
  auto c = Client(Env({{"CLOUDSDK_CONFIG", Gcloud(User("quota-proj"))}}));
  TqorHTTP_Google_FCM_Bulk bulk;
  bulk.SetCredentials(c.get());
  bulk.SetProject("demo-project");
  // One connection with one stream sends the messages strictly one after another. With several in
  // flight, the number already accepted when the tokens expire would vary from run to run.
  bulk.BulkOptions().SetConnections(1);
  bulk.BulkOptions().SetStreamsPerConnection(1);
  int n = 0;
  const TqorFCMBulkSummary summary = bulk.Send([&](std::string& Body) {
    if (n == 20) return false;
    Body = R"({"message": {"token": "device-)" + std::to_string(n++) + R"("}})";
    return true;
  });
  // Devices 0 to 9 went before the expiry, which makes ten. Device 10 and those after it are not
  // counted as sent.
  EXPECT_EQ(summary.Sent, 10u);
  EXPECT_NE(summary.CredentialsRefused.find("invalid_grant"), std::string::npos) << summary.CredentialsRefused;
  EXPECT_NE(summary.CredentialsRefused.find("gcloud auth application-default login"), std::string::npos)
      << summary.CredentialsRefused;
  const auto tokens = emulator->Requests("token");
  // The grant that started the run and the one refused renewal: the sender does not go on asking
  // after the refusal.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[1]["ok"].get<bool>());
}

}  // namespace
