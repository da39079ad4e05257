/*
 * Reads and edits an INI file as a list of lines, each kept with its raw text and line ending. The
 * constructor loads and classifies the lines, lookups scan that list, and edits change only the
 * lines concerned, so comments, spacing and order elsewhere survive. Edits stay in memory and set
 * FModified until UpdateFile joins the lines and replaces the file.
 */
#include "common/qorIniFile.h"

#include <climits>

#include "common/qorBase_Classes.h"
#include "common/qorCharset.h"
#include "common/qorFile.h"

namespace {

constexpr size_t npos = std::string::npos;
const std::string kBOM = "\xEF\xBB\xBF";

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

std::string Trim(const std::string& S) { return std::string(qorTrimBlanks(S)); }

bool SameName(const std::string& A, const std::string& B) { return qorEqualsNoCase(A, B); }

// The size test keeps a lone quote character from counting as both the opening and the closing
// one.
bool Quoted(const std::string& S) { return S.size() >= 2 && (S[0] == '"' || S[0] == '\'') && S.back() == S[0]; }

std::string DecodeValue(const std::string& Raw) {
  std::string v = Trim(Raw);
  return Quoted(v) ? v.substr(1, v.size() - 2) : v;
}

// Adds quotes only where DecodeValue would otherwise change the value. A value that is itself
// quoted gets a second pair, because reading strips exactly one.
std::string EncodeValue(const std::string& Value) {
  const bool needsQuotes = !Value.empty() && (IsBlank(Value.front()) || IsBlank(Value.back()) || Quoted(Value));
  return needsQuotes ? "\"" + Value + "\"" : Value;
}

// The explicit length 3 makes the NUL part of the set; from a plain literal the string would end
// before it.
bool HasLineBreak(const std::string& S) { return S.find_first_of(std::string("\r\n\0", 3)) != npos; }

// Refuses names and values that would parse differently when the file is read again, such as a key
// holding "=" or starting like a comment or section header.
void CheckNames(const std::string& Section, const std::string& Key, const std::string* Value) {
  if (HasLineBreak(Section) || Section.find(']') != npos || Trim(Section) != Section)
    throw Exception(qorFormat("Invalid INI section name \"%s\"", Section.c_str()));
  if (Key.empty() || HasLineBreak(Key) || Key.find('=') != npos || Trim(Key) != Key || Key[0] == '[' || Key[0] == ';' ||
      Key[0] == '#')
    throw Exception(qorFormat("Invalid INI key name \"%s\" in section \"%s\"", Key.c_str(), Section.c_str()));
  // The value itself may be secret: name only where it goes.
  if (Value && HasLineBreak(*Value))
    throw Exception(
        qorFormat("The value for \"%s\" in section \"%s\" holds a line break", Key.c_str(), Section.c_str()));
}

}  // namespace

TqorIniFile::TqorIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  const auto bytes = qorReadWholeFileIfExists(FFileName);
  // A file that does not exist yet acts as an empty one; other read failures raise from the call
  // above.
  if (!bytes) return;
  std::string_view text(*bytes);
  if (text.starts_with(kBOM)) {
    FBOM = true;
    text.remove_prefix(kBOM.size());
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == npos) {
      // The last line has no line ending, and the empty End records that so Text() does not add
      // one.
      FLines.push_back(ParseLine(std::string(text.substr(start)), ""));
      break;
    }
    // CR LF counts as one ending; a lone CR or LF also ends a line.
    const size_t endLen = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    FLines.push_back(ParseLine(std::string(text.substr(start, end - start)), std::string(text.substr(end, endLen))));
    start = end + endLen;
  }
}

// Lines that are neither a section nor a value keep the default Kind and no name, but their text
// is still stored.
TqorIniFile::TLine TqorIniFile::ParseLine(std::string Raw, std::string End) {
  TLine line;
  const std::string t = Trim(Raw);
  if (!t.empty() && t[0] == '[' && t.find(']') != npos) {
    line.Kind = TLineKind::Section;
    line.Name = Trim(t.substr(1, t.find(']') - 1));
  } else if (!t.empty() && t[0] != ';' && t[0] != '#' && t.find('=') != npos) {
    // Splits at the first "=", so "a=b=c" is key "a" with value "b=c".
    const size_t eq = Raw.find('=');
    line.Kind = TLineKind::Value;
    line.Name = Trim(Raw.substr(0, eq));
    line.Value = DecodeValue(Raw.substr(eq + 1));
  }
  line.Raw = std::move(Raw);
  line.End = std::move(End);
  return line;
}

size_t TqorIniFile::FindSection(const std::string& Section) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i].Kind == TLineKind::Section && SameName(FLines[i].Name, Section)) return i;
  return npos;
}

// Index one past the section's last line: the next header, or the size of FLines.
size_t TqorIniFile::SectionEnd(size_t Header) const {
  size_t i = Header + 1;
  while (i < FLines.size() && FLines[i].Kind != TLineKind::Section) ++i;
  return i;
}

size_t TqorIniFile::FindKey(const std::string& Section, const std::string& Key) const {
  const size_t header = FindSection(Section);
  if (header == npos) return npos;
  const size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i)
    if (FLines[i].Kind == TLineKind::Value && SameName(FLines[i].Name, Key)) return i;
  return npos;
}

// Follows the first line ending in the file so that added lines match it. The reference may point
// into FLines, so copy it before changing the list.
const std::string& TqorIniFile::NewLineEnd() const {
  static const std::string lf = "\n";
  for (const auto& l : FLines)
    if (!l.End.empty()) return l.End;
  return lf;
}

std::string TqorIniFile::ReadString(const std::string& Section, const std::string& Key,
                                    const std::string& Default) const {
  const size_t i = FindKey(Section, Key);
  return i == npos ? Default : FLines[i].Value;
}

void TqorIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  CheckNames(Section, Key, &Value);
  const std::string eol = NewLineEnd();
  const size_t existing = FindKey(Section, Key);
  if (existing != npos) {
    TLine& line = FLines[existing];
    if (line.Value == Value) return;  // keep the line exactly as it was
    // Keep the key's spelling and the blanks around "=".
    const size_t eq = line.Raw.find('=');
    size_t valueStart = eq + 1;
    while (valueStart < line.Raw.size() && IsBlank(line.Raw[valueStart])) ++valueStart;
    // Replaces everything after the blanks that follow "=". In "Key = old" valueStart is 6, so
    // writing "new" gives "Key = new".
    line.Raw = line.Raw.substr(0, valueStart) + EncodeValue(Value);
    line.Value = Value;
    FModified = true;
    return;
  }
  // Going through ParseLine gives the new line the same name and value that a reload of the file
  // would.
  TLine added = ParseLine(Key + "=" + EncodeValue(Value), eol);
  const size_t header = FindSection(Section);
  size_t at;
  if (header == npos) {
    // Without an ending on the old last line the new header would be joined to it.
    if (!FLines.empty() && FLines.back().End.empty()) FLines.back().End = eol;
    FLines.push_back(ParseLine("[" + Section + "]", eol));
    at = FLines.size();
  } else {
    // After the section's last key, so comments and blank lines that lead
    // into the next section stay with it.
    at = header + 1;
    for (size_t i = header + 1; i < SectionEnd(header); ++i)
      if (FLines[i].Kind == TLineKind::Value) at = i + 1;
    // The line before the insertion point may be the file's last one and lack an ending, which
    // would run the two together.
    if (FLines[at - 1].End.empty()) FLines[at - 1].End = eol;
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
  FModified = true;
}

int TqorIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
  const std::string text = Trim(ReadString(Section, Key));
  int64_t v = 0;
  // The range check comes before the narrowing cast: with a 32-bit int, 3000000000 fits int64_t
  // but yields Default.
  if (text.empty() || !TryStrToInt64(text, v) || v < INT_MIN || v > INT_MAX) return Default;
  return static_cast<int>(v);
}

void TqorIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TqorIniFile::DeleteKey(const std::string& Section, const std::string& Key) {
  const size_t header = FindSection(Section);
  if (header == npos) return;
  // Runs from the section's last line down to the one after the header, so an erase does not shift
  // lines still to be checked. It goes on after a match, since a remaining duplicate would
  // otherwise become the key's value.
  for (size_t i = SectionEnd(header); i-- > header + 1;) {
    if (FLines[i].Kind == TLineKind::Value && SameName(FLines[i].Name, Key)) {
      FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(i));
      FModified = true;
    }
  }
}

bool TqorIniFile::SectionExists(const std::string& Section) const { return FindSection(Section) != npos; }

bool TqorIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  return FindKey(Section, Key) != npos;
}

// Raw and End joined in order reproduce the loaded bytes for lines that were not edited, and the
// byte order mark returns if there was one.
std::string TqorIniFile::Text() const {
  std::string out = FBOM ? kBOM : std::string();
  for (const auto& l : FLines) {
    out += l.Raw;
    out += l.End;
  }
  return out;
}

void TqorIniFile::UpdateFile() {
  qorWriteFileAtomic(FFileName, Text(), FNewFileMode);
  // Reached only when the write did not raise, so after a failure the changes still count as
  // unsaved.
  FModified = false;
}
