// pellucast-send behind real proxies (tinyproxy with CONNECT and a Basic
// login, dante with a SOCKS 5 login, microsocks), against the shipped
// emulator. Each proxy connects out from a loopback address of its own, so
// the emulator's records say which requests came through it.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/send_cli_support.h"
#include "support/emulator_program.h"
#include "support/system_proxy.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// A name the proxy resolves (its own /etc/hosts) and this machine does not.
constexpr const char* kProxySideName = "fcm.proxy-side.test";

std::string PeerAddress(const json& Record) {
  const std::string peer = Record.value("peer", "");
  return peer.substr(0, peer.rfind(':'));
}

class SendCLIProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string devices;
    for (int i = 1; i <= kDevices; ++i) devices += "dev-" + std::to_string(i) + "\n";
    WriteFile(home.File("devices.txt"), devices);
    emulator = std::make_unique<EmulatorProgram>(PELLUCAST_EMULATOR_BINARY,
                                                 std::vector<std::string>{"--devices", home.File("devices.txt")},
                                                 std::string("localhost,127.0.0.1,") + kProxySideName);
  }
  static constexpr int kDevices = 2000;
  SystemProxy* Proxy(const SystemProxy::TSetup& Setup) {
    std::string why;
    auto p = SystemProxy::Start(home, Setup, why);
    if (!p) {
      missing.push_back(why);
      return nullptr;
    }
    proxies.push_back(std::move(p));
    return proxies.back().get();
  }
  // A campaign of N messages, to the devices the emulator knows.
  std::string Campaign(int N) const {
    std::string text;
    for (int i = 1; i <= N; ++i)
      text += "{\"message\":{\"token\":\"dev-" + std::to_string(i) + "\",\"data\":{\"n\":\"" + std::to_string(i) +
              "\"}}}\n";
    const std::string file = home.File("campaign-" + std::to_string(N) + ".jsonl");
    WriteFile(file, text);
    return file;
  }
  // pellucast-send at Base with only Env's proxy variables set.
  // Credentials: the emulator's key file unless given.
  SendOutcome Send(std::vector<std::string> More, const std::map<std::string, std::string>& Env,
                   const std::string& Base = {}, std::vector<std::string> Credentials = {}) const {
    const std::string base = Base.empty() ? emulator->Base() : Base;
    if (Credentials.empty()) Credentials = {"--key-file", emulator->KeyFile()};
    std::vector<std::string> args = Credentials;
    args.insert(args.end(), {"--fcm-url", base, "--token-url", base + "/token", "--ca-file", emulator->CAFile()});
    args.insert(args.end(), More.begin(), More.end());
    SendRunOptions o;
    o.Env = {{"HOME", home.Path().string()}, {"XDG_DATA_HOME", (home.Path() / "data").string()}};
    for (const char* v :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      o.Env[v] = std::nullopt;
    for (const auto& [k, v] : Env) o.Env[k] = v;
    o.Cwd = home.Path().string();
    o.Bound = std::chrono::seconds(150);
    return RunSend(args, o);
  }
  // The emulator's records from index From on.
  std::vector<json> RecordsFrom(size_t From) const {
    auto all = emulator->Records();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(From, all.size())), all.end());
  }
  void TearDown() override {
    if (!missing.empty()) {
      std::string text;
      for (auto& m : missing) text += " " + m + ";";
      GTEST_SKIP() << "checked without:" << text;
    }
  }

  TempDir home;
  std::unique_ptr<EmulatorProgram> emulator;
  std::vector<std::unique_ptr<SystemProxy>> proxies;
  std::vector<std::string> missing;
};

TEST_F(SendCLIProxyTest, ACampaignGoesThroughEachProxyWithItsLogin) {
  constexpr int kMessages = 2000;
  struct Case {
    std::string Name;
    SystemProxy::TKind Kind;
    std::string Scheme, Variable, From;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", SystemProxy::Tinyproxy, "http", "HTTPS_PROXY", "127.0.0.3"},
      {"dante", SystemProxy::Dante, "socks5h", "https_proxy", "127.0.0.4"},
      {"microsocks", SystemProxy::Microsocks, "socks5", "ALL_PROXY", "127.0.0.5"},
  };
  const std::string campaign = Campaign(kMessages);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SystemProxy* proxy = Proxy({c.Kind, "alice", "s3cret", c.From, ""});
    if (!proxy) continue;
    const size_t before = emulator->Records().size();
    const auto out = Send({"--jsonl", campaign, "--connections", "2", "--verbose"},
                          {{c.Variable, proxy->URL(c.Scheme, "alice", "s3cret")}});
    ASSERT_EQ(out.Exit, 0) << out.Err;
    ASSERT_EQ(out.JSON.size(), static_cast<size_t>(kMessages)) << out.Err;
    for (const auto& line : out.JSON) ASSERT_EQ(line["status"], "sent") << line.dump();
    EXPECT_NE(out.Err.find("through " + c.Scheme + "://alice@127.0.0.1:" + std::to_string(proxy->Port()) + " (" +
                           c.Variable + ")"),
              std::string::npos)
        << out.Err;
    EXPECT_EQ(out.Err.find("s3cret"), std::string::npos) << out.Err;
    EXPECT_EQ(out.Out.find("s3cret"), std::string::npos);

    // At the emulator: every send and the token exchange came from the proxy.
    size_t sends = 0, tokens = 0;
    std::set<json> connections;
    for (const auto& r : RecordsFrom(before)) {
      EXPECT_EQ(PeerAddress(r), c.From) << r.dump();
      sends += r["kind"] == "send";
      tokens += r["kind"] == "token";
      connections.insert(r["connection"]);
    }
    EXPECT_EQ(sends, static_cast<size_t>(kMessages));
    EXPECT_GE(tokens, 1u);
    // At the proxy: one tunnel per connection the emulator saw.
    if (proxy->Accepted() >= 0) {
      EXPECT_EQ(static_cast<size_t>(proxy->Accepted()), connections.size());
    }
  }
}

// Which requests go through the proxy, for the forms of the environment and
// of the options; each row sends one message and is held against what curl
// does with the same environment and options.
TEST_F(SendCLIProxyTest, EnvironmentFormsAndExceptions) {
  SystemProxy* proxy = Proxy({SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.3", ""});
  if (!proxy) return;
  const std::string url = proxy->URL("http", "alice", "s3cret");
  // --proxy takes the user, the password comes from the environment.
  const std::string user = "http://alice@127.0.0.1:" + std::to_string(proxy->Port());
  const std::string ip = emulator->Base();
  const std::string named = "https://localhost:" + std::to_string(emulator->Port());
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Env;
    std::vector<std::string> Args;
    std::string Base;
    bool Proxied;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", url}}, {}, ip, true},
      {"https_proxy", {{"https_proxy", url}}, {}, ip, true},
      {"ALL_PROXY", {{"ALL_PROXY", url}}, {}, ip, true},
      {"all_proxy", {{"all_proxy", url}}, {}, ip, true},
      {"http_proxy is for http only", {{"http_proxy", url}}, {}, ip, false},
      {"a broken lower case one wins", {{"https_proxy", "http://127.0.0.1:1"}, {"HTTPS_PROXY", url}}, {}, ip, false},
      {"NO_PROXY the address", {{"HTTPS_PROXY", url}, {"NO_PROXY", "127.0.0.1"}}, {}, ip, false},
      {"no_proxy a CIDR range", {{"HTTPS_PROXY", url}, {"no_proxy", "10.0.0.0/8,127.0.0.0/8"}}, {}, ip, false},
      {"NO_PROXY a name, not the address", {{"HTTPS_PROXY", url}, {"NO_PROXY", "localhost"}}, {}, ip, true},
      {"NO_PROXY the name", {{"HTTPS_PROXY", url}, {"NO_PROXY", "LocalHost"}}, {}, named, false},
      {"NO_PROXY with a leading dot", {{"HTTPS_PROXY", url}, {"NO_PROXY", "other.test, .localhost"}}, {}, named, false},
      {"NO_PROXY with a port exempts nothing",
       {{"HTTPS_PROXY", url}, {"NO_PROXY", "localhost:" + std::to_string(emulator->Port())}},
       {},
       named,
       true},
      {"NO_PROXY *", {{"ALL_PROXY", url}, {"NO_PROXY", "*"}}, {}, ip, false},
      {"--proxy", {{"PELLUCAST_PROXY_PASSWORD", "s3cret"}}, {"--proxy", user}, ip, true},
      {"--proxy over the environment",
       {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"PELLUCAST_PROXY_PASSWORD", "s3cret"}},
       {"--proxy", user},
       ip,
       true},
      {"--proxy \"\"", {{"HTTPS_PROXY", url}}, {"--proxy", ""}, ip, false},
      {"NO_PROXY holds for --proxy", {{"NO_PROXY", "127.0.0.1"}}, {"--proxy", user}, ip, false},
      {"--noproxy", {{"HTTPS_PROXY", url}}, {"--noproxy", "127.0.0.1"}, ip, false},
      {"--noproxy \"\" over NO_PROXY", {{"HTTPS_PROXY", url}, {"NO_PROXY", "*"}}, {"--noproxy", ""}, ip, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // curl with the same environment, as the reference.
    std::vector<std::string> curl = {"env", "-i", "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : c.Env) curl.push_back(k + "=" + v);
    curl.insert(curl.end(), {"curl", "-s", "-o", "/dev/null", "--max-time", "20", "--cacert", emulator->CAFile()});
    for (const auto& a : c.Args) curl.push_back(a == user ? url : a);
    size_t before = emulator->Records().size();
    curl.push_back(c.Base + "/curl-reference");
    RunProgram(curl);
    const auto byCurl = RecordsFrom(before);
    ASSERT_EQ(byCurl.size(), c.Name.find("broken") != std::string::npos ? 0u : 1u);

    before = emulator->Records().size();
    std::vector<std::string> args = {"--token", "dev-1", "--title", "t"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const auto out = Send(args, c.Env, c.Base);
    const auto records = RecordsFrom(before);
    if (c.Name.find("broken") != std::string::npos) {
      // The lower-case variable is the one taken, as curl takes it: its
      // proxy does not answer, and that is said.
      EXPECT_NE(out.Exit, 0);
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(out.Exit, 0) << out.Err;
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(PeerAddress(r) == "127.0.0.3", c.Proxied) << r.dump();
    EXPECT_EQ(PeerAddress(byCurl[0]) == "127.0.0.3", c.Proxied) << "curl decided otherwise";
  }
}

// A password in --proxy would show in the process list: refused, unsent.
TEST_F(SendCLIProxyTest, APasswordInTheProxyOptionIsRefused) {
  const size_t before = emulator->Records().size();
  const auto out = Send({"--token", "dev-1", "--proxy", "http://alice:Hunter22@127.0.0.1:3128"}, {});
  EXPECT_EQ(out.Exit, 2);
  EXPECT_NE(out.Err.find("--proxy does not take a password"), std::string::npos) << out.Err;
  EXPECT_EQ(out.Err.find("Hunter22"), std::string::npos) << out.Err;
  EXPECT_TRUE(RecordsFrom(before).empty());
}

// The window's settings file: its [PROXY] section, when it chose manual or
// none, is taken with --settings; the options still come first.
TEST_F(SendCLIProxyTest, TheWindowsProxySectionWithSettings) {
  SystemProxy* proxy = Proxy({SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.3", ""});
  if (!proxy) return;
  const json key = json::parse(ReadFile(emulator->KeyFile()));
  WriteFile(home.File("private_key.txt"), key["private_key"].get<std::string>());
  const std::string jwt = "[PROJECT]\nProject=" + key["project_id"].get<std::string>() +
                          "\n[JWT]\nClientEmail=" + key["client_email"].get<std::string>() +
                          "\nPrivateKeyId=" + key["private_key_id"].get<std::string>() + "\n";
  const std::string manual = "[PROXY]\nMode=manual\nURL=http://alice@127.0.0.1:" + std::to_string(proxy->Port()) +
                             "\nNoProxy=other.test\nPassword=s3cret\n";
  struct Case {
    std::string Name, Section;
    std::map<std::string, std::string> Env;
    std::vector<std::string> Args;
    bool Proxied;
  };
  const std::vector<Case> cases = {
      {"manual", manual, {{"NO_PROXY", "*"}}, {}, true},
      {"none", "[PROXY]\nMode=none\n", {{"HTTPS_PROXY", proxy->URL("http", "alice", "s3cret")}}, {}, false},
      {"environment",
       "[PROXY]\nMode=environment\n",
       {{"HTTPS_PROXY", proxy->URL("http", "alice", "s3cret")}},
       {},
       true},
      {"--proxy \"\" over manual", manual, {}, {"--proxy", ""}, false},
      {"--noproxy over manual", manual, {}, {"--noproxy", "127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(home.File("pellucast.ini"), jwt + c.Section);
    const size_t before = emulator->Records().size();
    std::vector<std::string> args = {"--token", "dev-1", "--title", "t", "--verbose"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const auto out = Send(args, c.Env, {}, {"--settings", home.File("pellucast.ini")});
    ASSERT_EQ(out.Exit, 0) << out.Err;
    const auto records = RecordsFrom(before);
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(PeerAddress(r) == "127.0.0.3", c.Proxied) << r.dump();
    EXPECT_EQ(out.Err.find("s3cret"), std::string::npos) << out.Err;
  }
}

// A proxy that refuses the login: one attempt at the proxy, said once, never
// the password, nothing sent, a non-zero exit.
TEST_F(SendCLIProxyTest, AWrongProxyPasswordIsReportedOnceAndNotRetried) {
  struct Case {
    std::string Name;
    SystemProxy::TKind Kind;
    std::string Scheme, Says;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", SystemProxy::Tinyproxy, "http", "Proxy refused the tunnel"},
      {"dante", SystemProxy::Dante, "socks5h", "SOCKS 5 proxy refused the credentials"},
      {"microsocks", SystemProxy::Microsocks, "socks5h", "SOCKS 5 proxy refused the credentials"},
  };
  const std::string campaign = Campaign(50);
  for (const auto& c : cases) {
    for (const bool many : {true, false}) {
      SCOPED_TRACE(c.Name + (many ? " campaign" : " one message"));
      SystemProxy* proxy = Proxy({c.Kind, "alice", "s3cret", "127.0.0.6", ""});
      if (!proxy) continue;
      const size_t before = emulator->Records().size();
      const std::vector<std::string> what =
          many ? std::vector<std::string>{"--jsonl", campaign} : std::vector<std::string>{"--token", "dev-1"};
      const auto out = Send(what, {{"HTTPS_PROXY", proxy->URL(c.Scheme, "alice", "Wr0ngPass")}});
      EXPECT_NE(out.Exit, 0);
      EXPECT_TRUE(RecordsFrom(before).empty());
      // Said once: in the summary of a campaign (each input's line carries
      // it too), in the one result line of a message.
      const std::string& where = many ? out.Err : out.Out;
      size_t said = 0;
      for (size_t pos = 0; (pos = where.find(c.Says, pos)) != std::string::npos; pos += c.Says.size()) ++said;
      EXPECT_EQ(said, 1u) << out.Err << out.Out;
      for (const auto& line : out.JSON) EXPECT_NE(line.dump().find(c.Says), std::string::npos) << line.dump();
      EXPECT_EQ(out.Err.find("Wr0ngPass"), std::string::npos) << out.Err;
      EXPECT_EQ(out.Out.find("Wr0ngPass"), std::string::npos) << out.Out;
      if (proxy->Accepted() >= 0) {
        EXPECT_EQ(proxy->Accepted(), 1) << proxy->LogText();
      }
      if (proxy->LoginsRefused() >= 0) {
        EXPECT_EQ(proxy->LoginsRefused(), 1) << proxy->LogText();
      }
    }
  }
}

// A name only the proxy resolves: through a proxy that resolves it (HTTP
// CONNECT, socks5h) it sends; where it would be resolved here (socks5,
// direct) the run fails with a non-zero exit that says why.
TEST_F(SendCLIProxyTest, NamesOnlyTheProxyCanResolve) {
  const std::string hosts = std::string("127.0.0.1 localhost\n127.0.0.1 ") + kProxySideName + "\n";
  SystemProxy* tiny = Proxy({SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.7", hosts});
  SystemProxy* socks = Proxy({SystemProxy::Microsocks, "alice", "s3cret", "127.0.0.8", hosts});
  const std::string base = "https://" + std::string(kProxySideName) + ":" + std::to_string(emulator->Port());
  struct Case {
    std::string Name;
    SystemProxy* Proxy;
    std::string Scheme;
    bool Sends;
    std::string From;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", tiny, "http", true, "127.0.0.7"},
      {"socks5h", socks, "socks5h", true, "127.0.0.8"},
      {"socks5 resolves here", socks, "socks5", false, ""},
      {"direct", nullptr, "", false, ""},
  };
  const std::string campaign = Campaign(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Proxy && !c.Scheme.empty()) continue;
    std::map<std::string, std::string> env;
    if (c.Proxy) env["HTTPS_PROXY"] = c.Proxy->URL(c.Scheme, "alice", "s3cret");
    const size_t before = emulator->Records().size();
    const auto out = Send({"--jsonl", campaign}, env, base);
    const auto records = RecordsFrom(before);
    if (c.Sends) {
      ASSERT_EQ(out.Exit, 0) << out.Err;
      size_t sends = 0;
      for (const auto& r : records) {
        EXPECT_EQ(PeerAddress(r), c.From);
        EXPECT_EQ(r["authority"].get<std::string>().rfind(kProxySideName, 0), 0u) << r.dump();
        sends += r["kind"] == "send";
      }
      EXPECT_EQ(sends, 200u);
    } else {
      EXPECT_NE(out.Exit, 0) << out.Err;
      EXPECT_TRUE(records.empty());
      EXPECT_NE(out.Err.find(kProxySideName), std::string::npos) << out.Err;
    }
  }
}

}  // namespace
