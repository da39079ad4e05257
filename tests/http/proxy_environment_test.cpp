// The proxy a URL goes through, from the environment and the explicit
// settings, as curl decides it.

#include <gtest/gtest.h>

#include "http/qorProxyEnvironment.h"
#include "support/test_support.h"

namespace {

// Checks the choice of a proxy in layers. First a proxy URL is parsed into options or refused, and
// those options are turned into display text; then a no-proxy list is matched against hosts; last,
// settings built from variables and explicit options answer for single URLs. The rows of
// NoProxyCases run twice, through the matcher and through the installed curl, so a changed row has
// to hold for both. The precedence table compares display texts and so rests on the display test.
// Variables are passed in as a value, so no test here sets one in the process.
TEST(ProxyURL, ReadsEveryKindWithCurlsDefaults) {
  struct Case {
    std::string URL;
    TwsProxy Type;
    std::string Host;
    int Port;
    std::string User, Password;
  };
  const std::vector<Case> cases = {
      {"proxy.example", pxyHTTP, "proxy.example", 1080, "", ""},
      {"http://proxy.example:3128", pxyHTTP, "proxy.example", 3128, "", ""},
      {"HTTP://Proxy.Example:3128/", pxyHTTP, "Proxy.Example", 3128, "", ""},
      {"socks4://10.0.0.1", pxySocks4, "10.0.0.1", 1080, "", ""},
      {"socks4a://bob@gw:1081", pxySocks4A, "gw", 1081, "bob", ""},
      {"socks5://gw", pxySocks5Local, "gw", 1080, "", ""},
      {"socks5h://gw", pxySocks5, "gw", 1080, "", ""},
      {"SOCKS5H://alice:s3cret@gw:9050", pxySocks5, "gw", 9050, "alice", "s3cret"},
      // Percent-decoded: an @ and a : inside the password.
      {"http://al%40ice:p%3Aw%40rd%25@gw:8080", pxyHTTP, "gw", 8080, "al@ice", "p:w@rd%"},
      {"http://a:p@ss@gw", pxyHTTP, "gw", 1080, "a", "p@ss"},
      {"http://[::1]:8888", pxyHTTP, "::1", 8888, "", ""},
      {"socks5h://[fe80::1]", pxySocks5, "fe80::1", 1080, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    const TqorTCPProxy_Options p = qorParseProxyURL(c.URL);
    EXPECT_TRUE(p.Enabled());
    EXPECT_EQ(p.ProxyType(), c.Type);
    EXPECT_EQ(p.Host(), c.Host);
    EXPECT_EQ(p.Port(), c.Port);
    EXPECT_EQ(p.Username(), c.User);
    EXPECT_EQ(p.Password(), c.Password);
  }
}

TEST(ProxyURL, RefusesWhatCannotBeUsedWithoutShowingThePassword) {
  struct Case {
    std::string URL, Says;
  };
  // The rows share one user and password, so the same checks on the text serve them all. The ports
  // 0 and 65536 lie just outside the two ends of the range. A colon with nothing after it is
  // refused, although a URL with no colon there gets the default port.
  const std::vector<Case> cases = {
      {"https://u:hunter2@gw:443", "TLS to the proxy"},
      {"ftp://u:hunter2@gw", "the scheme \"ftp\""},
      {"socks6://u:hunter2@gw", "the scheme \"socks6\""},
      {"http://u:hunter2@gw:0", "want a number from 1 to 65535"},
      {"http://u:hunter2@gw:65536", "want a number from 1 to 65535"},
      {"http://u:hunter2@gw:80x", "the port \"80x\""},
      {"http://u:hunter2@gw:", "the port \"\""},
      {"http://u:hunter2@", "names no proxy host"},
      {"http://u:hunter2@[::1", "closing ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    try {
      // Only the throw matters here, so the result is dropped; a return leads to the failure on
      // the next line.
      qorParseProxyURL(c.URL);
      ADD_FAILURE() << "taken";
    } catch (const Exception& e) {
      // The text has to pass three checks: it gives the reason, it lacks the password, and it
      // still shows the user before the mask. The last one fails if the message simply leaves the
      // credentials out.
      const std::string text = e.what();
      EXPECT_NE(text.find(c.Says), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_NE(text.find("u:***@"), std::string::npos) << text;
    }
  }
}

TEST(ProxyURL, DisplayNamesUserNeverPassword) {
  EXPECT_EQ(qorProxyDisplayText(qorParseProxyURL("socks5h://alice:s3cret@gw:9050")), "socks5h://alice@gw:9050");
  // The default port is written out although the URL had none.
  EXPECT_EQ(qorProxyDisplayText(qorParseProxyURL("socks5://gw")), "socks5://gw:1080");
  // The brackets removed by parsing come back here; without them the port could not be told from
  // the address.
  EXPECT_EQ(qorProxyDisplayText(qorParseProxyURL("http://[::1]:3128")), "http://[::1]:3128");
  // Options that were never filled in mean no proxy. The precedence table below expects this same
  // word wherever no proxy is taken.
  EXPECT_EQ(qorProxyDisplayText(TqorTCPProxy_Options()), "direct");
}

// Exempt means that the host is dialled directly, past the proxy.
struct NoProxyCase {
  std::string List, Host;
  bool Exempt;
};

// The table is built on the first call and lives until the program ends, so both tests can hold
// the reference.
const std::vector<NoProxyCase>& NoProxyCases() {
  static const std::vector<NoProxyCase> cases = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"*", "10.1.2.3", true},
      {"*.example.com", "www.example.com", false},  // '*' is a wildcard only alone
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil", false},
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com.", "www.example.com", true},
      {"www.example.com", "example.com", false},
      {"EXAMPLE.Com", "www.example.COM", true},
      {"example.com", "example.com.", true},
      {"other.org, example.com", "www.example.com", true},
      {"other.org,,example.com", "example.com", true},
      {"other.org example.com", "example.com", true},  // blanks separate too
      {"other.org,\texample.com", "example.com", true},
      {"other.org", "example.com", false},
      // No port in an entry: compared as a name, so it exempts nothing.
      {"example.com:443", "example.com", false},
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", false},  // names do not match addresses
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.200.0.9", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.1/0", "10.0.0.1", true},  // no bits: the whole address
      {"10.0.0.0/0", "10.0.0.1", false},
      {"127.0.0.1", "localhost.", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"[::1]", "::1", false},  // brackets are not written in the list
      {"fe80::/10", "fe80::abcd", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"example.com", "10.0.0.1", false},
  };
  return cases;
}

TEST(NoProxy, MatchesAsCurlDoes) {
  for (const auto& c : NoProxyCases()) {
    // The quotes make an empty list or a blank at its edge visible in a failure.
    SCOPED_TRACE("\"" + c.List + "\" / " + c.Host);
    EXPECT_EQ(qorNoProxyMatches(c.List, c.Host), c.Exempt);
  }
}

// The same rows through curl itself: with a proxy and --noproxy LIST, does
// it dial the proxy or the host? Both ports are closed, so it only tries.
// (The installed curl, 7.88, ignores a /bits after an IPv6 address, against
// its documentation; those rows dial out of loopback and are not run here.)
TEST(NoProxy, CurlDecidesEveryRowTheSame) {
  if (RunProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "curl is not installed";
  // The two ports must differ, since the port in curl's output is what tells the proxy from the
  // host.
  const int proxyPort = 9, targetPort = 7;  // closed on loopback: refused at once
  for (const auto& c : NoProxyCases()) {
    SCOPED_TRACE("\"" + c.List + "\" / " + c.Host);
    // Only rows whose direct dial stays on loopback: names (resolved there
    // for curl), 127.0.0.0/8 and ::1.
    const bool v4 = c.Host.find_first_not_of("0123456789.") == std::string::npos;
    if ((v4 && c.Host.rfind("127.", 0) != 0) ||
        (c.Host.find(':') != std::string::npos && c.Host != "::1" && c.Host != "[::1]"))
      continue;
    std::string host = c.Host;
    // A URL needs brackets around an IPv6 address: ::1 becomes [::1], and a host that already has
    // them is left alone.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string target = host + ":" + std::to_string(targetPort);
    // curl writes its -v trace to stderr, and the shell joins that to the captured output. The
    // word sh after the script becomes $0, and the rest arrives as "$@", so an empty list, a * or
    // a blank in it reaches curl as one unchanged argument.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "\"$@\" 2>&1",
                                     "sh",
                                     "curl",
                                     "-v",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "--max-time",
                                     "5",
                                     "--proxy",
                                     "http://127.0.0.1:" + std::to_string(proxyPort),
                                     "--noproxy",
                                     c.List};
    // Names reach loopback directly; IPv6 literals need no entry.
    if (host.front() != '[') argv.insert(argv.end(), {"--resolve", target + ":127.0.0.1"});
    argv.push_back("https://" + target + "/");
    std::string out;
    // The exit status is not looked at: both ports refuse, so curl fails whichever way it goes,
    // and only the trace tells which one it tried.
    RunProgram(argv, &out);
    const bool viaProxy = out.find("Trying 127.0.0.1:" + std::to_string(proxyPort)) != std::string::npos;
    const bool direct = out.find(":" + std::to_string(targetPort) + "...") != std::string::npos;
    // Exactly one of the two must be seen. Both or neither means the trace was not understood, and
    // the test stops there instead of taking it for a decision.
    ASSERT_NE(viaProxy, direct) << out;
    EXPECT_EQ(direct, c.Exempt) << out;
  }
}

// Which proxy, if any, each URL takes for an environment and options.
TEST(ProxySettings, PrecedenceOfVariablesAndOptions) {
  struct Case {
    std::string Name;
    TqorEnvironment Env;
    // No value means the option was not given, which differs from an empty one: an empty Proxy
    // forces a direct connection and an empty NoProxy exempts nothing, whereas an empty variable
    // counts as unset.
    std::optional<std::string> Proxy, NoProxy;
    std::string URL;
    std::string Want;  // qorProxyDisplayText of the choice
  };
  // The host lies under googleapis.com, so the no-proxy rows with that entry cover it as a
  // subdomain.
  const std::string fcm = "https://fcm.googleapis.com/v1/projects/p/messages:send";
  // An explicit proxy comes first, then the variable for the URL's scheme, then the one for all
  // schemes. Lower case wins only within one name: HTTPS_PROXY still beats all_proxy. The no-proxy
  // list is applied to whichever proxy was picked, the explicit one included. In the last row
  // al%40ice is shown decoded, which gives two @ signs, and the password is left out.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, fcm, "direct"},
      {"lower case https_proxy", {{"https_proxy", "http://lo:1"}}, {}, {}, fcm, "http://lo:1"},
      {"upper case HTTPS_PROXY", {{"HTTPS_PROXY", "http://up:2"}}, {}, {}, fcm, "http://up:2"},
      {"lower case first",
       {{"https_proxy", "http://lo:1"}, {"HTTPS_PROXY", "http://up:2"}},
       {},
       {},
       fcm,
       "http://lo:1"},
      {"empty counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}}, {}, {}, fcm, "http://up:2"},
      {"all_proxy when no https one", {{"all_proxy", "socks5h://a:3"}}, {}, {}, fcm, "socks5h://a:3"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://A:4"}}, {}, {}, fcm, "socks5://A:4"},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "socks4://a:3"}, {"ALL_PROXY", "socks5://A:4"}},
       {},
       {},
       fcm,
       "socks4://a:3"},
      {"https_proxy before all_proxy",
       {{"HTTPS_PROXY", "http://up:2"}, {"all_proxy", "socks5h://a:3"}},
       {},
       {},
       fcm,
       "http://up:2"},
      {"http_proxy is not for https", {{"http_proxy", "http://h:5"}}, {}, {}, fcm, "direct"},
      {"http_proxy for http", {{"http_proxy", "http://h:5"}}, {}, {}, "http://emu.test/token", "http://h:5"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://H:6"}}, {}, {}, "http://emu.test/token", "direct"},
      {"https_proxy is not for http", {{"https_proxy", "http://lo:1"}}, {}, {}, "http://emu.test/", "direct"},
      {"all_proxy for http", {{"ALL_PROXY", "socks5h://A:4"}}, {}, {}, "http://emu.test/", "socks5h://A:4"},
      {"no_proxy exempts", {{"https_proxy", "http://lo:1"}, {"no_proxy", "googleapis.com"}}, {}, {}, fcm, "direct"},
      {"NO_PROXY exempts", {{"https_proxy", "http://lo:1"}, {"NO_PROXY", ".googleapis.com"}}, {}, {}, fcm, "direct"},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "http://lo:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "googleapis.com"}},
       {},
       {},
       fcm,
       "http://lo:1"},
      {"--proxy over the variables",
       {{"https_proxy", "http://lo:1"}},
       std::string("socks5h://x:7"),
       {},
       fcm,
       "socks5h://x:7"},
      {"--proxy for http too", {}, std::string("socks5h://x:7"), {}, "http://emu.test/", "socks5h://x:7"},
      {"--proxy \"\" is direct",
       {{"https_proxy", "http://lo:1"}, {"all_proxy", "http://a:3"}},
       std::string(""),
       {},
       fcm,
       "direct"},
      {"NO_PROXY holds for --proxy", {{"NO_PROXY", "googleapis.com"}}, std::string("http://x:7"), {}, fcm, "direct"},
      {"--noproxy over NO_PROXY",
       {{"https_proxy", "http://lo:1"}, {"NO_PROXY", "googleapis.com"}},
       {},
       std::string("other.org"),
       fcm,
       "http://lo:1"},
      {"--noproxy \"\" exempts nothing",
       {{"https_proxy", "http://lo:1"}, {"no_proxy", "*"}},
       {},
       std::string(""),
       fcm,
       "http://lo:1"},
      {"--noproxy '*'", {{"https_proxy", "http://lo:1"}}, {}, std::string("*"), fcm, "direct"},
      {"an address host",
       {{"https_proxy", "http://lo:1"}, {"no_proxy", "127.0.0.0/8"}},
       {},
       {},
       "https://127.0.0.1:8443/v1",
       "direct"},
      {"an IPv6 host",
       {{"https_proxy", "http://lo:1"}, {"no_proxy", "::1"}},
       {},
       {},
       "https://[::1]:8443/v1",
       "direct"},
      {"the URL's port does not matter",
       {{"https_proxy", "http://lo:1"}, {"no_proxy", "emu.test"}},
       {},
       {},
       "https://emu.test:9443/",
       "direct"},
      {"credentials of the variable",
       {{"HTTPS_PROXY", "http://al%40ice:pw@gw:3128"}},
       {},
       {},
       fcm,
       "http://al@ice@gw:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The settings are built once without a URL; the scheme and the host come into play only in
    // For.
    const TqorProxySettings s = qorProxySettingsFromEnvironment(c.Env, c.Proxy, c.NoProxy);
    EXPECT_EQ(qorProxyDisplayText(s.For(c.URL)), c.Want);
  }
}

TEST(ProxySettings, DescribesTheChoiceWithItsSource) {
  const TqorEnvironment env = {{"HTTPS_PROXY", "socks5h://alice:s3cret@gw:9050"}, {"no_proxy", "localhost"}};
  const TqorProxySettings s = qorProxySettingsFromEnvironment(env);
  EXPECT_EQ(s.Describe("https://fcm.googleapis.com/v1"), "through socks5h://alice@gw:9050 (HTTPS_PROXY)");
  // The reason names the variable that held the list and the host that matched.
  EXPECT_EQ(s.Describe("https://localhost:8443/v1"), "direct (no_proxy matches localhost)");
  // Neither http_proxy nor an all_proxy is set, so there is no source to name and the text is the
  // bare word.
  EXPECT_EQ(s.Describe("http://emu.test/"), "direct");
  // The same environment with an explicit proxy: it replaces HTTPS_PROXY, and its missing port
  // becomes 1080 in the text below.
  const TqorProxySettings given = qorProxySettingsFromEnvironment(env, std::string("http://gw2"));
  EXPECT_EQ(given.Describe("https://fcm.googleapis.com/v1"), "through http://gw2:1080 (--proxy)");
  // The credentials of HTTPS_PROXY must not carry over to the proxy that replaced it.
  EXPECT_EQ(given.For("https://fcm.googleapis.com/v1").Password(), "");
  // The password is hidden only in the description; the options handed out for connecting still
  // hold it.
  EXPECT_EQ(s.For("https://fcm.googleapis.com/v1").Password(), "s3cret");
}

TEST(ProxySettings, ABadVariableIsNamedWithoutItsPassword) {
  try {
    // A bad value is refused while the settings are built, before any URL is asked about.
    qorProxySettingsFromEnvironment({{"ALL_PROXY", "gopher://u:hunter2@gw"}});
    ADD_FAILURE() << "taken";
  } catch (const Exception& e) {
    const std::string text = e.what();
    // Several variables can supply a proxy, so the message has to say which one to correct.
    EXPECT_NE(text.find("(from ALL_PROXY)"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST(ProxySettings, AssignCopiesEverything) {
  const TqorProxySettings s =
      qorProxySettingsFromEnvironment({{"https_proxy", "socks5h://u:p@gw:1"}, {"NO_PROXY", "a.test"}});
  TqorProxySettings copy;
  copy.Assign(s);
  // This compares the proxy and the name of its source, the next check covers the exemption list
  // with its own source.
  EXPECT_EQ(copy.Describe("https://x.test/"), s.Describe("https://x.test/"));
  EXPECT_EQ(copy.Describe("https://a.test/"), "direct (NO_PROXY matches a.test)");
  // Describe leaves the password out, so a copy that lost it would pass the comparisons above; it
  // has to be read by itself.
  EXPECT_EQ(copy.For("https://x.test/").Password(), "p");
}

}  // namespace
