#pragma once
// Google's side of the proxy choice: the metadata server of Google Cloud is
// reached directly, never through a proxy, as Google's own libraries reach it.

#include <string>

#include "google/qorHTTP_Google_Credentials.h"
#include "http/qorProxyEnvironment.h"

// True when Host (a name or an address, any case, a trailing dot ignored)
// is the metadata server: its name, its address, or the host of
// GCE_METADATA_HOST / GCE_METADATA_IP in Env (host or host:port).
bool qorIsGoogleMetadataHost(const std::string& Host, const TqorEnvironment& Env);

// Settings that take the metadata server directly and every other URL as
// Settings do; what the credential lookup hands its metadata requests.
TqorProxySettings qorWithoutMetadataProxy(const TqorProxySettings& Settings, const TqorEnvironment& Env);
