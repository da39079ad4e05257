// The INI reader and writer. Properties: a file read and not changed is
// written back byte for byte; a value written under a name the format can
// hold reads back the same, also after saving and reading the file anew; a
// refused write changes nothing.
//
// Names the writer refuses (and so are not checked): keys that are empty,
// start with "[", ";" or "#", hold "=" or have blanks at either end; sections
// that hold "]" or have blanks at either end; any name or value with CR, LF
// or NUL.

#include "common/qorIniFile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  const std::string section = in.ConsumeRandomLengthString(24);
  const std::string key = in.ConsumeRandomLengthString(24);
  const std::string value = in.ConsumeRandomLengthString(64);
  const std::string file = in.ConsumeRemainingBytesAsString();

  static const std::filesystem::path path = fuzz::ScratchDir() / "settings.ini";
  fuzz::WriteFile(path, file);

  std::unique_ptr<TqorIniFile> ini;
  if (!fuzz::OnlyOwnExceptions("TqorIniFile read", [&] { ini = std::make_unique<TqorIniFile>(path.string()); }))
    fuzz::Fail("a readable file must load", file);
  fuzz::Check(ini->Text() == file, "unchanged file reads back byte for byte", ini->Text(), file);

  const std::string before = ini->Text();
  if (!fuzz::OnlyOwnExceptions("WriteString", [&] { ini->WriteString(section, key, value); })) {
    fuzz::Check(ini->Text() == before, "a refused write changes nothing", ini->Text(), before);
    return 0;
  }
  fuzz::Check(ini->ReadString(section, key, "\x01 absent") == value, "value reads back", ini->ReadString(section, key),
              value);
  fuzz::Check(ini->ValueExists(section, key), "written key exists", key);

  if (!fuzz::OnlyOwnExceptions("UpdateFile", [&] { ini->UpdateFile(); })) fuzz::Fail("saving to the scratch folder");
  fuzz::Check(fuzz::ReadFile(path) == ini->Text(), "saved file is the text");
  TqorIniFile again(path.string());
  fuzz::Check(again.Text() == ini->Text(), "saved file reads back byte for byte");
  fuzz::Check(again.ReadString(section, key, "\x01 absent") == value, "value reads back from the file",
              again.ReadString(section, key), value);
  return 0;
}
