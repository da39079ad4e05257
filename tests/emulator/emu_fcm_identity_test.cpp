// Credentials without key files, in the service: gcloud's user credentials
// and FCM's quota-project rule, impersonation, token exchange and the
// metadata server, each with the bearer it issues checked by an FCM send
// and by the send's record.
#include <gtest/gtest.h>

#include <fstream>

#include "common/qorBase64.h"
#include "common/qorFile.h"
#include "emu_fcm_fixture.h"

namespace {

using namespace emutest;

// The one account that the emulated user may act for, by the rule given in SetUp.
constexpr const char* kTarget = "sender@emulated-project.iam.gserviceaccount.com";
// The audience the service is set to accept. Its part up to the pool returns in the principal of
// the bearers it issues.
constexpr const char* kAudience =
    "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/github";
constexpr const char* kExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr const char* kJwtType = "urn:ietf:params:oauth:token-type:jwt";
constexpr const char* kAccessType = "urn:ietf:params:oauth:token-type:access_token";

// Joins the pairs as they are: a=1 and b=2 give "a=1&b=2". Nothing is escaped, so a value must not
// hold '&', '+' or '%'.
std::string Form(const std::vector<std::pair<std::string, std::string>>& Parts) {
  std::string s;
  for (const auto& [k, v] : Parts) s += (s.empty() ? "" : "&") + k + "=" + v;
  return s;
}

// An unsigned JWT whose claims name Sub: a subject token as an identity provider hands it out.
std::string SubjectJwt(const std::string& Sub) {
  // The third part is fixed text and no key is involved, so the service can accept such a token
  // only by finding it among the subject tokens it was given.
  const std::string h = R"({"alg":"RS256","typ":"JWT"})", c = json{{"sub", Sub}, {"aud", "x"}}.dump();
  return qorBase64URLEncode(reinterpret_cast<const unsigned char*>(h.data()), h.size()) + "." +
         qorBase64URLEncode(reinterpret_cast<const unsigned char*>(c.data()), c.size()) + ".c2ln";
}

// Each helper asks one credential endpoint for a bearer. SendWith then tries it on FCM, and
// LastBearer reads from the newest record how the service understood it. That order matters:
// another recorded request in between would be the one LastBearer sees.
class Identity : public ServiceFixture {
 protected:
  void SetUp() override {
    Make([this](emu::emuServiceOptions& O) {
      O.MakeAuthorizedUserFile = Dir.File("adc.json");
      // Records and LastBearer read the service's log of requests, which the fixture turns on
      // here.
      O.Records = true;
      // A rule is PRINCIPAL=SERVICE_ACCOUNT, with * for any account. The user may act for one
      // account, the key file's account for all.
      O.Impersonation = {std::string("user:emulated-user@example.com=") + kTarget,
                         "serviceAccount:pellucast-emulator@emulated-project.iam.gserviceaccount.com=*"};
      O.StsSubjectTokens = {"opaque-subject"};
      // Nothing has written this file when the service is made. The exchange test creates it
      // later, so a missing file must not stop the start.
      O.StsSubjectTokenFiles = {Dir.File("subject.txt")};
      O.StsAudience = kAudience;
    });
    // The user file is written by Make, so it is read afterwards.
    User = Parse(ReadFile(Dir.File("adc.json")));
  }

  // Takes the secret and the refresh token as arguments so that a test can spoil one and keep the
  // other.
  emu::emuReply Refresh(const std::string& Secret, const std::string& RefreshToken) {
    return S->Handle(Req("POST", "/token",
                         Form({{"grant_type", "refresh_token"},
                               {"client_id", User["client_id"]},
                               {"client_secret", Secret},
                               {"refresh_token", RefreshToken}}),
                         {{"content-type", "application/x-www-form-urlencoded"}}));
  }
  // Makes a new refresh request on each call, which is itself a check that the refresh token can
  // be used again.
  std::string UserToken() {
    const auto r = Refresh(User["client_secret"], User["refresh_token"]);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Parse(r.Body)["access_token"];
  }
  emu::emuReply SendWith(const std::string& Token, const std::string& QuotaProject = "") {
    // Registered on each call, so a test need not do it first. Adding the same device again has to
    // be accepted.
    AddDevice("dev-1");
    emu::Fields h{{"content-type", "application/json"}, {"authorization", "Bearer " + Token}};
    // The header is left out when no project is given; its absence is what the quota rule looks
    // for.
    if (!QuotaProject.empty()) h.emplace_back("x-goog-user-project", QuotaProject);
    return S->Handle(Req("POST", std::string("/v1/projects/") + kProject + "/messages:send",
                         json{{"message", {{"token", "dev-1"}}}}.dump(), h));
  }
  // The project in the path is "-", as the IAM credentials API has it, and the account's address
  // says who is meant.
  emu::emuReply Impersonate(const std::string& Token, const std::string& Email, const json& Body) {
    emu::Fields h{{"content-type", "application/json"}};
    if (!Token.empty()) h.emplace_back("authorization", "Bearer " + Token);
    return S->Handle(Req("POST", "/v1/projects/-/serviceAccounts/" + Email + ":generateAccessToken", Body.dump(), h));
  }
  emu::emuReply Exchange(const std::vector<std::pair<std::string, std::string>>& Parts) {
    return S->Handle(Req("POST", "/v1/token", Form(Parts), {{"content-type", "application/x-www-form-urlencoded"}}));
  }
  // A bearer the control API issues to Principal.
  std::string PrincipalToken(const std::string& Principal) {
    const auto r = S->Control(Req("POST", "/access-tokens", json{{"principal", Principal}}.dump()));
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Parse(r.Body)["access_token"];
  }
  // The log is text with one JSON object on each line, oldest first, so back() is the newest.
  std::vector<json> Records() {
    std::vector<json> out;
    const std::string text = S->Control(Req("GET", "/records")).Body;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      out.push_back(Parse(text.substr(at, nl - at)));
      // Steps over the line end. A log that ends with one gives no empty last record, since at
      // then equals the size and the loop stops.
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // The grant and principal the last record names for its bearer.
  std::pair<std::string, std::string> LastBearer() {
    const json r = Records().back();
    // A request with no recognised bearer has no such field, and the empty pair then fails the
    // comparison in the test.
    if (!r.contains("bearer")) return {};
    return {r["bearer"]["grant"], r["bearer"]["principal"]};
  }

  json User;
};

TEST_F(Identity, AuthorizedUserRefreshAndTheQuotaProjectRule) {
  // The refresh token is good and the secret wrong, then the other way round below. A bad client
  // gives 401 invalid_client, a bad token 400 invalid_grant.
  const auto bad = Refresh("wrong", User["refresh_token"]);
  EXPECT_EQ(bad.Status, 401) << bad.Body;
  EXPECT_EQ(Parse(bad.Body)["error"], "invalid_client");
  const auto unknown = Refresh(User["client_secret"], "1//0e-not-issued");
  EXPECT_EQ(unknown.Status, 400) << unknown.Body;
  EXPECT_EQ(Parse(unknown.Body)["error"], "invalid_grant");

  const auto ok = Refresh(User["client_secret"], User["refresh_token"]);
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  const json j = Parse(ok.Body);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_EQ(j["expires_in"], 3599);
  const std::string token = j["access_token"];

  // Without a quota project FCM refuses user credentials, as Google does.
  const auto refused = SendWith(token);
  EXPECT_EQ(refused.Status, 403) << refused.Body;
  const json e = Parse(refused.Body)["error"];
  EXPECT_EQ(e["status"], "PERMISSION_DENIED");
  EXPECT_NE(e["message"].get<std::string>().find("requires a quota project"), std::string::npos) << e.dump();
  // The reason reads as if the API were switched off, but here it stands for the missing quota
  // project; the message is what tells the two apart.
  EXPECT_EQ(e["details"][0]["reason"], "SERVICE_DISABLED");
  // A refused send is recorded with its bearer too, so the record shows whose token was turned
  // away.
  EXPECT_EQ(LastBearer(), std::make_pair(std::string("refresh_token"), std::string("user:emulated-user@example.com")));

  const auto sent = SendWith(token, "billing-project");
  EXPECT_EQ(sent.Status, 200) << sent.Body;
  // The project named in the header is billed for quota and is kept apart from the project in the
  // path, to which the message goes.
  EXPECT_EQ(Records().back()["quota_project"], "billing-project");
  EXPECT_EQ(Records().back()["outcome"], "delivered");

  // The rule is the user's token's alone: a service account's needs no header.
  EXPECT_EQ(SendWith(Bearer()).Status, 200);
  // ... and it can be turned off.
  ASSERT_EQ(S->Control(Req("POST", "/credentials", R"({"require_quota_project":false})")).Status, 200);
  // The token is the one refused above and there is still no header, so the changed setting alone
  // makes the difference.
  EXPECT_EQ(SendWith(token).Status, 200);
  const json creds = Parse(S->Control(Req("GET", "/credentials")).Body);
  EXPECT_EQ(creds["require_quota_project"], false);
  EXPECT_EQ(creds["authorized_users"][0]["client_id"], User["client_id"]);
  // The listing names the client but must not contain its secret or refresh token anywhere, hence
  // the search through the whole text.
  EXPECT_EQ(creds.dump().find(User["client_secret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(creds.dump().find(User["refresh_token"].get<std::string>()), std::string::npos);
}

// A caller with a bearer asks for a token of another account. The table checks in turn who may
// ask, whether the caller is known at all, and whether the request is well formed; the good
// replies are then used for a send.
TEST_F(Identity, GenerateAccessTokenForWhomTheRulesAllow) {
  const std::string user = UserToken();
  // The inner braces make a JSON array of one string, which is the form the API takes scopes in.
  const json scope = {{"scope", {"https://www.googleapis.com/auth/cloud-platform"}}};
  struct Case {
    const char* Name;
    std::string Token, Email;
    json Body;
    int Status;
    const char* GoogleStatus;
  };
  const std::string other = "other@emulated-project.iam.gserviceaccount.com";
  // The lifetime is a Duration, a number of seconds followed by "s". 7200s is well formed but over
  // the hour allowed, while "an hour" below cannot be read at all. Both give INVALID_ARGUMENT.
  const json longLife = {{"scope", scope["scope"]}, {"lifetime", "7200s"}};
  const json badLife = {{"scope", scope["scope"]}, {"lifetime", "an hour"}};
  // The bearers are issued while the table is built, before the first request is tried. The rules
  // compare the caller's principal with the account asked for, so the same user gets 200 for
  // kTarget and 403 for the other address.
  const Case cases[] = {
      {"the user for the account it may act for", user, kTarget, scope, 200, ""},
      {"the user for another account", user, other, scope, 403, "PERMISSION_DENIED"},
      {"the key file's account for any (a * rule)",
       PrincipalToken("serviceAccount:pellucast-emulator@emulated-project.iam.gserviceaccount.com"), other, scope, 200,
       ""},
      {"a principal without a rule", PrincipalToken("user:someone@example.com"), kTarget, scope, 403,
       "PERMISSION_DENIED"},
      {"no bearer", "", kTarget, scope, 401, "UNAUTHENTICATED"},
      {"a bearer not issued here", "ya29.forged", kTarget, scope, 401, "UNAUTHENTICATED"},
      {"no scope", user, kTarget, json::object(), 400, "INVALID_ARGUMENT"},
      {"a lifetime over an hour", user, kTarget, longLife, 400, "INVALID_ARGUMENT"},
      {"a lifetime that is no Duration", user, kTarget, badLife, 400, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = Impersonate(c.Token, c.Email, c.Body);
    // Stops on a wrong status, because the fields read below depend on whether the reply is an
    // error.
    ASSERT_EQ(r.Status, c.Status) << r.Body;
    const json j = Parse(r.Body);
    if (c.Status != 200) {
      EXPECT_EQ(j["error"]["status"], c.GoogleStatus) << r.Body;
      EXPECT_EQ(j["error"]["code"], c.Status);
      // The answer does not say whether the account is missing or merely forbidden, and both 403
      // cases have to carry the same words.
      if (c.Status == 403) {
        EXPECT_EQ(j["error"]["message"],
                  "Permission 'iam.serviceAccounts.getAccessToken' denied on resource (or it may not exist).");
      }
      continue;
    }
    // expireTime is RFC 3339 in UTC, lifetime (default an hour) after the request.
    EXPECT_EQ(j["expireTime"], "2027-01-15T09:00:40Z") << r.Body;
    // The request was received at 08:00:40, so the hour ends at 09:00:40 as checked above. The
    // token itself is now tried on FCM.
    const auto sent = SendWith(j["accessToken"]);
    EXPECT_EQ(sent.Status, 200) << sent.Body;  // a service account's token needs no quota project
    // The new bearer belongs to the account acted for and not to the caller, which is why the
    // user's quota rule no longer applies.
    EXPECT_EQ(LastBearer(), std::make_pair(std::string("impersonation"), "serviceAccount:" + c.Email));
  }
  // The caller is recorded on the IAM request itself; no token in clear.
  Impersonate(user, kTarget, scope);
  const json rec = Records().back();
  EXPECT_EQ(rec["kind"], "iam");
  EXPECT_EQ(rec["bearer"]["principal"], "user:emulated-user@example.com");
  // The reply holds the new token, so its recorded copy must have it masked. The search is for the
  // prefix that access tokens start with.
  EXPECT_EQ(rec["reply"]["body"].get<std::string>().find("ya29."), std::string::npos) << rec.dump();
}

// Trades a token from an outside identity provider for an access token. First come the refusals,
// then a fixed subject token, one that is read from a file and replaced between calls, and last
// the JSON form of the request.
TEST_F(Identity, StsExchangesTheConfiguredSubjectTokens) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"grant_type", kExchange},
      {"audience", kAudience},
      {"scope", "https://www.googleapis.com/auth/cloud-platform"},
      {"requested_token_type", kAccessType},
      {"subject_token_type", kJwtType},
      {"subject_token", "opaque-subject"}};
  // Replaces one field of the good request, or drops it when Value is empty. The changed field
  // moves to the end of the form, which must make no difference.
  auto with = [&](const std::string& Name, const std::string& Value) {
    auto p = good;
    std::erase_if(p, [&](const auto& E) { return E.first == Name; });
    if (!Value.empty()) p.emplace_back(Name, Value);
    return p;
  };
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Parts;
    int Status;
    const char* Error;
  };
  // A missing field is invalid_request, while a wrong value may have an error of its own:
  // invalid_target for the audience, invalid_grant for the subject token.
  const Case cases[] = {
      {"no grant_type", with("grant_type", ""), 400, "invalid_request"},
      {"another grant", with("grant_type", "client_credentials"), 400, "unsupported_grant_type"},
      {"no audience", with("audience", ""), 400, "invalid_request"},
      {"another audience", with("audience", "//iam.googleapis.com/projects/9/x"), 400, "invalid_target"},
      {"no subject_token_type", with("subject_token_type", ""), 400, "invalid_request"},
      {"an unknown subject_token_type", with("subject_token_type", "urn:x"), 400, "invalid_request"},
      {"a refresh token asked for", with("requested_token_type", "urn:ietf:params:oauth:token-type:refresh_token"), 400,
       "invalid_request"},
      {"no subject token", with("subject_token", ""), 400, "invalid_request"},
      {"a subject token not configured", with("subject_token", "guessed"), 400, "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = Exchange(c.Parts);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    EXPECT_EQ(Parse(r.Body)["error"], c.Error) << r.Body;
  }

  const auto ok = Exchange(good);
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  const json j = Parse(ok.Body);
  EXPECT_EQ(j["issued_token_type"], kAccessType);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_EQ(j["expires_in"], 3599);
  EXPECT_EQ(SendWith(j["access_token"]).Status, 200);
  // The audience without its provider part. The subject is added to it to name the principal.
  const std::string pool = "principal://iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool";
  // An opaque token says nothing about whom it stands for, so the service puts in a fixed subject.
  EXPECT_EQ(LastBearer(), std::make_pair(std::string("token-exchange"), pool + "/subject/emulated-subject"));

  // A file's token is read at each exchange, so it may rotate; a JWT names its subject.
  const std::string first = SubjectJwt("repo:me/app"), second = SubjectJwt("repo:me/other");
  // The file ends with a line end and the token sent does not, so the service has to ignore it
  // when it compares the two.
  qorWriteFileAtomic(Dir.File("subject.txt"), first + "\n", 0600);
  const auto fromFile = Exchange(with("subject_token", first));
  ASSERT_EQ(fromFile.Status, 200) << fromFile.Body;
  qorWriteFileAtomic(Dir.File("subject.txt"), second, 0600);
  // The token that was good a moment ago is refused once the file holds another, which shows that
  // the service keeps no earlier copy.
  EXPECT_EQ(Exchange(with("subject_token", first)).Status, 400);
  const auto rotated = Exchange(with("subject_token", second));
  ASSERT_EQ(rotated.Status, 200) << rotated.Body;
  EXPECT_EQ(SendWith(Parse(rotated.Body)["access_token"]).Status, 200);
  // The last segment is the JWT's own "sub" claim. It is carried over with its colon and slash
  // unescaped.
  EXPECT_EQ(LastBearer().second, pool + "/subject/repo:me/other");

  // The REST form (JSON, camelCase) is taken too; the subject token never reaches a record.
  const auto rest = S->Handle(Req(
      "POST", "/v1/token",
      json{{"grantType", kExchange}, {"audience", kAudience}, {"subjectTokenType", kJwtType}, {"subjectToken", second}}
          .dump(),
      {{"content-type", "application/json"}}));
  // This request names neither a scope nor the token type it wants, so both are optional.
  EXPECT_EQ(rest.Status, 200) << rest.Body;
  const std::string all = S->Control(Req("GET", "/records")).Body;
  EXPECT_EQ(all.find("opaque-subject"), std::string::npos);
  EXPECT_EQ(all.find(second), std::string::npos);
  // Finding the mask shows that the exchanges were recorded. Without this the two searches above
  // would also pass on an empty log.
  EXPECT_NE(all.find(R"(subject_token=***)"), std::string::npos);
}

// The metadata server hands tokens to whoever can reach it, so it asks for a header that a plain
// link or a forwarded request would not carry. After the plain values the test fetches a token and
// follows it to FCM.
TEST_F(Identity, MetadataServerWantsItsHeaderAndIssuesTokens) {
  const std::string tokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";
  struct Case {
    const char* Name;
    std::string Path;
    emu::Fields Headers;
    int Status;
    std::string Body;  // the whole body; empty: not checked
  };
  const emu::Fields google = {{"metadata-flavor", "Google"}};
  const std::string email = "123456789012-compute@developer.gserviceaccount.com";
  // The value is compared with its case: "google" is refused. A request with X-Forwarded-For is
  // refused although the right header is there, since it came through a proxy. The account can be
  // named as default or by its address.
  const Case cases[] = {
      {"no header", tokenPath, {}, 403, ""},
      {"another flavour", tokenPath, {{"metadata-flavor", "google"}}, 403, ""},
      {"forwarded by a proxy", tokenPath, {{"metadata-flavor", "Google"}, {"x-forwarded-for", "10.0.0.1"}}, 403, ""},
      {"the email", "/computeMetadata/v1/instance/service-accounts/default/email", google, 200, email},
      {"the email by its own name", "/computeMetadata/v1/instance/service-accounts/" + email + "/email", google, 200,
       email},
      {"the project", "/computeMetadata/v1/project/project-id", google, 200, "emulated-project"},
      {"an account it does not have", "/computeMetadata/v1/instance/service-accounts/x@y.com/token", google, 404, ""},
      {"a key it does not have", "/computeMetadata/v1/instance/tags", google, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    emu::emuRequest r = Req("GET", c.Path, "", c.Headers);
    // Req fills in FCM's host, so the one a real client would use is set here.
    r.Authority = "metadata.google.internal";
    // Metadata is an entry point apart from Handle, and these paths are sent to it alone.
    const auto reply = S->Metadata(r);
    EXPECT_EQ(reply.Status, c.Status) << reply.Body;
    // Refusals carry the header as well, so a client can tell that a metadata server answered,
    // whatever the status.
    EXPECT_EQ(Header(reply, "metadata-flavor"), "Google");
    if (!c.Body.empty()) {
      EXPECT_EQ(reply.Body, c.Body);
    }
    if (c.Status == 403) {
      EXPECT_NE(reply.Body.find("Missing Metadata-Flavor:Google header."), std::string::npos);
    }
  }
  // The scopes go in the query. The path is otherwise the one that was refused above for want of
  // the header.
  const auto reply =
      S->Metadata(Req("GET", tokenPath + "?scopes=https://www.googleapis.com/auth/cloud-platform", "", google));
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(Header(reply, "content-type"), "application/json");
  const json j = Parse(reply.Body);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_EQ(j["expires_in"], 3599);
  EXPECT_EQ(Records().back()["kind"], "metadata");
  // The record is read before the send below, which would add one of its own and become the last.
  EXPECT_EQ(Records().back()["reply"]["body"].get<std::string>().find(j["access_token"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(SendWith(j["access_token"]).Status, 200);
  EXPECT_EQ(LastBearer(), std::make_pair(std::string("metadata"), "serviceAccount:" + email));
  // Its project's token sends for that project only.
  emu::Fields h{{"authorization", "Bearer " + j["access_token"].get<std::string>()}};
  // The token is good and its scope covers sending, so the 403 comes from the project in the path,
  // which is not the token's own.
  EXPECT_EQ(
      S->Handle(Req("POST", "/v1/projects/elsewhere/messages:send", R"({"message":{"token":"dev-1"}})", h)).Status,
      403);
}

// These endpoints issue a token for a scope that does not allow sending, and the refusal comes
// later, at the send. The JWT grant differs: it turns such a scope down at the token endpoint.
TEST_F(Identity, TokensOfScopesThatDoNotCoverSendingAreRefusedByFCM) {
  const std::string email = "https://www.googleapis.com/auth/userinfo.email";
  const std::string cloud = "https://www.googleapis.com/auth/cloud-platform";
  const std::string fcm = "https://www.googleapis.com/auth/firebase.messaging";
  // If the request were refused there would be no accessToken, and get would throw on the null
  // value, so a failure shows up here and not as a puzzling send.
  auto impersonated = [&](const std::vector<std::string>& Scopes) {
    return Parse(Impersonate(UserToken(), kTarget, json{{"scope", Scopes}}).Body)["accessToken"].get<std::string>();
  };
  auto exchanged = [&](const std::string& Scope) {
    std::vector<std::pair<std::string, std::string>> p = {{"grant_type", kExchange},
                                                          {"audience", kAudience},
                                                          {"subject_token_type", kJwtType},
                                                          {"subject_token", "opaque-subject"}};
    // An empty Scope leaves the field out, which the table uses to check the default.
    if (!Scope.empty()) p.emplace_back("scope", Scope);
    return Parse(Exchange(p).Body)["access_token"].get<std::string>();
  };
  auto metadata = [&](const std::string& Query) {
    const auto r = S->Metadata(Req("GET", "/computeMetadata/v1/instance/service-accounts/default/token" + Query, "",
                                   {{"metadata-flavor", "Google"}}));
    return Parse(r.Body)["access_token"].get<std::string>();
  };
  struct Case {
    const char* Name;
    std::string Token;
    int Status;
  };
  // One scope that covers sending is enough, whatever stands beside it: e-mail with FCM gives 200,
  // e-mail alone 403. Several scopes are an array for IAM and a comma-separated list for the
  // metadata server.
  const Case cases[] = {
      {"impersonated for e-mail only", impersonated({email}), 403},
      {"impersonated for FCM", impersonated({email, fcm}), 200},
      {"exchanged for e-mail only", exchanged(email), 403},
      {"exchanged without a scope", exchanged(""), 200},
      {"exchanged for the cloud", exchanged(cloud), 200},
      {"the metadata server's for e-mail only", metadata("?scopes=" + email), 403},
      {"the metadata server's for the cloud and e-mail", metadata("?scopes=" + cloud + "," + email), 200},
      {"the metadata server's own scopes", metadata(""), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = SendWith(c.Token);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status == 403) {
      const json e = Parse(r.Body)["error"];
      EXPECT_EQ(e["message"], "Request had insufficient authentication scopes.");
      // The reason tells a token with too narrow a scope from the other 403 replies, such as the
      // missing quota project.
      EXPECT_EQ(e["details"][0]["reason"], "ACCESS_TOKEN_SCOPE_INSUFFICIENT");
    }
  }
}

// One fault with a count of 3 is used up by three different endpoints, so the count is shared
// between them and not kept for each.
TEST_F(Identity, FaultsOnTheCredentialEndpoints) {
  AddFault(json{{"status", 503}, {"on", "credentials"}, {"count", 3}});
  EXPECT_EQ(
      S->Metadata(Req("GET", "/computeMetadata/v1/project/project-id", "", {{"metadata-flavor", "Google"}})).Status,
      503);
  // This request lacks most of its fields and would normally get a 400. The 503 shows that the
  // fault is applied before the request is checked.
  EXPECT_EQ(Exchange({{"grant_type", kExchange}}).Status, 503);
  // UserToken goes to the token endpoint while one fault is still left and expects a 200, so that
  // endpoint must lie outside "credentials".
  EXPECT_EQ(Impersonate(UserToken(), kTarget, json{{"scope", {"x"}}}).Status, 503);
  // Spent: answered as usual again, and the token endpoint was never taken.
  EXPECT_EQ(Impersonate(UserToken(), kTarget, json{{"scope", {"x"}}}).Status, 200);
}

// Uses no fixture, because the service is not supposed to come into being. Each case spoils one
// option and looks for the words that tell the user what is wrong with it.
TEST(IdentityOptions, BadRulesAndFilesAreRefusedAtStart) {
  TempDir d;
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the service opens it.
  std::ofstream(d.File("sa.json")) << R"({"type":"service_account","client_email":"a@b"})";
  std::ofstream(d.File("partial.json")) << R"({"type":"authorized_user","client_id":"c"})";
  struct Case {
    const char* Name;
    std::function<void(emu::emuServiceOptions&)> Set;
    const char* Says;
  };
  const Case cases[] = {
      {"a rule without =", [](auto& O) { O.Impersonation = {"user:a@b.c"}; }, "PRINCIPAL=SERVICE_ACCOUNT"},
      {"a rule without an account", [](auto& O) { O.Impersonation = {"user:a@b.c="}; }, "PRINCIPAL=SERVICE_ACCOUNT"},
      {"a key file as a user", [&](auto& O) { O.AuthorizedUserFiles = {d.File("sa.json")}; }, "not authorized_user"},
      {"a user file without its secret", [&](auto& O) { O.AuthorizedUserFiles = {d.File("partial.json")}; },
       "has no \"client_secret\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // New options for each case keep one bad setting from reaching the next.
    emu::emuServiceOptions o;
    o.PublicURL = "https://127.0.0.1:1";
    c.Set(o);
    try {
      emu::emuMakeService(o);
      // Reached only when the bad options were accepted.
      ADD_FAILURE() << "made";
    } catch (const std::runtime_error& e) {
      // The text is searched and not compared whole, which leaves the message free to name the
      // file or the rule.
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
