#pragma once
// A bounded HTTP/1.1 GET over plain TCP, for the metadata server of Google
// Cloud and for subject tokens served on plain http (a cloud's own metadata
// endpoint). Never proxied. A numeric host is dialled as it is; a name is
// resolved only when the caller gave one.

#include <map>
#include <string>
#include <vector>

struct TqorPlainHTTPReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
};

// GET http://HostPort Target (HostPort: "host", "host:port", "[v6]:port").
// HeaderLines: "Name: value" lines sent after Host. The connect waits at
// most ConnectMs, the whole reply at most ReplyMs after it. Raises
// Exception saying what failed ("connection refused", "no connection
// within 500 ms", "no reply within 3000 ms", ...), with HostPort.
TqorPlainHTTPReply qorPlainHTTPGet(const std::string& HostPort, const std::string& HostHeader,
                                   const std::string& Target, const std::vector<std::string>& HeaderLines,
                                   int ConnectMs, int ReplyMs);
