#pragma once
// INI files: "[Section]" lines followed by "Key=Value" lines. Sections and
// keys are looked up without regard to ASCII case. Everything the program
// does not change (unknown sections and keys, comments, blank lines, line
// ends, a byte-order mark) is written back exactly as it was read.

#include <sys/types.h>

#include <string>
#include <vector>

class TqorIniFile {
 public:
  // Reads FileName when it exists; a missing file is an empty one. A file
  // that exists but cannot be read raises EFOpenError.
  explicit TqorIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }

  // Values are trimmed of blanks and of one pair of enclosing quotes (" or ').
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default = "") const;
  // A value that would not read back as written (blanks at either end,
  // enclosing quotes) is stored in double quotes. Names and values cannot hold
  // line breaks; such a call raises Exception and changes nothing.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  // Decimal, or hexadecimal after "$" or "0x"; anything else gives Default.
  int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
  void WriteInteger(const std::string& Section, const std::string& Key, int Value);
  void DeleteKey(const std::string& Section, const std::string& Key);
  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Key) const;

  // Writes the file atomically (temporary file in the same folder, flushed,
  // renamed over the old one): a crash leaves the old or the new file. An
  // existing file keeps its mode; a new one gets NewFileMode less the umask.
  // A failure raises EFCreateError and leaves the old file and these values
  // as they were, so the save can be tried again.
  void UpdateFile();
  bool Modified() const { return FModified; }
  // Default 0600: the file may hold secrets entered by hand.
  mode_t NewFileMode() const { return FNewFileMode; }
  void SetNewFileMode(mode_t Value) { FNewFileMode = Value; }

  // The file's content as it would be written.
  std::string Text() const;

 private:
  enum class TLineKind { Other, Section, Value };
  struct TLine {
    std::string Raw;  // without its line end
    std::string End;  // "\r\n", "\n", "\r" or "" (last line without one)
    TLineKind Kind = TLineKind::Other;
    std::string Name;   // section name or key, trimmed
    std::string Value;  // decoded value of a key line
  };

  static TLine ParseLine(std::string Raw, std::string End);
  // Index of the header of the first section so named, or npos.
  size_t FindSection(const std::string& Section) const;
  // One past the last line of the section whose header is at Header.
  size_t SectionEnd(size_t Header) const;
  size_t FindKey(const std::string& Section, const std::string& Key) const;
  const std::string& NewLineEnd() const;

  std::string FFileName;
  bool FBOM = false;
  std::vector<TLine> FLines;
  bool FModified = false;
  mode_t FNewFileMode = 0600;
};
