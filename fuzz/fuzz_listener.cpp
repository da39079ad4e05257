// The sign-in listener's reading of a request target: the parameters its
// handler reads and the text its log shows, both from qorReadRequestTarget.
// Property: the code the handler reads never appears in the logged text,
// unless the same text shows in the log of the target with the code
// parameters cut out (then it is not the code that shows).

#include "common/qorMask.h"
#include "fuzz/fuzz_support.h"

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

// The raw name of a part: up to its first "=" or escaped "=" (the value
// may start at either).
std::string_view RawName(std::string_view Part) {
  size_t end = Part.find('=');
  for (size_t i = 0; i + 2 < Part.size() && i < end; ++i)
    if (Part[i] == '%' && Part[i + 1] == '3' && (Part[i + 2] == 'D' || Part[i + 2] == 'd')) end = i;
  return Part.substr(0, end);
}

// The target with every raw parameter that the reader takes as a "code"
// parameter cut down to its raw name: a name may show, its value may not.
std::string WithoutCodeParams(std::string_view Target) {
  const size_t q = Target.find('?');
  if (q == std::string_view::npos) return std::string(Target);
  std::string out(Target.substr(0, q + 1));
  const std::string_view query = Target.substr(q + 1);
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    std::string ignored;
    if (!ReadCode(qorReadRequestTarget("?" + std::string(part)).Params, ignored))
      out += part;
    else
      out += RawName(part);
    if (end == query.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string target(reinterpret_cast<const char*>(Data), Size);
  const TqorRequestTarget read = qorReadRequestTarget(target);
  fuzz::Check(target.compare(0, read.Document.size(), read.Document) == 0, "the path is the target's start",
              read.Document);
  for (const auto& p : read.Params) fuzz::Check(p.find('=') != std::string::npos, "every parameter has a value", p);

  std::string code;
  if (!ReadCode(read.Params, code)) return 0;
  // Without separators or the mask's own characters a code can only show
  // inside the path or one parameter, or inside "code=***" itself.
  if (code.empty() || code.find_first_of("&?=*") != std::string::npos) return 0;
  if (std::string_view("code").find(code) != std::string_view::npos) return 0;
  if (qorReadRequestTarget(WithoutCodeParams(target)).LogText.find(code) != std::string::npos) return 0;
  fuzz::Check(read.LogText.find(code) == std::string::npos, "the code the handler reads shows in the log", read.LogText,
              code);
  return 0;
}
