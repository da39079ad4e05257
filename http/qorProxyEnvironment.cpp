/*
 * Turns proxy variables or explicit overrides into settings, then answers per URL whether a
 * connection goes direct or through a proxy. Settings are built once: each proxy URL is parsed
 * into options, and the name of its source is stored beside it. Lookups then split the URL into
 * scheme and host, pick the proxy by scheme and test the host against the no-proxy list. The
 * parser reports bad input by exception, while the lookups treat a URL without a host as direct.
 * Nothing is cached or shared here, so a later change to the environment does not reach settings
 * already built.
 */
#include "http/qorProxyEnvironment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/qorCharset.h"

extern char** environ;

// Splits at the first '=', so a value may hold more of them. An entry without '=' is skipped, and
// emplace keeps the first of two entries with the same name. No other thread may change the
// environment meanwhile.
TqorEnvironment qorProcessEnvironment() {
  TqorEnvironment env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: "p%40ss" gives 4 * 16 + 0 = 64, so "p@ss", and "%2541" gives "%41", which
// is not decoded again. A '%' without two hex digits after it stays as it is.
std::string PercentDecode(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 && HexDigit(Text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

// The URL with the password of its user part left out, for messages.
std::string WithoutPassword(const std::string& URL) {
  const size_t start = URL.find("://") == std::string::npos ? 0 : URL.find("://") + 3;
  const size_t at = URL.rfind('@');
  if (at == std::string::npos || at < start) return URL;
  const size_t colon = URL.find(':', start);
  if (colon == std::string::npos || colon > at) return URL;
  return URL.substr(0, colon) + ":***" + URL.substr(at);
}

const char* SchemeOf(TwsProxy Type) {
  switch (Type) {
    case pxyHTTP:
      return "http";
    case pxySocks4:
      return "socks4";
    case pxySocks4A:
      return "socks4a";
    case pxySocks5:
      return "socks5h";
    case pxySocks5Local:
      return "socks5";
  }
  return "http";
}

// Port is written only on success; qorSplitURLHost relies on this to keep its default. The limit
// of five digits keeps n at 99999 or less, so it cannot overflow.
bool ParsePort(const std::string& Text, int& Port) {
  if (Text.empty() || Text.size() > 5) return false;
  int n = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  Port = n;
  return true;
}

bool CIDRMatch(int Family, const std::string& Host, const std::string& Entry, unsigned Bits) {
  unsigned char host[16], net[16];
  if (inet_pton(Family, Host.c_str(), host) != 1 || inet_pton(Family, Entry.c_str(), net) != 1) return false;
  const unsigned all = Family == AF_INET ? 32 : 128;
  if (Bits == 0) Bits = all;
  if (Bits > all) return false;
  const unsigned bytes = Bits / 8, rest = Bits % 8;
  if (std::memcmp(host, net, bytes) != 0) return false;
  // Must come before the masked compare: with all 128 bits, bytes is 16 and host[bytes] would lie
  // past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (host[bytes] & mask) == (net[bytes] & mask);
}

std::string Variable(const TqorEnvironment& Env, const std::string& Name) {
  auto it = Env.find(Name);
  return it == Env.end() ? std::string() : it->second;
}

// The first of Names that is set and not empty: its name and value.
std::pair<std::string, std::string> FirstSet(const TqorEnvironment& Env, std::initializer_list<const char*> Names) {
  for (const char* n : Names) {
    std::string v = Variable(Env, n);
    if (!v.empty()) return {n, v};
  }
  // Both strings are empty when nothing is set, so callers can test the name alone.
  return {};
}

// An empty URL yields default options instead of the parser's error about a missing host; this is
// how an empty --proxy means direct.
TqorTCPProxy_Options ProxyFrom(const std::string& URL, const std::string& From) {
  if (URL.empty()) return {};
  try {
    return qorParseProxyURL(URL);
  } catch (const Exception& e) {
    throw Exception(std::string(e.what()) + " (from " + From + ")");
  }
}

}  // namespace

TqorTCPProxy_Options qorParseProxyURL(const std::string& URL) {
  const std::string shown = "The proxy URL \"" + WithoutPassword(URL) + "\"";
  TqorTCPProxy_Options p;
  std::string rest = URL;
  const size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = qorLowerCase(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    if (scheme == "http")
      p.SetProxyType(pxyHTTP);
    else if (scheme == "socks4")
      p.SetProxyType(pxySocks4);
    else if (scheme == "socks4a")
      p.SetProxyType(pxySocks4A);
    else if (scheme == "socks5")
      p.SetProxyType(pxySocks5Local);
    else if (scheme == "socks5h")
      p.SetProxyType(pxySocks5);
    else if (scheme == "https")
      throw Exception(shown +
                      " asks for TLS to the proxy, which is not supported: use http://, socks4://, "
                      "socks4a://, socks5:// or socks5h://.");
    else
      throw Exception(shown + " has the scheme \"" + scheme +
                      "\"; use http://, socks4://, socks4a://, socks5:// or socks5h://.");
  }
  // The path goes before the '@' is looked for, so that an '@' in a path is not taken for the end
  // of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part and the first colon inside it ends the name, so a password may
  // hold both characters unencoded.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string user = rest.substr(0, at);
    const size_t colon = user.find(':');
    p.SetUsername(PercentDecode(user.substr(0, colon)));
    if (colon != std::string::npos) p.SetPassword(PercentDecode(user.substr(colon + 1)));
    rest = rest.substr(at + 1);
  }
  std::string host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw Exception(shown + " has an IPv6 address without its closing ']'.");
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw Exception(shown + " has text after its IPv6 address.");
      port = after.substr(1);
      // "-" marks a colon with no port behind it. ParsePort refuses it, whereas an empty port
      // means no colon at all and takes the default.
      if (port.empty()) port = "-";
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) port = "-";
  }
  if (host.empty()) throw Exception(shown + " names no proxy host.");
  int number = qorProxyDefaultPort;
  if (!port.empty() && !ParsePort(port, number))
    throw Exception(shown + " has the port \"" + (port == "-" ? "" : port) + "\"; want a number from 1 to 65535.");
  p.SetHost(host);
  p.SetPort(number);
  p.SetEnabled(true);
  return p;
}

std::string qorProxyDisplayText(const TqorTCPProxy_Options& Proxy) {
  if (!Proxy.Enabled()) return "direct";
  // The parser stores an IPv6 host without brackets; they come back here so that the port's colon
  // stays distinct.
  const std::string host = Proxy.Host().find(':') != std::string::npos ? "[" + Proxy.Host() + "]" : Proxy.Host();
  const std::string user = Proxy.Username().empty() ? "" : Proxy.Username() + "@";
  return std::string(SchemeOf(Proxy.ProxyType())) + "://" + user + host + ":" + std::to_string(Proxy.Port());
}

bool qorNoProxyMatches(const std::string& NoProxy, const std::string& HostIn) {
  if (HostIn.empty() || NoProxy.empty()) return false;
  if (NoProxy == "*") return true;
  std::string host = HostIn;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  const int family = inet_pton(AF_INET6, host.c_str(), buf) == 1  ? AF_INET6
                     : inet_pton(AF_INET, host.c_str(), buf) == 1 ? AF_INET
                                                                  : 0;
  if (!family && host.back() == '.') host.pop_back();
  host = qorLowerCase(host);
  size_t pos = 0;
  while (pos < NoProxy.size()) {
    const size_t end = NoProxy.find_first_of(", \t", pos);
    std::string entry = NoProxy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? NoProxy.size() : end + 1;
    // Two separators in a row, as in "a, b", leave an empty entry between them.
    if (entry.empty()) continue;
    if (family) {
      unsigned bits = 0;
      if (const size_t slash = entry.find('/'); slash != std::string::npos) {
        bits = static_cast<unsigned>(std::atoi(entry.c_str() + slash + 1));
        entry.resize(slash);
      }
      if (CIDRMatch(family, host, entry, bits)) return true;
      continue;
    }
    if (entry.back() == '.') entry.pop_back();
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    entry = qorLowerCase(entry);
    if (entry.empty()) continue;
    if (entry.size() == host.size() && entry == host) return true;
    // The character before the suffix must be a dot. For "api.example.com" and "example.com" that
    // is index 15 - 11 - 1 = 3, a dot, so it matches; "badexample.com" has 'd' at index 2 and does
    // not.
    if (entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0)
      return true;
  }
  return false;
}

bool qorSplitURLHost(const std::string& URL, std::string& Scheme, std::string& Host, int& Port) {
  const size_t sep = URL.find("://");
  Scheme = sep == std::string::npos ? "https" : qorLowerCase(URL.substr(0, sep));
  std::string rest = sep == std::string::npos ? URL : URL.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // Set before the port is parsed, so a missing or unusable port leaves the scheme's default in
  // place.
  Port = Scheme == "http" ? 80 : 443;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    Host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    Host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (!port.empty()) ParsePort(port, Port);
  return !Host.empty();
}

// The copy constructor goes through here too, so a new field must be added or copies lose it. A
// source of another type is left to the base class.
void TqorProxySettings::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorProxySettings*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FHTTPS.Assign(s->FHTTPS);
  FHTTP.Assign(s->FHTTP);
  FNoProxy = s->FNoProxy;
  FHTTPSFrom = s->FHTTPSFrom;
  FHTTPFrom = s->FHTTPFrom;
  FNoProxyFrom = s->FNoProxyFrom;
}

TqorTCPProxy_Options TqorProxySettings::For(const std::string& URL) const {
  TqorTCPProxy_Options out;
  std::string scheme, host;
  int port = 0;
  if (!qorSplitURLHost(URL, scheme, host, port)) return out;
  const TqorTCPProxy_Options& p = scheme == "http" ? FHTTP : FHTTPS;
  if (!p.Enabled() || qorNoProxyMatches(FNoProxy, host)) return out;
  out.Assign(p);
  return out;
}

// Repeats the decisions of For in the same order; change both together, or the text will no longer
// tell what a connection does.
std::string TqorProxySettings::Describe(const std::string& URL) const {
  std::string scheme, host;
  int port = 0;
  if (!qorSplitURLHost(URL, scheme, host, port)) return "direct";
  const bool http = scheme == "http";
  const TqorTCPProxy_Options& p = http ? FHTTP : FHTTPS;
  if (!p.Enabled()) return "direct";
  if (qorNoProxyMatches(FNoProxy, host)) return "direct (" + FNoProxyFrom + " matches " + host + ")";
  const std::string& from = http ? FHTTPFrom : FHTTPSFrom;
  return "through " + qorProxyDisplayText(p) + (from.empty() ? "" : " (" + from + ")");
}

TqorProxySettings qorProxySettingsFromEnvironment(const TqorEnvironment& Env, const std::optional<std::string>& Proxy,
                                                  const std::optional<std::string>& NoProxy) {
  TqorProxySettings s;
  if (Proxy) {
    // Parsed once for both schemes. The proxy variables are not read in this branch, so a bad one
    // raises nothing here.
    const TqorTCPProxy_Options p = ProxyFrom(*Proxy, "--proxy");
    s.HTTPS().Assign(p);
    s.HTTP().Assign(p);
    s.SetHTTPSFrom("--proxy");
    s.SetHTTPFrom("--proxy");
  } else {
    auto https = FirstSet(Env, {"https_proxy", "HTTPS_PROXY"});
    // HTTP_PROXY is not consulted: under CGI that name carries the Proxy header of a request.
    auto http = FirstSet(Env, {"http_proxy"});
    const auto all = FirstSet(Env, {"all_proxy", "ALL_PROXY"});
    // The whole pair is taken over, so messages name the all_proxy variable as the source.
    if (https.first.empty()) https = all;
    if (http.first.empty()) http = all;
    s.HTTPS().Assign(ProxyFrom(https.second, https.first));
    s.HTTP().Assign(ProxyFrom(http.second, http.first));
    s.SetHTTPSFrom(https.first);
    s.SetHTTPFrom(http.first);
  }
  if (NoProxy) {
    s.SetNoProxy(*NoProxy);
    s.SetNoProxyFrom("--noproxy");
  } else {
    const auto no = FirstSet(Env, {"no_proxy", "NO_PROXY"});
    s.SetNoProxy(no.second);
    s.SetNoProxyFrom(no.first);
  }
  return s;
}
