// pellucast-send, the real binary, against the Google emulator (token
// endpoint and FCM over HTTP/2 with TLS, every assertion's signature checked
// with PyJWT) and the OAuth2 authorization-server peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "cli/send_cli_support.h"
#include "common/qorBase64.h"
#include "common/qorProtect.h"
#include "google/emulator_fixture.h"
#include "oauth/oauth_test_support.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

using emulator_fixture::kEmail;
using emulator_fixture::kKid;

std::string Decode64(const std::string& Text) {
  const auto bytes = qorBase64Decode(Text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The Google tests' material, with the service account's key file.
struct Material : emulator_fixture::Material {
  std::string KeyFile, KeyPEM;

  Material() {
    KeyPEM = ReadFile(AccountKey);
    KeyFile = Dir.File("service-account.json");
    WriteFile(KeyFile, KeyFileText({}));
  }
  // A key file with members changed (null removes one).
  std::string KeyFileText(const json& Changes) const {
    json k{{"type", "service_account"}, {"project_id", "demo-project"}, {"private_key_id", kKid},
           {"private_key", KeyPEM},     {"client_email", kEmail},       {"client_id", "1234"}};
    for (const auto& [name, value] : Changes.items()) {
      if (value.is_null())
        k.erase(name);
      else
        k[name] = value;
    }
    return k.dump(2);
  }
};

// The Google tests' emulator, knowing two projects.
class Emulator : public emulator_fixture::Emulator {
 public:
  Emulator(const Material& M, std::vector<std::string> Extra)
      : emulator_fixture::Emulator(M, WithProjects(std::move(Extra))) {}
  std::vector<json> Sends() const { return Requests("send"); }

 private:
  static std::vector<std::string> WithProjects(std::vector<std::string> Extra) {
    Extra.insert(Extra.end(), {"--project", "demo-project", "--project", "other-project"});
    return Extra;
  }
};

class SendCLITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FMaterial = new Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }

  void Start(std::vector<std::string> Extra = {}) { emulator = std::make_unique<Emulator>(*FMaterial, Extra); }
  // The emulator's endpoints and trust, and a credential route.
  std::vector<std::string> Endpoints() const {
    return {"--fcm-url", emulator->Base(),      "--token-url", emulator->Base() + "/token",
            "--ca-file", FMaterial->CA.CAFile()};
  }
  std::vector<std::string> WithKeyFile(std::vector<std::string> Args) const {
    std::vector<std::string> a{"--key-file", FMaterial->KeyFile};
    const auto e = Endpoints();
    a.insert(a.end(), e.begin(), e.end());
    a.insert(a.end(), Args.begin(), Args.end());
    return a;
  }
  // A home of the test's own: the user's data folder is in it.
  SendRunOptions Run() const {
    SendRunOptions o;
    // The credential lookup sees nothing of the caller's, and its metadata
    // server is a closed loopback port.
    o.Env = {{"HOME", home.Path().string()},
             {"XDG_DATA_HOME", (home.Path() / "data").string()},
             {"PELLUCAST_OAUTH_CLIENT_SECRET", std::nullopt},
             {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
             {"CLOUDSDK_CONFIG", std::nullopt},
             {"GOOGLE_CLOUD_PROJECT", std::nullopt},
             {"GCE_METADATA_HOST", "127.0.0.1:9"}};
    o.Cwd = home.Path().string();
    return o;
  }
  std::string File(const std::string& Name, const std::string& Text) const {
    const std::string path = home.File(Name);
    WriteFile(path, Text);
    return path;
  }

  static Material* FMaterial;
  TempDir home;
  std::unique_ptr<Emulator> emulator;
};

Material* SendCLITest::FMaterial = nullptr;

TEST_F(SendCLITest, UsageErrorsExitTwoAndNameTheFlag) {
  const std::string key = FMaterial->KeyFile;
  const struct {
    std::vector<std::string> Args;
    std::string Names;
  } cases[] = {
      {{"--token", "t"}, "--key-file"},
      {{"--key-file", key}, "--token"},
      {{"--key-file", key, "--token", "t", "--connections", "0"}, "--connections"},
      {{"--key-file", key, "--token", "t", "--connections", "4", "--max-connections", "2"}, "--max-connections"},
      {{"--key-file", key, "--token", "t", "--max-connections", "0"}, "--max-connections"},
      {{"--key-file", key, "--token", "t", "--rate", "fast"}, "--rate"},
      {{"--key-file", key, "--token", "t", "--rate", "10/hour"}, "--rate"},
      {{"--key-file", key, "--token", "t", "--topic", "news"}, "--topic"},
      {{"--key-file", key, "--oauth", "--token", "t"}, "--oauth"},
      {{"--oauth", "--token", "t"}, "--oauth-client-id"},
      {{"--oauth", "--oauth-client-id", "c", "--oauth-client-secret", "s3cret", "--token", "t"},
       "--oauth-client-secret-file"},
      {{"--key-file", key, "--jsonl", "a.jsonl", "--token", "t"}, "--jsonl"},
      {{"--key-file", key, "--tokens", "t.txt"}, "--tokens"},
      {{"--key-file", key, "--token", "t", "--data", "novalue"}, "--data"},
      {{"--key-file", key, "--token", "t", "--android-priority", "urgent"}, "--android-priority"},
      {{"--key-file", key, "--token", "t", "--unknown-flag"}, "--unknown-flag"},
      {{"--key-file", key, "--check", "--token", "t"}, "--check"},
  };
  for (const auto& k : cases) {
    std::string joined;
    for (const auto& a : k.Args) joined += a + " ";
    SCOPED_TRACE(joined);
    const SendOutcome r = RunSend(k.Args, Run());
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_NE(r.Err.find(k.Names), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
    // A secret given as an argument is refused, never repeated.
    EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << r.Err;
  }
}

TEST_F(SendCLITest, HelpShowsTheThreeUsesAndExitsZero) {
  const SendOutcome r = RunSend({"--help"}, Run());
  EXPECT_EQ(r.Exit, 0);
  for (const char* part : {"--token", "--tokens devices.txt", "--jsonl campaign.jsonl", "Exit status"})
    EXPECT_NE(r.Out.find(part), std::string::npos) << part;
  // The refused secret flag stays out of the help.
  EXPECT_EQ(r.Out.find("--oauth-client-secret "), std::string::npos);
}

// The man page and the completion name every option the program takes.
TEST_F(SendCLITest, ManPageAndCompletionKeepUpWithTheOptions) {
  const SendOutcome r = RunSend({"--help"}, Run());
  ASSERT_EQ(r.Exit, 0);
  std::set<std::string> flags;
  const std::regex flag("--[a-z][a-z-]+");
  for (auto it = std::sregex_iterator(r.Out.begin(), r.Out.end(), flag); it != std::sregex_iterator(); ++it)
    flags.insert(it->str());
  ASSERT_GT(flags.size(), 1u);
  std::string man = ReadFile(std::string(PELLUCAST_CLI_SOURCE) + "/pellucast-send.1");
  // roff writes a minus as \-.
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.replace(at, 2, "-");
  const std::string completion = ReadFile(std::string(PELLUCAST_CLI_SOURCE) + "/pellucast-send.bash-completion");
  for (const std::string& f : flags) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::regex_search(man, std::regex(f + "\\b"))) << "not in the man page";
    EXPECT_TRUE(std::regex_search(completion, std::regex(f + "\\b"))) << "not in the completion";
  }
  // Every page it refers to is one the project has.
  const std::filesystem::path source = std::filesystem::path(PELLUCAST_CLI_SOURCE).parent_path();
  const std::regex reference("\\.BR ([a-z][a-z0-9-]*) \\(([1-8])\\)");
  for (auto it = std::sregex_iterator(man.begin(), man.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string page = (*it)[1].str() + "." + (*it)[2].str();
    EXPECT_TRUE(std::filesystem::exists(source / "cli" / page) || std::filesystem::exists(source / "app" / page))
        << "the man page refers to " << (*it)[0] << ", which the project does not have";
  }
  std::string warnings;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "groff -man -ww -z \"$0\" 2>&1",
                        std::string(PELLUCAST_CLI_SOURCE) + "/pellucast-send.1"},
                       &warnings),
            0);
  EXPECT_TRUE(warnings.empty()) << warnings;
  EXPECT_EQ(RunProgram({"bash", "-n", std::string(PELLUCAST_CLI_SOURCE) + "/pellucast-send.bash-completion"}), 0);
}

TEST_F(SendCLITest, OneMessageFromFlagsReachesFCMAsBuilt) {
  Start();
  const std::string apns = File("apns.json", R"({"headers": {"apns-priority": "10"}, "payload": {"aps": {}}})");
  const SendOutcome r =
      RunSend(WithKeyFile({"--token", "device-1", "--title", "Hello", "--body", "First message", "--data", "order=42",
                           "--data", "kind=a=b", "--android-priority", "HIGH", "--apns-json", apns}),
              Run());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(r.JSON.size(), 1u) << r.Out;
  EXPECT_EQ(r.JSON[0]["line"], 1);
  EXPECT_EQ(r.JSON[0]["status"], "sent");
  EXPECT_EQ(r.JSON[0]["retries"], 0);
  const auto sends = emulator->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(r.JSON[0]["name"], sends[0]["name"]);
  EXPECT_EQ(sends[0]["project"], "demo-project");  // the key file's project_id
  EXPECT_EQ(sends[0]["auth"], "access_token");     // exchanged, as the window does
  EXPECT_EQ(sends[0]["message"], json::parse(R"({
      "token": "device-1",
      "notification": {"title": "Hello", "body": "First message"},
      "data": {"order": "42", "kind": "a=b"},
      "android": {"priority": "high"},
      "apns": {"headers": {"apns-priority": "10"}, "payload": {"aps": {}}}})"));
  EXPECT_FALSE(json::parse(Decode64(sends[0]["body_b64"])).contains("validate_only"));
  const auto tokens = emulator->Requests("token");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back()["assertion"]["claims"]["iss"], kEmail);
  EXPECT_NE(r.Err.find("1 input: 1 sent"), std::string::npos) << r.Err;
  // The key never shows.
  EXPECT_EQ(r.Err.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(SendCLITest, PayloadFileOrStdinWithFlagsOverlaidAndValidateOnly) {
  Start();
  const std::string payload =
      File("payload.json", R"({"message": {"topic": "news", "data": {"a": "1"}, "notification": {"title": "Old"}}})");
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Stdin;
  } cases[] = {
      {"file", {"--payload", payload}, ""},
      {"stdin", {"--payload", "-"}, payload},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto args = k.Args;
    args.insert(args.end(), {"--title", "New", "--project", "other-project", "--validate-only"});
    auto o = Run();
    o.StdinFile = k.Stdin;
    const size_t before = emulator->Sends().size();
    const SendOutcome r = RunSend(WithKeyFile(args), o);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    ASSERT_EQ(r.JSON.size(), 1u);
    // A dry run delivers nothing: its line never says "sent".
    EXPECT_EQ(r.JSON[0]["status"], "validated");
    const auto sends = emulator->Sends();
    ASSERT_EQ(sends.size(), before + 1);
    const json body = json::parse(Decode64(sends.back()["body_b64"]));
    EXPECT_EQ(body["validate_only"], true);
    EXPECT_EQ(body["message"],
              json::parse(R"({"topic": "news", "data": {"a": "1"}, "notification": {"title": "New"}})"));
    EXPECT_EQ(sends.back()["project"], "other-project");
    EXPECT_NE(r.Err.find("1 validated"), std::string::npos) << r.Err;
  }
}

TEST_F(SendCLITest, TokenListGetsTheTemplateAndStaleTokensAreWrittenOut) {
  Start({"--faults", File("faults.json", R"({"unregistered-2": [{"error": "UNREGISTERED"}],
                                             "invalid-3": [{"error": "INVALID_TOKEN"}]})")});
  const std::string tokens = File("devices.txt", "good-1\r\n\nunregistered-2\ninvalid-3\ngood-4");
  const std::string remove = home.File("stale.txt");
  const std::string payload = File("t.json", R"({"notification": {"title": "Sale"}, "topic": "dropped"})");
  const SendOutcome r = RunSend(
      WithKeyFile({"--tokens", tokens, "--payload", payload, "--data", "x=1", "--tokens-to-remove", remove}), Run());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), 4u) << r.Out;
  // Physical line numbers: the blank line counts but gets no output.
  const struct {
    int Line;
    std::string Token, Status, ErrorCode;
  } want[] = {{1, "good-1", "sent", ""},
              {3, "unregistered-2", "failed", "UNREGISTERED"},
              {4, "invalid-3", "failed", "INVALID_ARGUMENT"},
              {5, "good-4", "sent", ""}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(r.Lines[i]);
    EXPECT_EQ(r.JSON[i]["line"], want[i].Line);
    EXPECT_EQ(r.JSON[i]["token"], want[i].Token);
    EXPECT_EQ(r.JSON[i]["status"], want[i].Status);
    if (!want[i].ErrorCode.empty()) {
      EXPECT_EQ(r.JSON[i]["error"]["errorCode"], want[i].ErrorCode);
      EXPECT_FALSE(r.JSON[i]["error"]["explanation"].get<std::string>().empty());
    }
  }
  std::set<std::string> received;
  for (const auto& send : emulator->Sends()) {
    json m = json::parse(Decode64(send["body_b64"]))["message"];
    received.insert(m["token"].get<std::string>());
    m.erase("token");
    EXPECT_EQ(m, json({{"notification", {{"title", "Sale"}}}, {"data", {{"x", "1"}}}}));
  }
  EXPECT_EQ(received, (std::set<std::string>{"good-1", "unregistered-2", "invalid-3", "good-4"}));
  EXPECT_EQ(emulator->Sends().size(), 4u);
  EXPECT_EQ(ReadFile(remove), "unregistered-2\ninvalid-3\n");
  EXPECT_NE(r.Err.find("2 tokens to remove"), std::string::npos) << r.Err;
}

TEST_F(SendCLITest, JsonlGivesOneLinePerInput) {
  Start({"--faults", File("faults.json", R"({"unregistered-x": [{"error": "UNREGISTERED"}]})")});
  const std::string jsonl = File("c.jsonl",
                                 "{\"message\": {\"token\": \"a\"}}\n"
                                 "\n"
                                 "{\"topic\": \"news\"}\n"
                                 "{not json\n"
                                 "[1, 2]\n"
                                 "{\"message\": {\"token\": \"unregistered-x\"}}\n");
  const SendOutcome r = RunSend(WithKeyFile({"--jsonl", jsonl, "--quiet", "--validate-only"}), Run());
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(r.Err.empty()) << r.Err;  // --quiet
  ASSERT_EQ(r.JSON.size(), 5u) << r.Out;
  const std::pair<int, std::string> want[] = {
      {1, "validated"}, {3, "validated"}, {4, "invalid"}, {5, "invalid"}, {6, "failed"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.JSON[i]["line"], want[i].first) << r.Lines[i];
    EXPECT_EQ(r.JSON[i]["status"], want[i].second) << r.Lines[i];
  }
  EXPECT_EQ(emulator->Sends().size(), 3u);
  for (const auto& send : emulator->Sends())
    EXPECT_EQ(json::parse(Decode64(send["body_b64"]))["validate_only"], true) << send["body_b64"];
}

// A word that reads as an option is never taken as the value before it: a
// dry run must not turn into a real send to a token named "--validate-only".
TEST_F(SendCLITest, AValueThatReadsAsAnOptionIsRefused) {
  Start();
  const struct {
    std::vector<std::string> Args;
    std::string Names;
  } refused[] = {
      {{"--token", "--validate-only"}, "--token needs a value; got the option --validate-only"},
      {{"--token=", "--validate-only"}, "--token needs a value; got an empty one"},
      {{"--token", "", "--validate-only"}, "--token needs a value; got an empty one"},
      {{"--token", "--title", "Hi"}, "--token needs a value; got the option --title"},
      {{"--title", "Hi", "--token", "--topic", "news"}, "--token needs a value; got the option --topic"},
      {{"--token", "a", "--project", "--validate-only"}, "--project needs a value; got the option --validate-only"},
      {{"--token", "a", "b", "--validate-only"}, "not expected: b"},
  };
  for (const auto& k : refused) {
    std::string joined;
    for (const auto& a : k.Args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    const SendOutcome r = RunSend(WithKeyFile(k.Args), Run());
    EXPECT_EQ(r.Exit, 2) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(k.Names), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  EXPECT_TRUE(emulator->Sends().empty());

  // Written with '=', such a value is taken as it is; an empty title too.
  const SendOutcome r = RunSend(WithKeyFile({"--token=--odd", "--title=", "--validate-only"}), Run());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const auto sends = emulator->Sends();
  ASSERT_EQ(sends.size(), 1u);
  const json body = json::parse(Decode64(sends[0]["body_b64"]));
  EXPECT_EQ(body["validate_only"], true);
  EXPECT_EQ(body["message"], json::parse(R"({"token": "--odd", "notification": {"title": ""}})"));
}

// Nesting Depth deep (the outer object counted) beside a message to Token.
std::string DeepLine(const std::string& Token, int Depth) {
  return "{\"message\": {\"token\": \"" + Token + "\"}, \"x\": " + std::string(Depth - 1, '[') +
         std::string(Depth - 1, ']') + "}";
}
// A message whose data holds Bytes of payload (key "k" and its value).
std::string DataMessage(const std::string& Target, size_t Bytes) {
  return "{\"message\": {" + Target + ", \"data\": {\"k\": \"" + std::string(Bytes - 1, 'v') + "\"}}}";
}

// FCM's limits and ours, checked before anything goes out: each line over
// one is "invalid" with its size and never reaches FCM; the lines around it
// go as usual.
TEST_F(SendCLITest, LinesOverTheLimitsAreInvalidAndNeverSent) {
  Start();
  const struct {
    std::string Line;
    std::string Status;  // "sent", or "invalid" with Why
    std::string Why;
  } lines[] = {
      {R"({"message": {"token": "ok-1"}})", "sent", ""},
      {DataMessage("\"token\": \"big-2\"", 4097), "invalid", "is 4097 bytes; FCM takes at most 4096"},
      {DataMessage("\"token\": \"fits-3\"", 4096), "sent", ""},
      {DataMessage("\"topic\": \"news\"", 2049), "invalid", "is 2049 bytes; FCM takes at most 2048 for a topic"},
      {DataMessage("\"condition\": \"'a' in topics\"", 2049), "invalid", "at most 2048"},
      {DataMessage("\"topic\": \"news\"", 2048), "sent", ""},
      // Over the cap of a line: read past, counted, never held.
      {"{\"message\": {\"token\": \"huge-7\", \"apns\": {\"x\": \"" + std::string(3 << 20, 'a') + "\"}}}", "invalid",
       "the line is 3145779 bytes, over the limit of 1048576"},
      {DeepLine("deep-8", 100000), "invalid", "nested deeper than 256 levels"},
      {DeepLine("deep-9", 257), "invalid", "nested deeper than 256 levels"},
      {DeepLine("deep-10", 256), "sent", ""},
      // A bare message deep in its data, through the tree path.
      {"{\"token\": \"deep-11\", \"data\": {\"a\": " + std::string(300, '[') + std::string(300, ']') + "}}", "invalid",
       "nested deeper than 256 levels"},
      {"{\"message\": {\"token\": \"" + std::string(5000, 't') + "\"}}", "invalid", "the device token is 5000 bytes"},
      {R"({"message": {"token": "ok-13"}})", "sent", ""},
  };
  std::string text;
  for (const auto& l : lines) text += l.Line + "\n";
  ASSERT_EQ(lines[6].Line.size(), 3145779u);
  const SendOutcome r = RunSend(WithKeyFile({"--jsonl", File("edges.jsonl", text)}), Run());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), std::size(lines)) << r.Err;
  // The target of a message, as the line gives it and as FCM received it.
  auto target = [](const json& Message) { return Message.value("token", "") + "|" + Message.value("topic", ""); };
  std::multiset<std::string> want, got;
  for (size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(lines[i].Line.substr(0, 80));
    EXPECT_EQ(r.JSON[i]["line"], i + 1);
    EXPECT_EQ(r.JSON[i]["status"], lines[i].Status) << r.Lines[i].substr(0, 300);
    if (lines[i].Status == "invalid") {
      EXPECT_NE(r.JSON[i]["error"]["message"].get<std::string>().find(lines[i].Why), std::string::npos)
          << r.Lines[i].substr(0, 300);
      EXPECT_LT(r.Lines[i].size(), 1000u);  // the input is not repeated
    } else {
      want.insert(target(json::parse(lines[i].Line)["message"]));
    }
  }
  for (const auto& send : emulator->Sends()) got.insert(target(send["message"]));
  EXPECT_EQ(got, want);
}

// A token list meets the same rules, line by line; a token that cannot be
// one (too long, not printable ASCII, not UTF-8) is "invalid" and the run
// goes on.
TEST_F(SendCLITest, TokenLinesThatCannotBeTokensAreInvalid) {
  Start();
  const std::string tokens = File("devices.txt", "good-1\n" + std::string(5000, 't') + "\nbad\xff-3\n" +
                                                     std::string(2 << 20, 'u') + "\ntab\there\ngood-6\n");
  const SendOutcome r = RunSend(WithKeyFile({"--tokens", tokens, "--title", "Hi"}), Run());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), 6u) << r.Out.substr(0, 2000) << r.Err;
  const std::pair<std::string, std::string> want[] = {
      {"sent", ""},
      {"invalid", "the device token is 5000 bytes"},
      {"invalid", "printable ASCII"},
      {"invalid", "the line is 2097152 bytes, over the limit of 1048576"},
      {"invalid", "printable ASCII"},
      {"sent", ""}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(r.JSON[i]["status"], want[i].first) << r.Lines[i].substr(0, 300);
    if (!want[i].second.empty()) {
      EXPECT_NE(r.Lines[i].find(want[i].second), std::string::npos) << r.Lines[i].substr(0, 300);
    }
    EXPECT_LT(r.Lines[i].size(), 1000u);
  }
  ASSERT_EQ(emulator->Sends().size(), 2u);
}

// --payload is read up to its cap and checked before anything is sent:
// exit 2, naming the flag, the file and what is wrong; nothing reaches FCM.
TEST_F(SendCLITest, APayloadOverTheLimitsStopsBeforeSending) {
  Start();
  const std::string deep =
      "{\"message\": {\"topic\": \"news\"}, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Payload;
    std::string Err;
  } cases[] = {
      {"over the cap", {"--topic", "news"}, std::string(2 << 20, ' ') + "{}", "more than 1048576 bytes"},
      {"nested too deep", {}, deep, "nested deeper than 256 levels"},
      {"payload over FCM's limit", {"--token", "t"}, DataMessage("\"token\": \"t\"", 4097), "4097 bytes"},
      {"a topic's payload", {}, DataMessage("\"topic\": \"news\"", 2049), "2049 bytes"},
      {"a template for tokens", {"--tokens", "LIST"}, DataMessage("\"topic\": \"news\"", 4097), "4097 bytes"},
      {"a token too long", {"--token", "t", "--token", std::string(5000, 't')}, "{}", "the device token is 5000 bytes"},
      {"a token with a blank", {"--token", "a b"}, "{}", "--token: a device token is printable ASCII"},
  };
  const std::string list = File("list.txt", "a\nb\n");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string payload = File("payload.json", k.Payload);
    auto args = k.Args;
    for (auto& a : args)
      if (a == "LIST") a = list;
    args.insert(args.end(), {"--payload", payload});
    const SendOutcome r = RunSend(WithKeyFile(args), Run());
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_NE(r.Err.find(k.Err), std::string::npos) << r.Err.substr(0, 500);
    EXPECT_LT(r.Err.size(), 1000u);
    EXPECT_TRUE(r.Out.empty());
  }
  EXPECT_TRUE(emulator->Sends().empty());
}

// The first Ctrl-C ends the read of a --payload FIFO that never ends.
TEST_F(SendCLITest, InterruptEndsTheReadOfAPayloadThatNeverEnds) {
  Start();
  const std::string fifo = home.File("payload.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t child = 0;
  std::mutex lock;
  std::condition_variable started;
  auto o = Run();
  o.Bound = std::chrono::seconds(60);
  o.OnStart = [&](pid_t Pid) {
    std::lock_guard g(lock);
    child = Pid;
    started.notify_all();
  };
  int writerFd = -1;
  std::thread writer([&] {
    writerFd = open(fifo.c_str(), O_WRONLY);  // waits for the child's open
    const std::string part(16384, ' ');
    (void)!write(writerFd, part.data(), part.size());
    std::unique_lock g(lock);
    started.wait_for(g, std::chrono::seconds(30), [&] { return child != 0; });
    if (child) kill(child, SIGINT);
    // And the FIFO stays open, with no end.
  });
  const SendOutcome r = RunSend(WithKeyFile({"--topic", "news", "--payload", fifo}), o);
  writer.join();
  if (writerFd >= 0) close(writerFd);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_NE(r.Err.find("interrupted while reading"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("nothing was sent"), std::string::npos) << r.Err;
  EXPECT_TRUE(emulator->Sends().empty());
}

// A reader of the results that goes away (| head -1): no death by SIGPIPE;
// no more input is taken, the summary goes to stderr, exit 3.
TEST_F(SendCLITest, AClosedOutputStopsTheRunWithASummary) {
  Start();
  std::string list;
  for (int i = 1; i <= 5000; ++i) list += "device-" + std::to_string(i) + "\n";
  auto o = Run();
  o.CloseStdoutAfter = 1;
  const SendOutcome r = RunSend(WithKeyFile({"--tokens", File("devices.txt", list), "--title", "Hi"}), o);
  EXPECT_EQ(r.Exit, 3) << r.Err;
  EXPECT_NE(r.Err.find("standard output was closed"), std::string::npos) << r.Err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.Err, m, std::regex("([0-9]+) inputs: ([0-9]+) sent.*; output closed"))) << r.Err;
  // Every message FCM took is in the count; input stopped well before the end.
  size_t accepted = 0;
  for (const auto& send : emulator->Sends())
    if (send["status"] == 200) ++accepted;
  EXPECT_EQ(std::stoul(m[2]), accepted);
  EXPECT_LT(std::stoul(m[1]), 5000u);
}

// A campaign of 10,000 lines through the bulk sender while FCM throttles,
// fails for a while and closes connections: each input still gets exactly
// one line, and what FCM processed once is not sent again.
TEST_F(SendCLITest, CampaignWithFaultsGivesOneLinePerInput) {
  const json faults = {
      {"d-100", {{{"status", 429}, {"retry_after", "1"}}}},
      {"d-2000", {{{"status", 503}}}},
      {"d-3000", {{{"status", 500}}, {{"status", 503}}}},
      {"d-4000", {{{"goaway", 0}, {"last", "before"}}}},  // not processed: goes again
      {"d-5000", json::array({{{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}},
                              {{"status", 503}}})},  // more than --max-retries
      {"d-6000", {{{"error", "UNREGISTERED"}}}},
      {"d-7000", {{{"goaway", 0}, {"last", "this"}}}},  // received, unanswered: unknown
      {"d-8000", {{{"reset", 7}}}},                     // REFUSED_STREAM: goes again
  };
  Start({"--faults", File("faults.json", faults.dump())});
  std::string text;
  for (int i = 1; i <= 10000; ++i) text += "{\"message\": {\"token\": \"d-" + std::to_string(i) + "\"}}\n";
  const std::string remove = home.File("stale.txt");
  // A message in flight when a connection goes away may use up a retry
  // on top of its own faults: the budget leaves room for that.
  const SendOutcome r = RunSend(WithKeyFile({"--jsonl", File("campaign.jsonl", text), "--connections", "2",
                                             "--max-retries", "5", "--tokens-to-remove", remove}),
                                Run());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), 10000u) << r.Err;
  // What the peer took in.
  std::map<std::string, int> accepted;
  for (const auto& send : emulator->Sends())
    if (send["status"] == 200) ++accepted[send["token"].get<std::string>()];
  for (const auto& [token, n] : accepted) EXPECT_EQ(n, 1) << token << " went out twice";

  const std::map<std::string, std::pair<std::string, bool>> special = {
      // token -> status, retried
      {"d-100", {"sent", true}},      {"d-2000", {"sent", true}},   {"d-3000", {"sent", true}},
      {"d-4000", {"sent", false}},    {"d-5000", {"failed", true}}, {"d-6000", {"failed", false}},
      {"d-7000", {"unknown", false}}, {"d-8000", {"sent", false}},
  };
  int sent = 0, unknown = 0;
  for (int i = 0; i < 10000; ++i) {
    const json& j = r.JSON[i];
    ASSERT_EQ(j["line"], i + 1) << r.Lines[i];  // every line once
    SCOPED_TRACE(r.Lines[i]);
    const std::string token = "d-" + std::to_string(i + 1);
    EXPECT_EQ(j["token"], token);
    const std::string status = j["status"];
    const int got = accepted.count(token) ? accepted[token] : 0;
    if (status == "sent") {
      ++sent;
      EXPECT_EQ(got, 1);
    } else if (status == "unknown") {
      // Written, then the connection went before its reply: never again.
      ++unknown;
    } else {
      EXPECT_EQ(got, 0);
    }
    const auto it = special.find(token);
    if (it == special.end()) {
      // Others on a connection that went away unanswered may be unknown too.
      EXPECT_TRUE(status == "sent" || status == "unknown");
      continue;
    }
    EXPECT_EQ(status, it->second.first);
    if (it->second.second) {
      EXPECT_GE(j["retries"].get<int>(), 1);
    }
  }
  EXPECT_LE(unknown, 2 * 100);  // at most the streams of the two connections that went
  EXPECT_EQ(r.JSON[4999]["retries"], 5);
  EXPECT_EQ(r.JSON[5999]["error"]["errorCode"], "UNREGISTERED");
  EXPECT_EQ(ReadFile(remove), "d-6000\n");
  int processedUnknown = 0;
  for (const auto& e : emulator->Records())
    if (e["event"] == "send_fault" && e.value("token", json()) == "d-7000") ++processedUnknown;
  EXPECT_EQ(processedUnknown, 1);
  EXPECT_EQ(sent + unknown + 2, 10000);
  EXPECT_NE(r.Err.find("10000 inputs: " + std::to_string(sent) + " sent"), std::string::npos) << r.Err;
}

TEST_F(SendCLITest, SettingsOfTheWindowWithProtectedAndPlainValues) {
  Start();
  const std::string folder = (home.Path() / "data" / "pellucast").string();
  qorSetProtectDataFolder(folder);
  const std::string protectedKey = qorProtectText(FMaterial->KeyPEM);
  qorSetProtectDataFolder(home.File("elsewhere"));
  const std::string foreignKey = qorProtectText(FMaterial->KeyPEM);
  qorSetProtectDataFolder("");

  const std::string ini =
      "[OAUTH2]\r\nClientId=\r\n[PROJECT]\r\nProject=demo-project\r\n[JWT]\r\nClientEmail=" + kEmail +
      "\r\nPrivateKeyId=" + kKid + "\r\n";
  const struct {
    const char* Name;
    std::string Beside, InCwd;  // private_key.txt beside the settings file / in the working folder
    int Exit;
    std::string Err;
  } cases[] = {
      {"protected key beside the settings", protectedKey, "", 0, ""},
      {"plain PEM in the working folder", "", FMaterial->KeyPEM, 0, ""},
      {"protected with another user's key", foreignKey, "", 2, "cannot be read here"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TempDir settings;
    const std::string file = settings.File("pellucast.ini");
    WriteFile(file, ini);
    if (!k.Beside.empty()) WriteFile(settings.File("private_key.txt"), k.Beside);
    std::filesystem::remove(home.File("private_key.txt"));
    if (!k.InCwd.empty()) WriteFile(home.File("private_key.txt"), k.InCwd);
    auto args = Endpoints();
    args.insert(args.end(), {"--settings", file, "--topic", "news"});
    const size_t before = emulator->Sends().size();
    const SendOutcome r = RunSend(args, Run());
    EXPECT_EQ(r.Exit, k.Exit) << r.Err;
    if (k.Exit == 0) {
      ASSERT_EQ(emulator->Sends().size(), before + 1);
      EXPECT_EQ(emulator->Sends().back()["project"], "demo-project");
    } else {
      EXPECT_NE(r.Err.find(k.Err), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("private_key.txt"), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find(k.Beside), std::string::npos);
      EXPECT_EQ(emulator->Sends().size(), before);
    }
  }
}

TEST_F(SendCLITest, KeyFilesThatCannotWorkStopBeforeSending) {
  Start();
  std::string ecKey;
  {
    TempDir d;
    std::string out;
    ASSERT_EQ(RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-out", d.File("ec.pem")},
                         &out),
              0);
    ecKey = ReadFile(d.File("ec.pem"));
  }
  const struct {
    const char* Name;
    std::string Text;
    std::string Err;
  } cases[] = {
      {"not JSON", "private_key = x", "--key-file"},
      {"no client_email", FMaterial->KeyFileText({{"client_email", nullptr}}), "client_email"},
      {"e-mail without @", FMaterial->KeyFileText({{"client_email", "sender"}}), "client_email"},
      {"key not PEM", FMaterial->KeyFileText({{"private_key", "MIIEvQIBADANBgkq"}}), "not PEM"},
      {"damaged PEM",
       FMaterial->KeyFileText({{"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}),
       "does not read"},
      {"EC key", FMaterial->KeyFileText({{"private_key", ecKey}}), "not an RSA key"},
      {"no project", FMaterial->KeyFileText({{"project_id", nullptr}}), "--project"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string file = File("bad.json", k.Text);
    auto args = Endpoints();
    args.insert(args.end(), {"--key-file", file, "--topic", "news"});
    const SendOutcome r = RunSend(args, Run());
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_NE(r.Err.find(k.Err), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty());
  }
  EXPECT_TRUE(emulator->Sends().empty());
  EXPECT_TRUE(emulator->Requests("token").empty());
}

// The token endpoint refuses the account: a credential error, for one
// message and for many, with the endpoint's reason; no message reaches FCM.
TEST_F(SendCLITest, ARefusedAccountIsACredentialError) {
  Start();
  const std::string key = File(
      "stranger.json", FMaterial->KeyFileText({{"client_email", "stranger@demo-project.iam.gserviceaccount.com"}}));
  const struct {
    const char* Name;
    std::vector<std::string> Targets;
  } cases[] = {{"one message", {"--topic", "news"}}, {"many", {"--token", "a", "--token", "b"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto args = Endpoints();
    args.insert(args.end(), {"--key-file", key});
    args.insert(args.end(), k.Targets.begin(), k.Targets.end());
    const SendOutcome r = RunSend(args, Run());
    EXPECT_EQ(r.Exit, 2) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("authentication failed"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("invalid_grant"), std::string::npos) << r.Err;
    for (const json& j : r.JSON) EXPECT_EQ(j["status"], "failed");
  }
  EXPECT_TRUE(emulator->Sends().empty());
  EXPECT_FALSE(emulator->Requests("token").empty());
}

TEST_F(SendCLITest, CheckReportsTheClockSkewAgainstTheTokenEndpoint) {
  const struct {
    const char* Name;
    int Offset;
    int Exit;
    std::string Verdict;
  } cases[] = {
      {"clock right", 0, 0, "within"},
      {"peer 5 minutes ahead", 300, 1, "outside"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    Start({"--date-offset", std::to_string(k.Offset)});
    const SendOutcome r = RunSend(WithKeyFile({"--check"}), Run());
    EXPECT_EQ(r.Exit, k.Exit) << r.Out << r.Err;
    // "Looks right" only when it can send: not with the clock off.
    EXPECT_EQ(r.Out.find("key file: looks right") != std::string::npos, k.Exit == 0) << r.Out;
    EXPECT_NE(r.Out.find("project: demo-project"), std::string::npos) << r.Out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.Out, m, std::regex("clock: ([-+][0-9]+) s .*\\((within|outside) 60 s\\)")))
        << r.Out;
    // One second either way: the Date header has whole seconds.
    EXPECT_NEAR(std::stoi(m[1]), -k.Offset, 1) << r.Out;
    EXPECT_EQ(m[2], k.Verdict);
    // The check delivers nothing.
    for (const json& send : emulator->Sends()) EXPECT_EQ(send.value("validate_only", false), true) << send.dump();

    // A send goes on, with a warning naming the skew.
    const SendOutcome s = RunSend(WithKeyFile({"--topic", "news"}), Run());
    const bool warned = s.Err.find("clock is") != std::string::npos;
    EXPECT_EQ(warned, k.Offset != 0) << s.Err;
    if (k.Offset) {
      EXPECT_TRUE(std::regex_search(s.Err, std::regex("clock is (299|300|301) s behind"))) << s.Err;
    }
  }
}

// --check sends as a run would: one token exchange and one validate_only
// message to a topic, so that a key the endpoint refuses, or one that may not
// send for the project, fails the check.
TEST_F(SendCLITest, CheckMakesOneExchangeAndOneValidateOnlySend) {
  const std::string stranger = File(
      "stranger.json", FMaterial->KeyFileText({{"client_email", "stranger@demo-project.iam.gserviceaccount.com"}}));
  const struct {
    const char* Name;
    std::vector<std::string> Emulator, Args;
    int Exit;
    std::string Finding;  // the line of the step that decides
    bool Sent;            // the validate_only message went to FCM
  } cases[] = {
      {"can send", {}, {"--key-file", FMaterial->KeyFile}, 0, "FCM: accepted a validate_only message", true},
      {"key of another project",
       {"--account-project", kEmail + "=other-project"},
       {"--key-file", FMaterial->KeyFile},
       2,
       "FCM: refused a validate_only message to topic \"pellucast-check\" of project demo-project (HTTP 403 "
       "PERMISSION_DENIED)",
       true},
      {"no messaging role",
       {"--account-project", kEmail + "="},
       {"--key-file", FMaterial->KeyFile},
       2,
       "HTTP 403 PERMISSION_DENIED",
       true},
      {"project unknown to FCM",
       {},
       {"--key-file", FMaterial->KeyFile, "--project", "no-such-project"},
       2,
       "is not a Firebase project this account can reach",
       true},
      {"key revoked",
       {"--revoked-kid", kKid},
       {"--key-file", FMaterial->KeyFile},
       2,
       "token endpoint: refused the key: invalid_grant (Invalid JWT Signature.)",
       false},
      {"clock 5 minutes ahead of the endpoint's",
       {"--date-offset", "-300"},
       {"--key-file", FMaterial->KeyFile},
       2,
       "cannot send: the token endpoint refused the key, most likely for this machine's clock",
       false},
      {"account unknown",
       {},
       {"--key-file", stranger},
       2,
       "token endpoint: refused the key: invalid_grant (Invalid grant: account not found)",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    Start(k.Emulator);
    auto args = Endpoints();
    args.insert(args.end(), k.Args.begin(), k.Args.end());
    args.push_back("--check");
    const SendOutcome r = RunSend(args, Run());
    EXPECT_EQ(r.Exit, k.Exit) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(k.Finding), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("key file: looks right") != std::string::npos, k.Exit == 0) << r.Out;
    if (k.Exit != 0) {
      EXPECT_NE(r.Out.find("cannot send: "), std::string::npos) << r.Out;
    }
    if (k.Sent) {
      EXPECT_TRUE(std::regex_search(r.Out, std::regex("token endpoint: accepted the key \\(token valid 3600 s\\)")))
          << r.Out;
    }
    // One exchange, as a send makes it: a POST, and no request of its own for the clock.
    const auto tokens = emulator->Requests("token");
    ASSERT_EQ(tokens.size(), 1u) << r.Out;
    EXPECT_EQ(tokens[0]["method"], "POST");
    const auto sends = emulator->Sends();
    ASSERT_EQ(sends.size(), k.Sent ? 1u : 0u) << r.Out;
    if (k.Sent) {
      EXPECT_EQ(json::parse(Decode64(sends[0]["body_b64"])),
                json::parse(R"({"message": {"topic": "pellucast-check"}, "validate_only": true})"));
    }
    EXPECT_EQ(r.Out.find("PRIVATE KEY"), std::string::npos);
  }
}

// On the OAuth2 route the check's exchange is the kept sign-in's refresh;
// it never opens the browser.
TEST_F(SendCLITest, CheckOfASignInRefreshesTheKeptOneAndSendsAValidateOnlyMessage) {
  Start({"--accept-token-prefix", "at-"});
  AuthServerPeer authServer;
  const std::string roots = File("roots.pem", ReadFile(FMaterial->CA.CAFile()) + ReadFile(authServer.CAFile()));
  const std::string browserLog = home.File("browser.log");
  const std::string browser = File("browser.sh", "#!/bin/sh\necho called >> '" + browserLog + "'\nexit 0\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const struct {
    const char* Name;
    std::string Token;  // [OAUTH2] Token of the settings
    int Exit;
    std::string Finding;
    bool Sent;
  } cases[] = {
      {"kept sign-in", "stored-refresh-token", 0, "token endpoint: accepted the kept sign-in", true},
      {"kept sign-in refused", "gone-refresh-token", 2,
       "token endpoint: refused the kept sign-in: invalid_grant (unknown refresh token)", false},
      {"no kept sign-in", "", 1, "token endpoint: not checked: no kept sign-in", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const size_t before = emulator->Sends().size();
    const std::string settings =
        File("pellucast.ini", "[OAUTH2]\r\nClientId=client-1\r\nClientSecret=s3cret\r\nToken=" + k.Token +
                                  "\r\n[PROJECT]\r\nProject=demo-project\r\n");
    auto o = Run();
    o.Env["BROWSER"] = browser;
    const SendOutcome r = RunSend(
        {"--settings", settings, "--fcm-url", emulator->Base(), "--oauth-auth-url", authServer.HttpURL("/authorize"),
         "--oauth-token-url", authServer.HttpsURL("/token"), "--ca-file", roots, "--check"},
        o);
    EXPECT_EQ(r.Exit, k.Exit) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(k.Finding), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("looks right") != std::string::npos, k.Exit == 0) << r.Out;
    const auto sends = emulator->Sends();
    ASSERT_EQ(sends.size() - before, k.Sent ? 1u : 0u) << r.Out;
    if (k.Sent) {
      EXPECT_EQ(sends.back()["status"], 200);
      EXPECT_EQ(json::parse(Decode64(sends.back()["body_b64"]))["validate_only"], true);
    }
    EXPECT_FALSE(std::filesystem::exists(browserLog)) << "the check opened the browser";
  }
}

// The clock is read from the token exchange's own reply: one request to the
// token endpoint a run, and the skew said only when it matters. With this
// machine's clock ahead, the endpoint refuses the assertion, and the refusal
// names the clock.
TEST_F(SendCLITest, TheClockIsReadFromTheExchangeItself) {
  const struct {
    const char* Name;
    int Offset;  // the endpoint's clock against ours
    std::vector<std::string> Targets;
    int Exit;
    std::string Said;  // on stderr; empty: nothing about the clock
  } cases[] = {
      {"clock right", 0, {"--token", "device-1"}, 0, ""},
      {"endpoint 5 minutes ahead",
       300,
       {"--token", "device-1"},
       0,
       "warning: this machine's clock is (299|300|301) s behind"},
      {"endpoint 5 minutes ahead, many messages",
       300,
       {"--token", "device-1", "--token", "device-2"},
       0,
       "warning: this machine's clock is (299|300|301) s behind"},
      {"endpoint 5 minutes behind",
       -300,
       {"--token", "device-1"},
       2,
       "invalid_grant.*This machine's clock is (299|300|301) s ahead of the token endpoint's"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    Start({"--date-offset", std::to_string(k.Offset)});
    const SendOutcome r = RunSend(WithKeyFile(k.Targets), Run());
    EXPECT_EQ(r.Exit, k.Exit) << r.Out << r.Err;
    if (k.Said.empty()) {
      EXPECT_EQ(r.Err.find("clock"), std::string::npos) << r.Err;
    } else {
      EXPECT_TRUE(std::regex_search(r.Err, std::regex(k.Said))) << r.Err;
      EXPECT_EQ(r.Err.find("clock is"), r.Err.rfind("clock is")) << "said more than once: " << r.Err;
    }
    const auto tokens = emulator->Requests("token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["method"], "POST");
    EXPECT_EQ(tokens[0]["ok"], k.Exit == 0);
    EXPECT_EQ(emulator->Sends().size(), k.Exit == 0 ? k.Targets.size() / 2 : 0u);
  }
}

// A send FCM takes but never answers: "unknown", naming the server and the
// limit, and saying it may have been delivered (it was).
TEST_F(SendCLITest, NoReplyWithinTheLimitIsUnknownAndMayHaveBeenDelivered) {
  Start({"--faults", File("faults.json", R"({"quiet-1": [{"no_reply": true}]})")});
  const SendOutcome r = RunSend(WithKeyFile({"--token", "quiet-1", "--title", "Hi"}), Run());
  EXPECT_EQ(r.Exit, 1) << r.Out << r.Err;
  ASSERT_EQ(r.JSON.size(), 1u) << r.Out << r.Err;
  EXPECT_EQ(r.JSON[0]["status"], "unknown") << r.Lines[0];
  EXPECT_EQ(r.JSON[0]["error"]["message"], "No reply from 127.0.0.1:" + std::to_string(emulator->Port()) +
                                               " within 10 s. The message may have been delivered: check before "
                                               "sending it again.")
      << r.Lines[0];
  // Delivered once, and not sent again.
  const auto sends = emulator->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["status"], 200);
  EXPECT_NE(r.Err.find("1 unknown"), std::string::npos) << r.Err;
}

// A project FCM does not know: the failed line says so in plain words.
TEST_F(SendCLITest, AnUnknownProjectIsExplained) {
  Start();
  const SendOutcome r = RunSend(WithKeyFile({"--token", "device-1", "--project", "no-such-project"}), Run());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), 1u) << r.Out;
  EXPECT_EQ(r.JSON[0]["status"], "failed");
  EXPECT_EQ(r.JSON[0]["http"], 404);
  const std::string explanation = r.JSON[0]["error"]["explanation"];
  EXPECT_NE(explanation.find("is not a Firebase project this account can reach"), std::string::npos) << explanation;
}

// The OAuth2 route: the first run signs in through the browser, keeps the
// refresh token protected in the user's data folder, and the next run uses
// it without a browser. The emulator knows only its own tokens, so the
// sends are refused; what matters is which token went out.
TEST_F(SendCLITest, OAuthSignsInOnceAndKeepsTheRefreshTokenProtected) {
  Start();
  // Its own secret: another test passes "s3cret" as an argument on purpose,
  // and the leak check below looks at every running copy of the program.
  const std::string kSecret = "oauth-cli-secret-7d1e";
  AuthServerPeer authServer({}, kSecret);
  const std::string roots = File("roots.pem", ReadFile(FMaterial->CA.CAFile()) + ReadFile(authServer.CAFile()));
  const std::string browserLog = home.File("browser.log");
  const std::string leakLog = home.File("leak.log");
  // The browser also looks, while the program waits for it, whether the
  // secret is still in its environment or arguments as others can read them.
  const std::string pattern = File("pattern.txt", kSecret + "\n");
  const std::string browser =
      File("browser.sh", "#!/bin/sh\necho called >> '" + browserLog + "'\n" +
                             "for p in /proc/[0-9]*; do\n"
                             "  [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = '" PELLUCAST_SEND_BINARY
                             "' ] || continue\n"
                             "  echo checked >> '" +
                             leakLog +
                             "'\n"
                             "  grep -q -F -f '" +
                             pattern + "' \"$p/environ\" \"$p/cmdline\" 2>/dev/null && echo leak >> '" + leakLog +
                             "'\n"
                             "done\n" +
                             PeerPython() +
                             " - \"$1\" >/dev/null 2>&1 <<'EOF' &\n"
                             "import sys, urllib.request\n"
                             "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
                             "except Exception:\n    pass\n"
                             "EOF\nexit 0\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const std::string secretFile = File("secret.txt", kSecret + "\n");

  auto o = Run();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
    o.Env[v] = std::nullopt;
  o.Env["BROWSER"] = browser;
  const std::vector<std::string> base{"--oauth",
                                      "--oauth-client-id",
                                      "client-1",
                                      "--fcm-url",
                                      emulator->Base(),
                                      "--oauth-auth-url",
                                      authServer.HttpURL("/authorize"),
                                      "--oauth-token-url",
                                      authServer.HttpsURL("/token"),
                                      "--ca-file",
                                      roots,
                                      "--project",
                                      "demo-project",
                                      "--topic",
                                      "news"};

  // First run: the secret from the environment, the sign-in in the browser.
  auto first = o;
  first.Env["PELLUCAST_OAUTH_CLIENT_SECRET"] = kSecret;
  const SendOutcome r1 = RunSend(base, first);
  ASSERT_EQ(r1.JSON.size(), 1u) << r1.Out << r1.Err;
  const auto sends = emulator->Sends();
  ASSERT_EQ(sends.size(), 1u) << r1.Err;
  std::string auth;
  for (const auto& h : sends[0]["headers"])
    if (h[0] == "authorization") auth = h[1].get<std::string>();
  EXPECT_EQ(auth.rfind("Bearer at-", 0), 0u) << auth;
  EXPECT_EQ(ReadFile(browserLog), "called\n");
  // Other tests may run the program at the same time: each is looked at.
  const std::string looked = ReadFile(leakLog);
  EXPECT_NE(looked.find("checked"), std::string::npos);
  EXPECT_EQ(looked.find("leak"), std::string::npos) << looked;

  const std::string store = (home.Path() / "data" / "pellucast" / "oauth-tokens.ini").string();
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0) << r1.Err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool exchanged = false;
  for (const auto& q : authServer.Requests())
    if (q["path"] == "/token" && q.value("body", "").find("grant_type=authorization_code") != std::string::npos)
      exchanged = true;
  ASSERT_TRUE(exchanged) << "no code exchange reached the authorization server";
  const std::string stored = ReadFile(store);
  EXPECT_EQ(stored.find("rt-"), std::string::npos) << "refresh token in the clear";
  EXPECT_NE(stored.find("pc1:"), std::string::npos) << stored;

  // Second run: the secret from a file, the kept refresh token, no browser.
  auto second = o;
  const SendOutcome r2 = RunSend(
      [&] {
        auto a = base;
        a.insert(a.end(), {"--oauth-client-secret-file", secretFile});
        return a;
      }(),
      second);
  ASSERT_EQ(r2.JSON.size(), 1u) << r2.Out << r2.Err;
  EXPECT_EQ(ReadFile(browserLog), "called\n") << "the browser was opened again";
  bool refreshed = false;
  for (const auto& q : authServer.Requests()) {
    const std::string body = q.value("body", "");
    if (q["path"] == "/token" && body.find("grant_type=refresh_token") != std::string::npos &&
        body.find("refresh_token=rt-") != std::string::npos &&
        body.find("client_secret=" + kSecret) != std::string::npos)
      refreshed = true;
  }
  EXPECT_TRUE(refreshed);
  ASSERT_EQ(emulator->Sends().size(), 2u);

  for (const SendOutcome* r : {&r1, &r2}) {
    EXPECT_EQ(r->Out.find(kSecret), std::string::npos);
    EXPECT_EQ(r->Err.find(kSecret), std::string::npos);
    EXPECT_EQ(r->Out.find("rt-"), std::string::npos);
    EXPECT_EQ(r->Err.find("rt-"), std::string::npos);
  }
}

// Ctrl-C mid-run: every input read gets exactly one line, nothing is read
// after, and the exit status says interrupted. From a file, and from a pipe
// that stays open (the read that waits for more is cancelled too).
TEST_F(SendCLITest, InterruptStopsCleanlyWithALinePerInputRead) {
  Start();
  std::string text;
  for (int i = 1; i <= 10000; ++i) text += "{\"message\": {\"token\": \"device-" + std::to_string(i) + "\"}}\n";
  const std::string jsonl = File("big.jsonl", text);
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    bool Pipe;
  } cases[] = {
      {"file", {"--jsonl", jsonl}, false},
      {"open pipe", {"--jsonl", "-", "--progress-interval", "0.1"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const size_t before = emulator->Sends().size();
    auto o = Run();
    std::string fifo;
    int keepOpen = -1;
    if (k.Pipe) {
      // Ten lines, then the writer stays: the program waits for more.
      fifo = home.File("in.fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      o.StdinFile = fifo;
    }
    bool interrupted = false;
    // From a file: once results come. From the pipe: once the run is under
    // way (its first progress line), whatever it has read by then.
    o.OnLines = [&](pid_t Pid, const std::vector<std::string>& Lines, const std::string& Err) {
      if (!interrupted && (k.Pipe ? Err.find("pellucast-send: sent") != std::string::npos : Lines.size() >= 5u)) {
        interrupted = true;
        kill(Pid, SIGINT);
      }
    };
    std::thread writer;
    if (k.Pipe)
      writer = std::thread([&] {
        keepOpen = open(fifo.c_str(), O_WRONLY);  // waits for the child's open
        std::string ten;
        for (int i = 1; i <= 10; ++i) ten += "{\"message\": {\"token\": \"p-" + std::to_string(i) + "\"}}\n";
        (void)!write(keepOpen, ten.data(), ten.size());
      });
    const SendOutcome r = RunSend(WithKeyFile(k.Args), o);
    if (writer.joinable()) writer.join();
    if (keepOpen >= 0) close(keepOpen);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(r.Exit, 3) << r.Err;
    if (!k.Pipe) {
      ASSERT_FALSE(r.JSON.empty());
    }
    EXPECT_LT(r.JSON.size(), 10000u);
    size_t sent = 0;
    for (size_t i = 0; i < r.JSON.size(); ++i) {
      EXPECT_EQ(r.JSON[i]["line"], static_cast<int>(i + 1)) << r.Lines[i];
      const std::string status = r.JSON[i]["status"];
      EXPECT_TRUE(status == "sent" || status == "cancelled") << r.Lines[i];
      if (status == "sent") ++sent;
    }
    // Nothing reported cancelled reached FCM.
    EXPECT_EQ(emulator->Sends().size() - before, sent);
    EXPECT_NE(r.Err.find("interrupted"), std::string::npos) << r.Err;
  }
}

TEST_F(SendCLITest, ProgressLineOnATerminalOnlyAndNotWithQuiet) {
  Start();
  std::string list;
  for (int i = 1; i <= 20; ++i) list += "device-" + std::to_string(i) + "\n";
  const std::string tokens = File("devices.txt", list);
  const struct {
    const char* Name;
    bool Pty, Quiet;
  } cases[] = {{"terminal", true, false}, {"terminal, quiet", true, true}, {"pipe", false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto o = Run();
    o.StderrOnPty = k.Pty;
    auto args = WithKeyFile({"--tokens", tokens, "--title", "Hi"});
    if (k.Quiet) args.push_back("--quiet");
    const SendOutcome r = RunSend(args, o);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.JSON.size(), 20u);
    const bool selfUpdating = r.Err.find("\r\033[K") != std::string::npos;
    EXPECT_EQ(selfUpdating, k.Pty && !k.Quiet) << r.Err;
    if (k.Pty && !k.Quiet) {
      EXPECT_NE(r.Err.find("sent 20 of 20"), std::string::npos) << r.Err;
    }
    if (k.Quiet) {
      EXPECT_TRUE(r.Err.empty()) << r.Err;
    }
    if (!k.Quiet) {
      EXPECT_NE(r.Err.find("20 inputs: 20 sent"), std::string::npos) << r.Err;
    }
  }
}

// A far FCM (100 ms to each reply, 10 streams a connection): connections
// open as the load needs them unless --connections alone fixes the count,
// and the progress and the summary say how many and the latency.
TEST_F(SendCLITest, TheSummaryAndTheProgressGiveTheConnectionsAndTheLatency) {
  Start({"--latency", "100", "--max-streams", "10"});
  std::string list;
  for (int i = 1; i <= 300; ++i) list += "device-" + std::to_string(i) + "\n";
  const std::string tokens = File("devices.txt", list);
  const struct {
    const char* Name;
    std::vector<std::string> Flags;
    int Least, Most;
  } cases[] = {
      {"defaults", {}, 2, 32},
      {"--connections alone is fixed", {"--connections", "1"}, 1, 1},
      {"--connections with a maximum", {"--connections", "1", "--max-connections", "3"}, 2, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto args = WithKeyFile({"--tokens", tokens, "--title", "Hi", "--progress-interval", "0.2"});
    args.insert(args.end(), k.Flags.begin(), k.Flags.end());
    const SendOutcome r = RunSend(args, Run());
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.JSON.size(), 300u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.Err, m,
        std::regex("300 inputs: 300 sent; 0 retries; at most ([0-9]+) connections?; latency p50 ([0-9.]+) ms, p99 "
                   "([0-9.]+) ms")))
        << r.Err;
    EXPECT_GE(std::stoi(m[1]), k.Least) << r.Err;
    EXPECT_LE(std::stoi(m[1]), k.Most) << r.Err;
    // Every reply was held 100 ms (the figure within its bucket).
    EXPECT_GE(std::stod(m[2]), 94) << r.Err;
    EXPECT_GE(std::stod(m[3]), std::stod(m[2])) << r.Err;
    EXPECT_TRUE(std::regex_search(r.Err, std::regex("pellucast-send: sent [0-9]+ of 300, [0-9]+ msg/s, errors 0, "
                                                    "retries 0, [0-9]+ connections?, latency p50 [0-9.]+ ms")))
        << r.Err;
  }
}

// FCM going away after every 50 streams of a connection: every line is
// "sent", each message reached it once, exit 0, and the summary says how
// many went again because a GOAWAY gave them back.
TEST_F(SendCLITest, AGoAwayStormFailsNoLineAndTheSummaryCountsTheResends) {
  Start({"--goaway-every", "50"});
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += "{\"message\": {\"token\": \"d-" + std::to_string(i) + "\"}}\n";
  const SendOutcome r = RunSend(WithKeyFile({"--jsonl", File("storm.jsonl", text), "--connections", "2"}), Run());
  EXPECT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(r.JSON.size(), 2000u) << r.Err;
  std::map<std::string, int> accepted;
  for (const auto& send : emulator->Sends())
    if (send["status"] == 200) ++accepted[send["token"].get<std::string>()];
  size_t bad = 0;
  for (const json& j : r.JSON) {
    const std::string token = j.value("token", "");
    if ((j["status"] != "sent" || accepted[token] != 1) && ++bad <= 10)
      ADD_FAILURE() << j.dump() << ": accepted " << accepted[token] << " times";
  }
  EXPECT_EQ(bad, 0u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.Err, m, std::regex("2000 inputs: 2000 sent; 0 retries; ([0-9]+) resent after GOAWAY")))
      << r.Err;
  EXPECT_GT(std::stoi(m[1]), 0);
}

// FCM taking every stream and answering none: each line is "unknown" after
// the 10 s reply bound (none sent twice), and the run ends with exit 1.
TEST_F(SendCLITest, AServerThatNeverAnswersEndsEachLineUnknownWithinTheReplyBound) {
  Start({"--stall-sends"});
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "{\"message\": {\"token\": \"d-" + std::to_string(i) + "\"}}\n";
  auto o = Run();
  o.Bound = std::chrono::seconds(90);
  const SendOutcome r = RunSend(WithKeyFile({"--jsonl", File("stall.jsonl", text)}), o);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), 30u) << r.Err;
  const std::string bound = "No reply from 127.0.0.1:" + std::to_string(emulator->Port()) + " within 10 s";
  for (const json& j : r.JSON) {
    EXPECT_EQ(j["status"], "unknown") << j.dump();
    EXPECT_NE(j.dump().find(bound), std::string::npos) << j.dump();
  }
  std::map<std::string, int> taken;
  for (const auto& e : emulator->Records())
    if (e["event"] == "send_fault") ++taken[e.value("token", "")];
  for (const auto& [token, n] : taken) EXPECT_EQ(n, 1) << token << " was sent again";
  EXPECT_NE(r.Err.find("30 inputs: 0 sent, 30 unknown"), std::string::npos) << r.Err;
}

// Started with no HOME and no XDG_DATA_HOME as a user the account database
// does not know (a service with a bare uid), a sign-in has no folder to be
// kept in: the run stops before sending and says what to set, and nothing
// lands in the working folder.
TEST(SendCLINoHome, NoKnownDataFolderStopsTheSignInAndWritesNothingHere) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running as a user without an account needs root and setpriv";
  TempDir work;
  std::filesystem::permissions(work.Path(), std::filesystem::perms::all);
  SendRunOptions o;
  o.Env = {
      {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"DISPLAY", std::nullopt}, {"BROWSER", "/bin/false"}};
  o.Cwd = work.Path().string();
  o.Prefix = {"/usr/bin/setpriv", "--reuid", "54321", "--regid", "54321", "--clear-groups"};
  o.Bound = std::chrono::seconds(90);
  const SendOutcome r = RunSend({"--oauth", "--oauth-client-id", "id-1", "--project", "p", "--token", "t-1"}, o);
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_NE(r.Err.find("--oauth keeps its sign-in in the user's data folder"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("Set HOME (or XDG_DATA_HOME)"), std::string::npos) << r.Err;
  EXPECT_TRUE(std::filesystem::is_empty(work.Path())) << "something was written in the working folder";
}

}  // namespace
