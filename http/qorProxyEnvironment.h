#pragma once
// Which proxy a URL goes through, decided as curl decides it from
// https_proxy / HTTPS_PROXY, http_proxy, all_proxy / ALL_PROXY and
// no_proxy / NO_PROXY (lower case first; http_proxy only in lower case; an
// empty variable counts as unset), or from an explicit proxy URL and
// no-proxy list that override them. The environment is data handed in: no
// component reads the process's variables by itself.

#include <map>
#include <optional>
#include <string>

#include "common/qorBase_Classes.h"
#include "http/qorTCP_Proxy.h"

// Variable name -> value.
using TqorEnvironment = std::map<std::string, std::string>;

// The variables of this process.
TqorEnvironment qorProcessEnvironment();

// The port a proxy URL without one gets: 1080 for every kind, http:// too,
// as curl documents it.
inline constexpr int qorProxyDefaultPort = 1080;

// Reads "[scheme://][user[:password]@]host[:port][/]" as curl reads a proxy
// URL: no scheme is http://; http, socks4, socks4a, socks5 (the target
// resolved here), socks5h (resolved at the proxy), in any case; user and
// password percent-decoded. The result is enabled. Raises Exception naming
// the URL without its password.
TqorTCPProxy_Options qorParseProxyURL(const std::string& URL);

// The proxy as a URL for people: kind, user, host and port; never the
// password. "direct" when the options are not enabled.
std::string qorProxyDisplayText(const TqorTCPProxy_Options& Proxy);

// True when Host (a name, an IPv4 address, or an IPv6 address with or
// without brackets) is exempt by NoProxy as curl matches it: "*" alone
// matches all; entries separated by commas or blanks; a name matches
// itself and its subdomains, a leading or trailing dot ignored, case
// ignored; an address matches an address entry, with "/bits" as CIDR.
// Entries carry no port: "host:8080" is compared as a name, so it exempts
// nothing.
bool qorNoProxyMatches(const std::string& NoProxy, const std::string& Host);

// The proxy choice of a client: one proxy for https:// URLs, one for
// http:// URLs, and the hosts that go direct. Empty settings send
// everything direct.
class TqorProxySettings : public TqorPersistent {
 public:
  TqorProxySettings() = default;
  TqorProxySettings(const TqorProxySettings& Source) : TqorPersistent() { Assign(Source); }
  void Assign(const TqorPersistent& Source) override;

  TqorTCPProxy_Options& HTTPS() { return FHTTPS; }
  const TqorTCPProxy_Options& HTTPS() const { return FHTTPS; }
  TqorTCPProxy_Options& HTTP() { return FHTTP; }
  const TqorTCPProxy_Options& HTTP() const { return FHTTP; }
  const std::string& NoProxy() const { return FNoProxy; }
  void SetNoProxy(const std::string& Value) { FNoProxy = Value; }
  // Where each came from, for --verbose ("HTTPS_PROXY", "--proxy", ...);
  // empty when from nowhere.
  const std::string& HTTPSFrom() const { return FHTTPSFrom; }
  void SetHTTPSFrom(const std::string& Value) { FHTTPSFrom = Value; }
  const std::string& HTTPFrom() const { return FHTTPFrom; }
  void SetHTTPFrom(const std::string& Value) { FHTTPFrom = Value; }
  const std::string& NoProxyFrom() const { return FNoProxyFrom; }
  void SetNoProxyFrom(const std::string& Value) { FNoProxyFrom = Value; }

  // True when some URL would go through a proxy.
  bool AnyProxy() const { return FHTTPS.Enabled() || FHTTP.Enabled(); }
  // The proxy a connection to URL takes; not enabled when it goes direct.
  // A URL without "http://" is taken as https.
  TqorTCPProxy_Options For(const std::string& URL) const;
  // The same for a person: "through socks5h://alice@host:1080 (HTTPS_PROXY)",
  // "direct (NO_PROXY matches host)" or "direct"; no password.
  std::string Describe(const std::string& URL) const;

 private:
  TqorTCPProxy_Options FHTTPS, FHTTP;
  std::string FNoProxy;
  std::string FHTTPSFrom, FHTTPFrom, FNoProxyFrom;
};

// The settings curl would take from Env, with an explicit proxy URL
// (--proxy: every scheme; "" sends everything direct) and no-proxy list
// (--noproxy: "" exempts nothing) in their place when given. Raises
// Exception for a proxy URL that cannot be used, naming the variable or
// option it came from.
TqorProxySettings qorProxySettingsFromEnvironment(const TqorEnvironment& Env,
                                                  const std::optional<std::string>& Proxy = std::nullopt,
                                                  const std::optional<std::string>& NoProxy = std::nullopt);

// Scheme, host (without brackets) and port of URL (443 for https and
// unknown schemes, 80 for http); false when it names no host.
bool qorSplitURLHost(const std::string& URL, std::string& Scheme, std::string& Host, int& Port);
