/*
 * Turns a service-account key file into JWT options in steps that each work on the text of the one
 * before. The file's bytes become UTF-8, a small JSON scanner cuts the top-level object into raw
 * member texts, and a member's escapes are decoded only when it is looked up. The scanner moves
 * one shared position forward and answers a fault with an empty optional, which travels up to
 * Members and ends the scan. The loader reads the completeness flag after Members has run, and
 * sets options only once the email and the key have passed their checks.
 */
#include "google/qorHTTP_Google_KeyFile.h"

#include <map>
#include <optional>

#include "common/qorCharset.h"
#include "common/qorFile.h"
#include "google/qorHTTP_Google_Cloud.h"

// The extra ++i skips the second character of a pair. The four characters a, backslash, n, b give
// a, CR, LF, b; a backslash at the very end has no partner and is copied.
std::string qorConvertLineBreaks(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\\' && i + 1 < Text.size() && Text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += Text[i];
    }
  }
  return out;
}

namespace {

// Reads the top-level members of a JSON object, keeping each value as the
// text it has in the file (strings without their quotes, escapes as written).
// Stops at the first fault; the members completed before it are kept.
class TKeyFileReader {
 public:
  explicit TKeyFileReader(std::string_view Text) : FText(Text) {}

  // Meant to run once per reader, since it starts where FPos stands and leaves it where the scan
  // ended. Keys are stored raw too, so a key written with an escape is not found under its decoded
  // name.
  std::map<std::string, std::string> Members() {
    std::map<std::string, std::string> members;
    SkipBlanks();
    if (!Take('{')) return members;
    SkipBlanks();
    if (Take('}')) return Finish(members);
    for (;;) {
      SkipBlanks();
      std::optional<std::string_view> key = String();
      if (!key) return members;
      SkipBlanks();
      if (!Take(':')) return members;
      SkipBlanks();
      std::optional<std::string_view> value = Value(0);
      if (!value) return members;
      // The first of repeated members counts.
      members.emplace(std::string(*key), std::string(*value));
      SkipBlanks();
      // After a comma the loop demands another key, so {"a":1,} ends the scan with FComplete still
      // false.
      if (Take(',')) continue;
      if (Take('}')) return Finish(members);
      return members;
    }
  }

  // True when the text held one whole object and nothing but blanks after it.
  bool Complete() const { return FComplete; }
  // The first character of the text, after blanks ('\0' for none).
  char First() {
    // FPos is put back afterwards, so the call leaves the scan where it stopped.
    const size_t pos = FPos;
    FPos = 0;
    SkipBlanks();
    const char c = Peek();
    FPos = pos;
    return c;
  }

 private:
  std::map<std::string, std::string>& Finish(std::map<std::string, std::string>& Members) {
    SkipBlanks();
    FComplete = AtEnd();
    return Members;
  }

  // Bounds the recursion of Value and Structure, so deeply nested text fails instead of using up
  // the stack. A member's own value has depth 0; anything at depth 257 is refused.
  static constexpr int kMaxDepth = 256;

  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  bool Take(char C) {
    if (Peek() != C || AtEnd()) return false;
    ++FPos;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n'))
      ++FPos;
  }

  // The characters between the quotes. A backslash takes the next character
  // with it, whatever it is, so an escaped quote does not end the string.
  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    const size_t start = FPos;
    while (!AtEnd()) {
      // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and fall
      // under the test for control characters below 0x20.
      const unsigned char c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        std::string_view s = FText.substr(start, FPos - start);
        ++FPos;
        return s;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (FPos + 1 >= FText.size() || static_cast<unsigned char>(FText[FPos + 1]) < 0x20) return std::nullopt;
        FPos += 2;
      } else {
        ++FPos;
      }
    }
    return std::nullopt;
  }

  bool Digits() {
    const size_t start = FPos;
    while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    return FPos > start;
  }

  std::optional<std::string_view> Number() {
    const size_t start = FPos;
    Take('-');
    // A leading zero stands alone: for 01 this returns 0, and the 1 left over fails the caller's
    // test for a comma or closing bracket.
    if (Peek() == '0') {
      ++FPos;
    } else if (!Digits()) {
      return std::nullopt;
    }
    if (Take('.') && !Digits()) return std::nullopt;
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (!Take('+')) Take('-');
      if (!Digits()) return std::nullopt;
    }
    return FText.substr(start, FPos - start);
  }

  std::optional<std::string_view> Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (FText.substr(FPos, word.size()) == word) {
        FPos += word.size();
        return FText.substr(FPos - word.size(), word.size());
      }
    }
    return std::nullopt;
  }

  // An object or array: checked for shape, given as its text.
  std::optional<std::string_view> Structure(int Depth) {
    const size_t start = FPos;
    const char open = FText[FPos];
    const char close = open == '{' ? '}' : ']';
    ++FPos;
    SkipBlanks();
    if (Take(close)) return FText.substr(start, FPos - start);
    for (;;) {
      SkipBlanks();
      if (open == '{') {
        if (!String()) return std::nullopt;
        SkipBlanks();
        if (!Take(':')) return std::nullopt;
        SkipBlanks();
      }
      if (!Value(Depth + 1)) return std::nullopt;
      SkipBlanks();
      if (Take(',')) continue;
      if (Take(close)) return FText.substr(start, FPos - start);
      return std::nullopt;
    }
  }

  std::optional<std::string_view> Value(int Depth) {
    if (Depth > kMaxDepth) return std::nullopt;
    const char c = Peek();
    if (c == '"') return String();
    if (c == '{' || c == '[') return Structure(Depth);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Literal();
  }

  std::string_view FText;
  size_t FPos = 0;
  bool FComplete = false;
};

// Value is built up digit by digit and means something only when the result is true. The digits
// 00e9 take it through 0, 0, 14 and 233.
bool Hex4(std::string_view Text, size_t Pos, uint32_t& Value) {
  if (Pos + 4 > Text.size()) return false;
  Value = 0;
  for (size_t i = Pos; i < Pos + 4; ++i) {
    const char c = Text[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return false;
    Value = Value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

// One pass from left to right: each branch leaves i on the last character it used, and the loop's
// ++i moves past it. An escape is consumed whole, so backslash, backslash, n gives a backslash and
// an n, not a line break.
std::string qorDecodeJSONEscapes(std::string_view Raw) {
  std::string out;
  out.reserve(Raw.size());
  for (size_t i = 0; i < Raw.size(); ++i) {
    if (Raw[i] != '\\' || i + 1 >= Raw.size()) {
      out += Raw[i];
      continue;
    }
    const char e = Raw[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      default:
        break;
    }
    if (simple) {
      out += simple;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    if (e == 'u' && Hex4(Raw, i + 2, cp)) {
      size_t used = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (i + 7 < Raw.size() && Raw[i + 6] == '\\' && Raw[i + 7] == 'u' && Hex4(Raw, i + 8, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      qorAppendUTF8(out, static_cast<char32_t>(cp));
      i += used - 1;
      continue;
    }
    // Not an escape JSON knows: kept as written.
    out += Raw[i];
  }
  return out;
}

namespace {

// The whole file as UTF-8 text: a byte-order mark selects UTF-8 or UTF-16,
// none means UTF-8.
std::string ReadKeyFileText(const std::string& FileName) {
  const std::string bytes = qorReadWholeFile(FileName);
  std::string_view b(bytes);
  // The mark is cut off before decoding, since the reader accepts only blanks ahead of the opening
  // brace.
  if (b.starts_with("\xEF\xBB\xBF")) return qorDecodeCharset(b.substr(3), "utf-8");
  if (b.starts_with("\xFF\xFE")) return qorDecodeCharset(b.substr(2), "utf-16le");
  if (b.starts_with("\xFE\xFF")) return qorDecodeCharset(b.substr(2), "utf-16be");
  return b.empty() ? std::string() : qorDecodeCharset(b, "utf-8");
}

}  // namespace

void qorLoadGoogleKeyFile(const std::string& FileName, TqorHTTP_Google_Cloud_JWT_Options& JWT) {
  TqorStringList lines;
  lines.SetText(ReadKeyFileText(FileName));
  if (lines.Empty()) return;
  const std::string text = lines.Text();
  TKeyFileReader reader(text);
  const std::map<std::string, std::string> members = reader.Members();
  // An empty optional means the member is absent. An absent project_id therefore leaves the option
  // as it was, while one that is present but empty is stored.
  auto member = [&](const char* Name) -> std::optional<std::string> {
    auto it = members.find(Name);
    if (it == members.end()) return std::nullopt;
    return qorDecodeJSONEscapes(it->second);
  };
  // Always throws, so the code after a refusal can rely on its test having passed and dereference
  // email and key.
  auto refuse = [&](const std::string& Why) {
    throw Exception(qorFormat("\"%s\" is not a service-account key file: %s", FileName.c_str(), Why.c_str()));
  };
  const std::string choose = " Choose the JSON key file of the service account.";
  if (!reader.Complete())
    refuse((reader.First() == '{' || reader.First() == '[' ? "it is not a JSON object, or the JSON is damaged."
                                                           : "it is not JSON.") +
           choose);
  const std::optional<std::string> email = member("client_email");
  const std::optional<std::string> key = member("private_key");
  if (!email && !key && (members.contains("installed") || members.contains("web")))
    refuse(
        "it looks like an OAuth client file. Use its client ID and secret on the OAuth2 tab, or choose the key "
        "file of a service account.");
  // The reader keeps a JSON null as the text null, so that text counts as no value.
  if (!email || email->empty() || *email == "null") refuse("it has no \"client_email\"." + choose);
  if (!key || key->empty() || *key == "null") refuse("it has no \"private_key\"." + choose);
  // Checked first, applied together: a refused file changes nothing.
  if (auto v = member("project_id")) JWT.SetProjectId(*v);
  JWT.SetClientEmail(*email);
  if (auto v = member("private_key_id")) JWT.SetPrivateKeyId(*v);
  JWT.PrivateKey().SetText(*key);
}
