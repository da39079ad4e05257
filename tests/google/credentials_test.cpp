// The credential lookup with the environment as data, the files' faults,
// the project lookup, and how fast the metadata check gives up off Google
// Cloud (loopback ports that refuse, never accept, or never answer).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "google/qorHTTP_Google_Credentials.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

TqorGoogleEnvironment Env(std::map<std::string, std::string> Values) {
  return TqorGoogleEnvironment(std::move(Values));
}

// The refresh token written by User(). Its wording is distinctive, so a search of an error message
// for it cannot match by accident.
const std::string kSecret = "1//refresh-secret-do-not-show";

void Write(const std::string& Path, const std::string& Text) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

// A complete authorized_user file. Tests that need a faulty one start from this and remove a
// field, so that the missing field is the single thing wrong.
json User(const std::string& Quota = "") {
  json j = {{"type", "authorized_user"},
            {"client_id", "id.apps.googleusercontent.com"},
            {"client_secret", "client-secret"},
            {"refresh_token", kSecret}};
  if (!Quota.empty()) j["quota_project_id"] = Quota;
  return j;
}

// A loopback socket: bound and closed (nothing listens), or listening.
struct Loopback {
  int Fd = -1;
  int Port = 0;
  // A negative Backlog binds the socket without listening, so connects to its port are refused,
  // while the open descriptor keeps the port from being given to another socket. With 0 or more it
  // listens, but nothing here calls accept(): the kernel completes handshakes by itself until the
  // queue is full.
  explicit Loopback(int Backlog) {
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port asked for is 0 and the system picks a free one. getsockname()
    // then reads back which one it was, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    if (Backlog >= 0) {
      EXPECT_EQ(listen(Fd, Backlog), 0);
    }
  }
  ~Loopback() {
    if (Fd >= 0) close(Fd);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port); }
};

// The home folder lies inside the test's temporary folder and reaches the lookup through HOME in
// the map, so a developer's real gcloud login plays no part.
class CredentialLookup : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Home() const { return dir.File("home"); }
  std::string GcloudFile() const { return Home() + "/.config/gcloud/application_default_credentials.json"; }
};

// Each of the four files holds a different credential type, so the type found tells which file was
// read. Some contain nothing but the type, which is enough here because this lookup stops at
// finding the source and does not ask for the fields needed to use it.
TEST_F(CredentialLookup, OrderOfTheSources) {
  const std::string named = dir.File("named.json"), given = dir.File("given.json"),
                    sdk = dir.File("sdk") + "/application_default_credentials.json";
  Write(named, json{{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", "k"}}.dump());
  Write(given, json{{"type", "external_account"}}.dump());
  Write(sdk, User().dump());
  Write(GcloudFile(), json{{"type", "impersonated_service_account"}}.dump());
  struct Case {
    const char* What;
    std::map<std::string, std::string> Env;
    std::string Given;
    TqorGoogleCredentialOrigin Origin;
    TqorGoogleCredentialType Type;
    std::string File;
  };
  // The folder named by empty is never created, so CLOUDSDK_CONFIG can point to a place that has
  // no credential file.
  const std::string sdkDir = dir.File("sdk"), empty = dir.File("nothing-here");
  for (const Case& c : std::initializer_list<Case>{
           {"a given file first",
            {{"GOOGLE_APPLICATION_CREDENTIALS", named}, {"HOME", Home()}},
            given,
            gcoGivenFile,
            gctExternalAccount,
            given},
           {"then the variable",
            {{"GOOGLE_APPLICATION_CREDENTIALS", named}, {"HOME", Home()}},
            "",
            gcoEnvironment,
            gctServiceAccount,
            named},
           {"then CLOUDSDK_CONFIG's file",
            {{"CLOUDSDK_CONFIG", sdkDir}, {"HOME", Home()}},
            "",
            gcoGcloud,
            gctAuthorizedUser,
            sdk},
           {"then the home one", {{"HOME", Home()}}, "", gcoGcloud, gctImpersonatedServiceAccount, GcloudFile()},
           // gcloud keeps its folder where CLOUDSDK_CONFIG says, and only there.
           {"CLOUDSDK_CONFIG without the file",
            {{"CLOUDSDK_CONFIG", empty}, {"HOME", Home()}},
            "",
            gcoMetadataServer,
            gctMetadataServer,
            ""},
           {"nothing at all", {}, "", gcoMetadataServer, gctMetadataServer, ""},
       }) {
    SCOPED_TRACE(c.What);
    // FileName is expected to be empty for the metadata server, the one origin here that has no
    // file.
    const TqorGoogleCredentialsFound f = qorFindGoogleCredentials(TqorGoogleEnvironment(c.Env), c.Given);
    EXPECT_EQ(f.Origin, c.Origin);
    EXPECT_EQ(f.Type, c.Type);
    EXPECT_EQ(f.FileName, c.File);
  }
  const auto f = qorFindGoogleCredentials(Env({{"CLOUDSDK_CONFIG", sdkDir}}));
  // Description() includes the file's path, while Summary() leaves it out for places where the
  // path is not wanted.
  EXPECT_EQ(f.Description(), "authorized user from gcloud (" + sdk + ")");
  EXPECT_EQ(f.Summary(), "authorized user from gcloud");
  EXPECT_EQ(qorFindGoogleCredentials(Env({})).Summary(), "the metadata server");
}

TEST_F(CredentialLookup, MetadataHostIsTheFixedAddressUnlessOverridden) {
  const TqorGoogleEnvironment none;
  // The address is numeric, so reaching it needs no name lookup, while the Host header still
  // carries the server's name. With an override both become the given value, port included.
  EXPECT_EQ(qorGoogleMetadataHost(none), "169.254.169.254");
  EXPECT_EQ(qorGoogleMetadataHostHeader(none), "metadata.google.internal");
  EXPECT_EQ(qorFindGoogleCredentials(none).MetadataHost, "169.254.169.254");
  const TqorGoogleEnvironment over = Env({{"GCE_METADATA_HOST", "127.0.0.1:9"}});
  EXPECT_EQ(qorGoogleMetadataHost(over), "127.0.0.1:9");
  EXPECT_EQ(qorGoogleMetadataHostHeader(over), "127.0.0.1:9");
}

// Each fault must be reported with the file's name and the particular thing that is wrong, and
// with none of the file's secret content.
TEST_F(CredentialLookup, BrokenUnknownAndMissingFilesSayWhichAndWhat) {
  const std::string broken = dir.File("broken.json"), unknown = dir.File("unknown.json"),
                    typeless = dir.File("typeless.json"), noRefresh = dir.File("norefresh.json"),
                    missing = dir.File("missing.json"), noSource = dir.File("nosource.json");
  // The doubled comma breaks the JSON after the secret has been read. This is the case where a
  // parser's message that quotes its input would give the secret away.
  Write(broken, "{\"type\": \"authorized_user\", \"refresh_token\": \"" + kSecret + "\",,}");
  Write(unknown, json{{"type", "gdch_service_account"}}.dump());
  Write(typeless, json{{"client_id", "x"}}.dump());
  json user = User();
  user.erase("refresh_token");
  Write(noRefresh, user.dump());
  Write(noSource,
        json{{"type", "impersonated_service_account"}, {"service_account_impersonation_url", "https://x"}}.dump());
  struct Case {
    const char* What;
    std::string File;
    // Chooses how the file is named: through GOOGLE_APPLICATION_CREDENTIALS or as the given file.
    // In the first case the message must also name the variable, so the user knows where the path
    // came from.
    bool ByVariable;
    std::vector<std::string> Says;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"not JSON", broken, true, {broken, "GOOGLE_APPLICATION_CREDENTIALS", "not valid JSON"}},
           {"unknown type", unknown, false, {unknown, "\"gdch_service_account\"", "not taken"}},
           {"no type", typeless, false, {typeless, "no \"type\""}},
           {"no refresh token", noRefresh, false, {noRefresh, "\"refresh_token\""}},
           {"impersonation without source", noSource, false, {noSource, "\"source_credentials\""}},
           {"missing", missing, true, {missing, "GOOGLE_APPLICATION_CREDENTIALS", "cannot be read"}},
       }) {
    SCOPED_TRACE(c.What);
    const TqorGoogleEnvironment env(c.ByVariable
                                        ? std::map<std::string, std::string>{{"GOOGLE_APPLICATION_CREDENTIALS", c.File}}
                                        : std::map<std::string, std::string>{});
    try {
      // Find() itself must throw. The faults show when the source is made, before a token is asked
      // for.
      TqorGoogleCredentialSource::Find(env, {}, "scope", c.ByVariable ? "" : c.File);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      const std::string said = e.what();
      for (const std::string& part : c.Says) EXPECT_NE(said.find(part), std::string::npos) << said;
      EXPECT_EQ(said.find(kSecret), std::string::npos) << said;
      // A second, shorter search catches a message that shows part of the secret with its
      // beginning or end cut off.
      EXPECT_EQ(said.find("refresh-secret"), std::string::npos) << said;
    }
  }
}

TEST_F(CredentialLookup, ProjectComesFromTheVariableTheFileOrTheMetadataServer) {
  const std::string account = dir.File("sa.json"), user = dir.File("user.json"), bare = dir.File("bare.json");
  Write(account,
        json{{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", "k"}, {"project_id", "key-proj"}}
            .dump());
  Write(user, User("quota-proj").dump());
  Write(bare, User().dump());
  // The port stays reserved but refuses connections, so asking the metadata server for the project
  // ends at once and needs no emulator.
  Loopback closed(-1);  // bound, nothing listening
  const std::string host = closed.HostPort();
  struct Case {
    const char* What;
    std::string File;
    std::string Variable;
    std::string Id, From;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the variable first", account, "env-proj", "env-proj", "GOOGLE_CLOUD_PROJECT"},
           {"a key's project_id", account, "", "key-proj", "project_id of " + account},
           {"a user's quota project", user, "", "quota-proj", "quota_project_id of " + user},
           {"none: the metadata server is asked", bare, "", "", "none: "},
       }) {
    SCOPED_TRACE(c.What);
    TqorGoogleEnvironment env = Env({{"GCE_METADATA_HOST", host}});
    // The variable is added just for the case that has one, so the others show a variable that is
    // absent and not one that is empty.
    if (!c.Variable.empty()) env.Set("GOOGLE_CLOUD_PROJECT", c.Variable);
    auto source = TqorGoogleCredentialSource::Find(env, {}, "scope", c.File);
    const TqorGoogleProject p = source->Project();
    EXPECT_EQ(p.Id, c.Id);
    // A prefix comparison, since after "none: " comes the reason, whose wording is not fixed here.
    // It must still name the host that was asked, which the last check covers.
    EXPECT_EQ(p.From.rfind(c.From, 0), 0u) << p.From;
    if (c.Id.empty()) {
      EXPECT_NE(p.From.find(host), std::string::npos) << p.From;
    }
  }
}

// Off Google Cloud the metadata check ends within its bounds, each by its
// own error: a refused connect, a connect never accepted (the listener's
// queue is full, so the handshake is never answered), a reply never sent.
TEST_F(CredentialLookup, MetadataCheckFailsFastOffGoogleCloud) {
  Loopback refused(-1);
  Loopback full(0);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full.Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing accepts this connection, so it stays in the queue and the later connect finds no room.
  // ASSERT, because without it the "never accepted" case would connect and fail with a different
  // error.
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // takes the one place
  Loopback silent(8);                                                        // accepts, never answers
  struct Case {
    const char* What;
    std::string Host;
    std::string Says;
  };
  TqorGoogleCredentialEndpoints endpoints;
  // Shortens the wait for a reply and is the 300 ms that the third case expects to read. The 500
  // ms for connecting is not set here; it comes from the endpoints' default.
  endpoints.MetadataReplyMs = 300;
  for (const Case& c : std::initializer_list<Case>{
           {"nothing listening", refused.HostPort(), "cannot connect: Connection refused"},
           {"never accepted", full.HostPort(), "no connection within 500 ms"},
           {"never answered", silent.HostPort(), "no reply within 300 ms"},
       }) {
    SCOPED_TRACE(c.What);
    // Find() succeeds even with nothing behind the host, because the metadata server is simply
    // what remains when no file is found. The failure appears when Token() makes the request.
    auto source = TqorGoogleCredentialSource::Find(Env({{"GCE_METADATA_HOST", c.Host}}), endpoints, "s");
    EXPECT_EQ(source->Found().Type, gctMetadataServer);
    try {
      source->Token(qorNowUTC());
      ADD_FAILURE() << "a token";
    } catch (const EAuthenticationError& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find(c.Says), std::string::npos) << said;
      // The message must name the host as well as the reason, so that a wrong GCE_METADATA_HOST
      // can be recognised from the error.
      EXPECT_NE(said.find(c.Host), std::string::npos) << said;
      EXPECT_NE(said.find("No credentials"), std::string::npos) << said;
    }
  }
  close(filler);
}

TEST_F(CredentialLookup, ProgramsRunOnlyWhenAllowed) {
  const std::string file = dir.File("wif.json"), program = dir.File("token.sh"), ran = dir.File("ran");
  // The program leaves a marker file when it runs, so the test can tell whether it was started
  // without relying on the error text. Its answer reports success but holds no token, which gives
  // the second half its own error.
  Write(program, "#!/bin/sh\ntouch " + ran + "\necho '{\"version\":1,\"success\":true}'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Write(file, json{{"type", "external_account"},
                   {"audience", "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/q"},
                   {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                   {"token_url", "https://127.0.0.1:9/v1/token"},
                   {"credential_source", {{"executable", {{"command", program}}}}}}
                  .dump());
  // An empty environment lacks the permission. The source is still created, and the refusal comes
  // when Token() would have to run the program.
  auto source = TqorGoogleCredentialSource::Find({}, {}, "s", file);
  try {
    source->Token(qorNowUTC());
    ADD_FAILURE() << "a token";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1"), std::string::npos) << e.what();
  }
  // The refusal has to come before the program starts, so the marker must not exist yet. This must
  // be checked before the second half, which creates it.
  EXPECT_FALSE(std::filesystem::exists(ran));
  // Allowed, it runs; its answer without a token is refused by name.
  source = TqorGoogleCredentialSource::Find(Env({{"GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1"}}), {}, "s", file);
  try {
    source->Token(qorNowUTC());
    ADD_FAILURE() << "a token";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"id_token\""), std::string::npos) << e.what();
  }
  // Shows that the second error came from the program's answer and not from another refusal to run
  // it.
  EXPECT_TRUE(std::filesystem::exists(ran));
}

}  // namespace
