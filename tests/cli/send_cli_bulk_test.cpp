// pellucast-send's bulk runs at their edges, the real binary against the
// Google emulator and servers that misbehave on purpose: nothing to reach at
// the start, a key revoked mid-run, FCM asking to slow down, every
// connection lost for a while.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/send_cli_support.h"
#include "google/emulator_fixture.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// The Google tests' material, with a key file of the service account.
struct Material : emulator_fixture::Material {
  std::string KeyFile;
  Material() {
    KeyFile = Dir.File("service-account.json");
    WriteFile(KeyFile, KeyFileFor(emulator_fixture::kEmail));
  }
  std::string KeyFileFor(const std::string& Email) const {
    return json{{"type", "service_account"},
                {"project_id", "demo-project"},
                {"private_key_id", emulator_fixture::kKid},
                {"private_key", ReadFile(AccountKey)},
                {"client_email", Email},
                {"client_id", "1234"}}
        .dump();
  }
};

// A socket of our own: bound and listening (the kernel takes connections
// into its backlog, nobody ever answers), or closed again (nothing listens).
class Listener {
 public:
  explicit Listener(bool Keep) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 64) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    FPort = ntohs(a.sin_port);
    if (!Keep) Close();
  }
  ~Listener() { Close(); }
  int Port() const { return FPort; }

 private:
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int FFd = -1;
  int FPort = 0;
};

size_t Count(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) ++n;
  return n;
}

// The summary: the last line of stderr that counts the inputs.
std::string SummaryLine(const std::string& Err) {
  std::string found;
  static const std::regex summary("pellucast-send: [0-9]+ inputs?: .*");
  for (auto it = std::sregex_iterator(Err.begin(), Err.end(), summary); it != std::sregex_iterator(); ++it)
    found = it->str();
  return found;
}

class SendCLIBulkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FMaterial = new Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }

  void Start(std::vector<std::string> Extra = {}) {
    Extra.insert(Extra.end(), {"--project", "demo-project"});
    emulator = std::make_unique<emulator_fixture::Emulator>(*FMaterial, Extra);
  }
  SendRunOptions Run() const {
    SendRunOptions o;
    o.Env = {{"HOME", home.Path().string()}, {"XDG_DATA_HOME", (home.Path() / "data").string()}};
    o.Cwd = home.Path().string();
    o.Bound = std::chrono::seconds(150);
    return o;
  }
  std::vector<std::string> Args(const std::string& FCM, const std::string& Token, std::vector<std::string> More,
                                const std::string& CA = "") const {
    std::vector<std::string> a{"--key-file",  FMaterial->KeyFile,
                               "--fcm-url",   FCM,
                               "--token-url", Token,
                               "--ca-file",   CA.empty() ? FMaterial->CA.CAFile() : CA};
    a.insert(a.end(), More.begin(), More.end());
    return a;
  }
  // A campaign file of Count lines, device tokens d-1 ... d-Count; the line
  // numbers in Invalid are no message.
  std::string Campaign(int Count, const std::set<int>& Invalid = {}) const {
    std::string text;
    for (int i = 1; i <= Count; ++i)
      text += Invalid.count(i) ? "{not json\n" : "{\"message\": {\"token\": \"d-" + std::to_string(i) + "\"}}\n";
    const std::string path = home.File("campaign-" + std::to_string(Count) + ".jsonl");
    WriteFile(path, text);
    return path;
  }
  // What the peer delivered, by device token.
  std::map<std::string, int> Delivered() const {
    std::map<std::string, int> d;
    for (const auto& s : emulator->Requests("send"))
      if (s["status"] == 200) ++d[s.value("token", "")];
    return d;
  }

  static Material* FMaterial;
  TempDir home;
  std::unique_ptr<emulator_fixture::Emulator> emulator;
};

Material* SendCLIBulkTest::FMaterial = nullptr;

// Nothing to reach at the start: every line read gets "failed" with the
// cause (host, port, why), the summary names it once, exit 1; a key the
// token endpoint refuses is a credential error instead (exit 2, no line).
TEST_F(SendCLIBulkTest, ARunThatReachesNothingFailsEveryInputWithTheCause) {
  Start();
  const std::string base = emulator->Base();
  const std::string hostPort = "127.0.0.1:" + std::to_string(emulator->Port());
  const Listener closed(false), mute(true);
  const std::string closedAt = "127.0.0.1:" + std::to_string(closed.Port());
  const std::string muteAt = "127.0.0.1:" + std::to_string(mute.Port());
  std::filesystem::create_directories(home.Path() / "other-ca");
  TestCA otherCA(home.Path() / "other-ca");
  const std::string stranger = home.File("stranger.json");
  WriteFile(stranger, FMaterial->KeyFileFor("stranger@demo-project.iam.gserviceaccount.com"));
  // A network of its own, empty: no name resolves, nothing leaves.
  const bool ownNetwork = RunProgram({"/usr/bin/unshare", "-rn", "/bin/true"}) == 0;

  const struct {
    const char* Name;
    std::string FCM, Token, CA;
    std::string Where, Cause;  // in each line and the summary
    int Exit;
    bool OwnNetwork = false;
    std::string KeyFile;
  } cases[] = {
      {"FCM refuses the connection", "https://" + closedAt, base + "/token", "", closedAt, "connection refused", 1,
       false, ""},
      {"FCM takes the connection and never answers", "https://" + muteAt, base + "/token", "", muteAt,
       "no answer within", 1, false, ""},
      {"the token endpoint refuses the connection", base, "https://" + closedAt + "/token", "", closedAt,
       "connection refused", 1, false, ""},
      {"a CA that does not match", base, base + "/token", otherCA.CAFile(), hostPort, "certificate verification failed",
       1, false, ""},
      {"unknown hosts", "https://fcm.example.invalid", "https://oauth2.example.invalid/token", "",
       "oauth2.example.invalid:443", "name", 1, true, ""},
      {"the key is refused", base, base + "/token", "", "", "invalid_grant", 2, false, stranger},
  };
  const std::string campaign = Campaign(1000, {500});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    if (k.OwnNetwork && !ownNetwork) continue;  // said below
    auto o = Run();
    if (k.OwnNetwork) o.Prefix = {"/usr/bin/unshare", "-rn"};
    auto args = Args(k.FCM, k.Token, {"--jsonl", campaign}, k.CA);
    if (!k.KeyFile.empty()) args[1] = k.KeyFile;  // the --key-file value
    const SendOutcome r = RunSend(args, o);
    EXPECT_EQ(r.Exit, k.Exit) << r.Err;
    if (k.Exit == 2) {
      // Refused before anything was sent: nothing read, said on stderr.
      EXPECT_TRUE(r.JSON.empty()) << r.Out;
      EXPECT_NE(r.Err.find("authentication failed"), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find(k.Cause), std::string::npos) << r.Err;
      continue;
    }
    ASSERT_EQ(r.JSON.size(), 1000u) << r.Err;
    for (int i = 0; i < 1000; ++i) {
      const json& j = r.JSON[i];
      ASSERT_EQ(j["line"], i + 1) << r.Lines[i];
      if (i + 1 == 500) {
        EXPECT_EQ(j["status"], "invalid") << r.Lines[i];
        continue;
      }
      ASSERT_EQ(j["status"], "failed") << r.Lines[i];
      const std::string message = j["error"]["message"];
      ASSERT_NE(message.find(k.Where + ": "), std::string::npos) << message;
      ASSERT_NE(message.find(k.Cause), std::string::npos) << message;
    }
    const std::string summary = SummaryLine(r.Err);
    EXPECT_NE(summary.find("1000 inputs: 0 sent, 999 failed (not sent 999), 1 invalid"), std::string::npos) << r.Err;
    EXPECT_EQ(Count(summary, k.Where + ": "), 1u) << summary;
    EXPECT_EQ(Count(summary, k.Cause), 1u) << summary;
  }
  EXPECT_TRUE(emulator->Requests("send").empty());
  if (!ownNetwork) GTEST_SKIP() << "unshare -rn is not available here: the unknown-hosts case did not run";
}

// The token endpoint starts refusing the key in the middle of a campaign:
// at the first refused renewal nothing new starts, the messages in flight
// finish, every other line is "failed" with the endpoint's answer alone,
// the summary says so once, exit 2. Renewed ahead of a short token life, and
// after FCM stops taking the token (401).
TEST_F(SendCLIBulkTest, AKeyRefusedMidRunStopsTheCampaignCleanly) {
  const struct {
    const char* Name;
    std::vector<std::string> Emulator;
    json Faults;
  } cases[] = {
      {"renewal ahead of expiry", {"--token-lifetime", "4", "--refuse-key-after", "1"}, json::object()},
      {"renewal after a 401",
       {"--refuse-key-after", "1", "--refuse-key-status", "401"},
       {{"d-1000", json::array({{{"expire_tokens", true}}})}}},
  };
  const int total = 3000;
  const std::string campaign = Campaign(total);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string faults = home.File("faults.json");
    WriteFile(faults, k.Faults.dump());
    auto extra = k.Emulator;
    extra.insert(extra.end(), {"--faults", faults});
    Start(extra);
    // 600 a second: the run outlasts the 4 s token, and the window is
    // never the whole campaign.
    const SendOutcome r =
        RunSend(Args(emulator->Base(), emulator->Base() + "/token", {"--jsonl", campaign, "--rate", "600/s"}), Run());
    EXPECT_EQ(r.Exit, 2) << SummaryLine(r.Err);
    ASSERT_EQ(r.JSON.size(), static_cast<size_t>(total)) << r.Err;

    // The refusal, and what came to the peer after it.
    double refusedAt = 0;
    size_t refusals = 0, exchangesAfter = 0;
    for (const auto& t : emulator->Requests("token")) {
      if (t.value("refused_key", false)) {
        ++refusals;
        if (refusedAt == 0) refusedAt = t["time"].get<double>();
      } else if (refusedAt != 0 && t.value("grant_type", json()).is_string()) {
        ++exchangesAfter;
      }
    }
    ASSERT_EQ(refusals, 1u) << "the refused renewal was tried again";
    EXPECT_EQ(exchangesAfter, 0u);
    size_t sendsAfter = 0;
    for (const auto& s : emulator->Requests("send"))
      if (s["time"].get<double>() > refusedAt) ++sendsAfter;
    // At most what was in flight then: 100 streams on each connection (a
    // slow peer makes the sender open more).
    std::smatch most;
    const std::string counted = SummaryLine(r.Err);
    ASSERT_TRUE(std::regex_search(counted, most, std::regex("at most ([0-9]+) connections?"))) << counted;
    EXPECT_LE(sendsAfter, 100u * std::stoul(most[1])) << "messages started after the refusal: " << counted;

    const auto delivered = Delivered();
    std::string refusal;
    int sent = 0, failed = 0;
    for (int i = 0; i < total; ++i) {
      const json& j = r.JSON[i];
      ASSERT_EQ(j["line"], i + 1) << r.Lines[i];
      const std::string token = "d-" + std::to_string(i + 1);
      const auto it = delivered.find(token);
      const int got = it == delivered.end() ? 0 : it->second;
      if (j["status"] == "sent") {
        ++sent;
        EXPECT_EQ(got, 1) << r.Lines[i];
        continue;
      }
      ASSERT_EQ(j["status"], "failed") << r.Lines[i];
      ++failed;
      EXPECT_EQ(got, 0) << r.Lines[i];
      const std::string message = j["error"]["message"];
      if (refusal.empty()) refusal = message;
      // One text, the same for all: the endpoint's answer, nothing of
      // FCM's 401 run into it, and no claim that nothing was sent.
      ASSERT_EQ(message, refusal) << r.Lines[i];
    }
    EXPECT_GT(sent, 0);
    EXPECT_GT(failed, 0);
    EXPECT_NE(refusal.find("invalid_grant (Invalid JWT Signature.)"), std::string::npos) << refusal;
    EXPECT_EQ(Count(refusal, "invalid_grant"), 1u) << refusal;
    EXPECT_EQ(refusal.find("Request had invalid"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("Nothing was sent"), std::string::npos) << refusal;
    const std::string summary = SummaryLine(r.Err);
    EXPECT_NE(summary.find(std::to_string(sent) + " sent, " + std::to_string(failed) + " failed (not sent " +
                           std::to_string(failed) + ")"),
              std::string::npos)
        << summary;
    EXPECT_EQ(Count(summary, refusal), 1u) << summary;
  }
}

// FCM says 429 without Retry-After: the wait is a minute or more, and the
// progress says so, with the reason, rather than an ETA of nothing.
TEST_F(SendCLIBulkTest, ProgressShowsTheWaitFCMAskedFor) {
  Start({"--faults", [&] {
           const std::string f = home.File("slow.json");
           WriteFile(f, json{{"d-2", json::array({{{"status", 429}}})}}.dump());
           return f;
         }()});
  auto o = Run();
  std::smatch seen;
  bool interrupted = false;
  static const std::regex waiting("waiting ([0-9]+) s: FCM asked to slow down");
  o.OnLines = [&](pid_t Pid, const std::vector<std::string>&, const std::string& Err) {
    if (!interrupted && std::regex_search(Err, waiting)) {
      interrupted = true;  // seen: the minute need not pass
      kill(Pid, SIGINT);
    }
  };
  const SendOutcome r = RunSend(
      Args(emulator->Base(), emulator->Base() + "/token", {"--jsonl", Campaign(3), "--progress-interval", "0.1"}), o);
  ASSERT_TRUE(std::regex_search(r.Err, seen, waiting)) << r.Err;
  const int seconds = std::stoi(seen[1]);
  EXPECT_GE(seconds, 30) << seen[0];
  EXPECT_LE(seconds, 90) << seen[0];
  EXPECT_EQ(r.Exit, 3) << r.Err;
  ASSERT_EQ(r.JSON.size(), 3u) << r.Out;
  EXPECT_EQ(r.JSON[1]["status"], "cancelled") << r.Lines[1];
}

// Every connection lost: said once when the reconnect fails, and once when
// the server is back (the campaign goes on); or, when it stays away, the
// rest fail unsent and the summary names the cause once.
TEST_F(SendCLIBulkTest, AllConnectionsDownAreSaidOnceBackOrGoneForGood) {
  for (const bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack ? "back" : "gone for good");
    Start();
    const int port = emulator->Port();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string base = emulator->Base(), token = emulator->Base() + "/token";
    std::unique_ptr<emulator_fixture::Emulator> again;
    bool stopped = false;
    auto o = Run();
    // The results come in large writes; the progress tells how far it got.
    static const std::regex progress("pellucast-send: sent ([0-9]+) of");
    o.OnLines = [&](pid_t, const std::vector<std::string>&, const std::string& Err) {
      int sentSoFar = 0;
      for (auto it = std::sregex_iterator(Err.begin(), Err.end(), progress); it != std::sregex_iterator(); ++it)
        sentSoFar = std::stoi((*it)[1]);
      if (!stopped && sentSoFar >= 50) {
        stopped = true;
        emulator->Stop();
      }
      if (comesBack && stopped && !again && Err.find("are down (") != std::string::npos)
        again = std::make_unique<emulator_fixture::Emulator>(
            *FMaterial, std::vector<std::string>{"--project", "demo-project", "--port", std::to_string(port)});
    };
    const SendOutcome r =
        RunSend(Args(base, token, {"--jsonl", Campaign(300), "--rate", "50/s", "--progress-interval", "0.1"}), o);
    ASSERT_TRUE(stopped);
    const std::string down = "all connections to " + at + " are down (connection refused); reconnecting";
    const std::string back = "connected to " + at + " again";
    EXPECT_EQ(Count(r.Err, down), 1u) << r.Err;
    EXPECT_EQ(Count(r.Err, back), comesBack ? 1u : 0u) << r.Err;
    // Meanwhile the progress tells what it waits for.
    EXPECT_TRUE(std::regex_search(r.Err, std::regex("waiting [0-9]+ s: reconnecting to " + at))) << r.Err;
    ASSERT_EQ(r.JSON.size(), 300u) << r.Err;
    const std::string cause = "cannot connect to FCM (" + at + ": connection refused)";
    int sent = 0, failed = 0;
    for (const json& j : r.JSON) {
      if (j["status"] == "sent") ++sent;
      if (j["status"] == "failed") {
        ++failed;
        EXPECT_NE(j["error"]["message"].get<std::string>().find(cause), std::string::npos) << j.dump();
        continue;
      }
      EXPECT_TRUE(j["status"] == "sent" || j["status"] == "unknown") << j.dump();
    }
    const std::string summary = SummaryLine(r.Err);
    if (comesBack) {
      ASSERT_TRUE(again) << r.Err;
      EXPECT_LT(r.Err.find(down), r.Err.find(back)) << r.Err;
      EXPECT_EQ(failed, 0);
      EXPECT_GT(sent, 200);
      EXPECT_EQ(summary.find(cause), std::string::npos) << summary;
    } else {
      EXPECT_EQ(r.Exit, 1) << r.Err;
      EXPECT_GT(failed, 200);
      EXPECT_NE(summary.find(std::to_string(failed) + " failed (not sent " + std::to_string(failed) + ")"),
                std::string::npos)
          << summary;
      EXPECT_EQ(Count(summary, cause), 1u) << summary;
    }
  }
}

}  // namespace
