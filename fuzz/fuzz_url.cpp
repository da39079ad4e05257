// URL splitting of the request client. Any text gives an answer or one of the
// components' own exceptions (a port that is not a number); an accepted URL
// rebuilt from its parts splits into the same parts, where the parts can be
// written back: no blanks, controls, quotes, and no ":" or "/" in the host.

#include "fuzz/fuzz_support.h"
#include "http/qorHTTP2_Client.h"

namespace {

bool Plain(const std::string& S, const char* Forbidden) {
  for (unsigned char c : S)
    if (c <= ' ' || c == '"') return false;
  return S.find_first_of(Forbidden) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string url(reinterpret_cast<const char*>(Data), Size);
  std::string protocol, host, path;
  int port = 0;
  bool accepted = false;
  if (!fuzz::OnlyOwnExceptions("ParseURL",
                               [&] { accepted = TqorHTTP2CLient_Base::ParseURL(url, protocol, host, port, path); }))
    return 0;
  fuzz::Check(!path.empty() && path[0] == '/', "path starts with a slash", path);
  if (!accepted) return 0;
  if (!Plain(protocol, ":/") || !Plain(host, ":/") || !Plain(path, "")) return 0;

  const std::string rebuilt = protocol + "://" + host + ":" + std::to_string(port) + (path == "/" ? "" : path);
  std::string protocol2, host2, path2;
  int port2 = 0;
  bool accepted2 = false;
  if (!fuzz::OnlyOwnExceptions("ParseURL rebuilt", [&] {
        accepted2 = TqorHTTP2CLient_Base::ParseURL(rebuilt, protocol2, host2, port2, path2);
      }))
    fuzz::Fail("rebuilt URL raised", rebuilt);
  fuzz::Check(accepted2, "rebuilt URL accepted", rebuilt);
  fuzz::Check(protocol2 == protocol, "protocol round-trips", protocol2, protocol);
  fuzz::Check(host2 == host, "host round-trips", host2, host);
  fuzz::Check(port2 == port, "port round-trips", std::to_string(port2), std::to_string(port));
  fuzz::Check(path2 == path, "path round-trips", path2, path);
  return 0;
}
