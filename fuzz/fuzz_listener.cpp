// The sign-in listener's query decoding and its log masking. Property: the
// code the handler reads from a request target never appears in the logged
// text, unless the same text stands in the target outside the code
// parameters too (then it is not the code that shows).

#include "fuzz/fuzz_support.h"
#include "oauth/qorHTTP_OAuth_Client.h"

namespace {

// What the handler takes: the value of the last parameter named "code".
bool ReadCode(const std::vector<std::string>& Params, std::string& Code) {
  bool found = false;
  for (const auto& p : Params) {
    const size_t eq = p.find('=');
    if (p.substr(0, eq) != "code") continue;
    Code = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    found = true;
  }
  return found;
}

// The target with every raw parameter that decodes to a "code" name cut out
// (an "&" left in its place).
std::string WithoutCodeParams(std::string_view Target) {
  const size_t q = Target.find('?');
  if (q == std::string_view::npos) return std::string(Target);
  std::string out(Target.substr(0, q + 1));
  std::string_view query = Target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    std::string ignored;
    const bool isCode = ReadCode(TqorOAuthHTTPServer::DecodeQuery(part), ignored);
    out += isCode ? std::string_view("&") : part;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string target(reinterpret_cast<const char*>(Data), Size);
  const size_t q = target.find('?');
  std::vector<std::string> params;
  if (q != std::string::npos) params = TqorOAuthHTTPServer::DecodeQuery(std::string_view(target).substr(q + 1));
  for (const auto& p : params) fuzz::Check(p.find('=') != std::string::npos, "every parameter has a value", p);
  const std::string logged = TqorOAuthHTTPServer::MaskTarget(target);

  std::string code;
  if (!ReadCode(params, code)) return 0;
  // A code without separators or the mask's own characters can only show
  // inside one parameter, or inside the mask when it is part of its name.
  if (code.empty() || code.find_first_of("&?=*") != std::string::npos) return 0;
  if (std::string_view("code").find(code) != std::string_view::npos) return 0;
  if (WithoutCodeParams(target).find(code) != std::string::npos) return 0;
  fuzz::Check(logged.find(code) == std::string::npos, "the code the handler reads shows in the log", logged, code);
  return 0;
}
