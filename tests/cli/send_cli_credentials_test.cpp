// pellucast-send with no credential option: the lookup's source, what
// --verbose and --check say of it and of the project, impersonation from a
// key file, and a renewal the source refuses, against the Google emulator.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/send_cli_support.h"
#include "google/emulator_fixture.h"

namespace {

using emulator_fixture::kEmail;
using emulator_fixture::kKid;
using nlohmann::json;

// Each test writes a credential file under its own temporary home, builds an environment that
// leads the lookup to it, and runs the send program with its URLs pointed at a local emulator. The
// outcome is then judged from two sides: the exit status and text of the run, and the requests the
// emulator recorded. The key material is shared by the whole suite, while the home and the
// emulator are new for each test. The credential file has to exist before the run starts.
const std::string kTarget = "target@demo-project.iam.gserviceaccount.com";

class SendCLICredentials : public ::testing::Test {
 protected:
  // Made once, since it does not differ between tests; SetUp hands the same object to each test's
  // emulator.
  static void SetUpTestSuite() { FMaterial = new emulator_fixture::Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }
  void SetUp() override {
    // The --user entry must agree with what UserFile writes: client-1, secret-1 and the refresh
    // token "user-refresh". A file with another refresh token is one this emulator was not told
    // of.
    emulator = std::make_unique<emulator_fixture::Emulator>(
        *FMaterial, std::vector<std::string>{"--project", "demo-project", "--user", "user-refresh=client-1:secret-1",
                                             "--impersonable", kTarget, "--also-accept-scope",
                                             "https://www.googleapis.com/auth/cloud-platform"});
  }

  // A service-account file of the test's key, or a user's file.
  std::string AccountFile() const {
    const std::string path = home.File("sa.json");
    // Building the file as JSON lets dump() escape line breaks in the key's text, which would be
    // invalid raw inside a JSON string.
    WriteFile(path, json{{"type", "service_account"},
                         {"project_id", "demo-project"},
                         {"private_key_id", kKid},
                         {"private_key", ReadFile(FMaterial->AccountKey)},
                         {"client_email", kEmail}}
                        .dump());
    return path;
  }
  // Writes the user file into the home's gcloud folder, so a test must also set CLOUDSDK_CONFIG to
  // that folder. Refresh decides whether the renewal can succeed.
  std::string UserFile(const std::string& Refresh) const {
    const std::string path = home.File("gcloud/application_default_credentials.json");
    std::filesystem::create_directories(home.File("gcloud"));
    WriteFile(path, json{{"type", "authorized_user"},
                         {"client_id", "client-1"},
                         {"client_secret", "secret-1"},
                         {"refresh_token", Refresh},
                         {"quota_project_id", "demo-project"}}
                        .dump());
    return path;
  }
  // The lookup sees only Env; its metadata server is a closed loopback port.
  SendRunOptions Run(std::map<std::string, std::optional<std::string>> Env) const {
    SendRunOptions o;
    o.Env = {{"HOME", home.Path().string()},
             {"XDG_DATA_HOME", home.File("data")},
             {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
             {"CLOUDSDK_CONFIG", std::nullopt},
             {"GOOGLE_CLOUD_PROJECT", std::nullopt},
             {"GCE_METADATA_HOST", "127.0.0.1:9"}};
    // Assigned after the defaults, so the test's entry wins: "demo-project" for
    // GOOGLE_CLOUD_PROJECT replaces the nullopt above. An insert would keep the default instead.
    for (auto& [k, v] : Env) o.Env[k] = v;
    o.Cwd = home.Path().string();
    return o;
  }
  std::vector<std::string> Args(std::vector<std::string> More) const {
    std::vector<std::string> a{
        "--fcm-url",      emulator->Base(), "--token-url",         emulator->Base() + "/token", "--iam-credentials-url",
        emulator->Base(), "--ca-file",      FMaterial->CA.CAFile()};
    a.insert(a.end(), More.begin(), More.end());
    return a;
  }

  static emulator_fixture::Material* FMaterial;
  TempDir home;
  // Declared after home, so it is destroyed first, while the folder still exists.
  std::unique_ptr<emulator_fixture::Emulator> emulator;
};

emulator_fixture::Material* SendCLICredentials::FMaterial = nullptr;

// --verbose names the source and where the project came from, as the run
// then uses them.
TEST_F(SendCLICredentials, VerboseSaysTheSourceAndTheProject) {
  // Grant checks the credential really used, apart from what --verbose claims. The project is
  // demo-project in each case, so only the origin in parentheses tells the cases apart.
  const struct {
    const char* Name;
    bool User;  // gcloud's user file, else the variable's service account
    std::optional<std::string> Project;
    std::string Source, ProjectLine, Grant;
  } cases[] = {
      {"the variable's account", false, std::nullopt, "service account", "project: demo-project (project_id of",
       "urn:ietf:params:oauth:grant-type:jwt-bearer"},
      {"GOOGLE_CLOUD_PROJECT first", false, "demo-project", "service account",
       "project: demo-project (GOOGLE_CLOUD_PROJECT)", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
      {"gcloud's user, its quota project", true, std::nullopt, "authorized user from gcloud",
       "project: demo-project (quota_project_id of", "refresh_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one emulator and its records pile up, so each run is measured from here: the
    // second case starts at 1 and must end at 2.
    const size_t before = emulator->Requests("token").size();
    std::map<std::string, std::optional<std::string>> env{{"GOOGLE_CLOUD_PROJECT", c.Project}};
    if (c.User) {
      UserFile("user-refresh");
      // sa.json from the earlier cases is still in the home, but Run leaves
      // GOOGLE_APPLICATION_CREDENTIALS at nullopt, so nothing points to it.
      env["CLOUDSDK_CONFIG"] = home.File("gcloud");
    } else {
      env["GOOGLE_APPLICATION_CREDENTIALS"] = AccountFile();
    }
    const SendOutcome r = RunSend(Args({"--token", "dev-1", "--title", "hi", "--verbose"}), Run(env));
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_NE(r.Err.find("credentials: " + c.Source), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.ProjectLine), std::string::npos) << r.Err;
    const auto tokens = emulator->Requests("token");
    // Exactly one token request per run; it must be an ASSERT, as back() on an empty list is
    // undefined.
    ASSERT_EQ(tokens.size(), before + 1);
    EXPECT_EQ(tokens.back()["grant_type"], c.Grant);
    const json send = emulator->Requests("send").back();
    EXPECT_EQ(send["status"], 200);
    // A user's credentials name the project FCM bills.
    EXPECT_EQ(emulator_fixture::Header(send, "x-goog-user-project"), c.User ? "demo-project" : "");
  }
}

TEST_F(SendCLICredentials, CheckSaysTheSourceAndSendsNothing) {
  const SendOutcome r = RunSend(Args({"--check"}), Run({{"GOOGLE_APPLICATION_CREDENTIALS", AccountFile()}}));
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("credentials: service account"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("credentials: looks right (it can send for project demo-project)"), std::string::npos) << r.Out;
  // A send record may exist after a check, but only to this topic. A message to a device has no
  // topic, gives "" here and fails.
  for (const json& s : emulator->Requests("send")) EXPECT_EQ(s["message"].value("topic", ""), "pellucast-check");
}

// A key file as the source of another account's token.
TEST_F(SendCLICredentials, KeyFileImpersonatesAnAccount) {
  // The key file's account, kEmail, is the source and kTarget the account acted for. Run({})
  // offers no other credentials through the environment.
  const SendOutcome r = RunSend(Args({"--key-file", AccountFile(), "--impersonate-service-account", kTarget, "--token",
                                      "dev-1", "--title", "hi", "--verbose"}),
                                Run({}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("as " + kTarget), std::string::npos) << r.Err;
  const auto iam = emulator->Requests("iam");
  ASSERT_EQ(iam.size(), 1u);
  EXPECT_EQ(iam[0]["email"], kTarget);
  EXPECT_EQ(emulator->Requests("send").back()["status"], 200);
}

// The user's refresh token is refused: the run stops before any send, in the
// token endpoint's own words, with the usage status.
TEST_F(SendCLICredentials, RefusedRenewalStopsTheRun) {
  // The client id and secret match the emulator's user, so the refresh token alone causes the
  // refusal.
  UserFile("revoked-refresh");
  const SendOutcome r =
      RunSend(Args({"--token", "dev-1", "--token", "dev-2", "--title", "hi", "--project", "demo-project"}),
              Run({{"CLOUDSDK_CONFIG", home.File("gcloud")}}));
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_NE(r.Err.find("invalid_grant"), std::string::npos) << r.Err;
  // The emulator is new for this test, so an empty list means neither dev-1 nor dev-2 was tried.
  EXPECT_TRUE(emulator->Requests("send").empty());
  EXPECT_EQ(r.Err.find("revoked-refresh"), std::string::npos) << "the refresh token is a secret";
}

}  // namespace
