// The protected-value reader, with a key folder of its own. Properties: any
// line reads without a crash or an exception, and a line that is not ours
// comes back unchanged; a value we protect reads back; a protected line with
// any byte changed does not read back as the value.

#include "common/qorBase64.h"
#include "common/qorProtect.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool ready = [] {
    qorSetProtectDataFolder((fuzz::ScratchDir() / "keys").string());
    return true;
  }();
  (void)ready;
  FuzzedDataProvider in(Data, Size);
  const size_t flip = in.ConsumeIntegral<size_t>();
  const uint8_t mask = in.ConsumeIntegralInRange<uint8_t>(1, 255);
  const std::string value = in.ConsumeRemainingBytesAsString();

  std::string plain;
  if (!fuzz::OnlyOwnExceptions("qorUnprotectText", [&] { plain = qorUnprotectText(value); }))
    fuzz::Fail("reading a line raised", value);
  if (!value.starts_with("pc1:")) fuzz::Check(plain == value, "a line that is not ours comes back as it is", value);

  std::string line;
  if (!fuzz::OnlyOwnExceptions("qorProtectText", [&] { line = qorProtectText(value); }))
    fuzz::Fail("protecting raised", value);
  if (value.empty()) {
    fuzz::Check(line.empty(), "empty stays empty", line);
    return 0;
  }
  // Short values can match a stretch of base64 by chance.
  if (value.size() >= 12)
    fuzz::Check(line.find(value) == std::string::npos, "the value does not show in its line", line);
  fuzz::Check(qorUnprotectText(line) == value, "a value we protect reads back", line, value);

  std::string changed = line;
  changed[flip % changed.size()] ^= static_cast<char>(mask);
  // Another spelling of the same bytes (unused low bits of the last base64
  // character) is not a change.
  const bool sameBytes = changed.starts_with("pc1:") && qorBase64Decode(std::string_view(changed).substr(4)) ==
                                                            qorBase64Decode(std::string_view(line).substr(4));
  if (!sameBytes)
    fuzz::Check(qorUnprotectText(changed) != value, "a changed line does not read back as the value", changed);
  return 0;
}
