/*
 * Decides whether a host is the metadata server and adds that server's hosts to the no-proxy list.
 * Both functions build the host list afresh from the environment map they are given, so overrides
 * there count for both alike.
 */
#include "google/qorHTTP_Google_Proxy.h"

#include <vector>

#include "common/qorCharset.h"

namespace {

// The metadata hosts, GCE_METADATA_HOST's and GCE_METADATA_IP's included.
std::vector<std::string> MetadataHosts(const TqorEnvironment& Env) {
  std::vector<std::string> hosts = {qorGoogleMetadataHostName, qorGoogleMetadataAddress};
  for (const char* name : {"GCE_METADATA_HOST", "GCE_METADATA_IP"}) {
    auto it = Env.find(name);
    if (it == Env.end() || it->second.empty()) continue;
    // The override is host or host:port; the scheme makes it a URL that qorSplitURLHost can take
    // apart.
    std::string scheme, host;
    int port = 0;
    if (qorSplitURLHost("http://" + it->second, scheme, host, port)) hosts.push_back(host);
  }
  return hosts;
}

}  // namespace

bool qorIsGoogleMetadataHost(const std::string& Host, const TqorEnvironment& Env) {
  std::string host = qorLowerCase(Host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (const std::string& h : MetadataHosts(Env))
    if (qorLowerCase(h) == host) return true;
  return false;
}

TqorProxySettings qorWithoutMetadataProxy(const TqorProxySettings& Settings, const TqorEnvironment& Env) {
  TqorProxySettings s(Settings);
  // A lone "*" already exempts every host; with names appended it would no longer be that lone
  // entry.
  if (s.NoProxy() == "*") return s;
  // A list entry matches its subdomains too; the metadata names have none
  // that could be another server.
  std::string list = s.NoProxy();
  for (const std::string& h : MetadataHosts(Env)) list += (list.empty() ? "" : ",") + h;
  s.SetNoProxy(list);
  return s;
}
