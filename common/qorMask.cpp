#include "common/qorMask.h"

#include <algorithm>

#include "common/qorCharset.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Decodes one character of form text at I and advances I.
char DecodeFormChar(std::string_view Text, size_t& I) {
  const char c = Text[I];
  if (c == '+') {
    ++I;
    return ' ';
  }
  if (c == '%' && I + 2 < Text.size() && qorIsHex(Text[I + 1]) && qorIsHex(Text[I + 2])) {
    const char d = static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
    I += 3;
    return d;
  }
  ++I;
  return c;
}

// The longest secret name, encoded as "%XX" throughout.
constexpr size_t kLongestEncodedName = 3 * 16;

// The secret name that starts Text, or empty. The name ends at the first "="
// after decoding, as the listener reads it (a "%3D" counts); *ValueAt gets
// the index after that "=". Text without one has no value to hide.
std::string SecretNameAt(std::string_view Text, size_t* ValueAt) {
  std::string name;
  size_t i = 0;
  // The bound is inclusive: the longest name, client_assertion, has 16 characters, so fully
  // encoded it fills indexes 0 to 47 and its "=" is at 48. Longer names cannot be secret, so the
  // scan stops there.
  while (i < Text.size() && i <= kLongestEncodedName) {
    const char c = DecodeFormChar(Text, i);
    if (c == '=') {
      if (!qorIsSecretName(name)) break;
      *ValueAt = i;
      return name;
    }
    name += c;
  }
  return {};
}
// Name is the decoded form, so "c%6Fde=abc" comes out as "code=***".
std::string MaskedPair(const std::string& Name) { return Name + "=" + qorSecretMask; }

// The end of the JSON string that starts with the quote at Start (the index
// after its closing quote), or npos when it is not closed. Unescaped ASCII of
// its content goes to Content; anything else as a byte that matches no name.
size_t JSONString(std::string_view Text, size_t Start, std::string* Content) {
  size_t i = Start + 1;
  while (i < Text.size()) {
    const char c = Text[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      if (Content) *Content += c;
      ++i;
      continue;
    }
    if (i + 1 >= Text.size()) return std::string_view::npos;
    const char e = Text[i + 1];
    if (e == 'u' && i + 5 < Text.size() && qorIsHex(Text[i + 2]) && qorIsHex(Text[i + 3]) && qorIsHex(Text[i + 4]) &&
        qorIsHex(Text[i + 5])) {
      const int v =
          HexValue(Text[i + 2]) << 12 | HexValue(Text[i + 3]) << 8 | HexValue(Text[i + 4]) << 4 | HexValue(Text[i + 5]);
      if (Content) *Content += v < 128 ? static_cast<char>(v) : '\x80';
      i += 6;
      continue;
    }
    if (Content) {
      switch (e) {
        case 'n':
          *Content += '\n';
          break;
        case 't':
          *Content += '\t';
          break;
        case 'r':
          *Content += '\r';
          break;
        case 'b':
          *Content += '\b';
          break;
        case 'f':
          *Content += '\f';
          break;
        default:
          *Content += e;  // \" \\ \/ and anything a lenient reader keeps
      }
    }
    i += 2;
  }
  return std::string_view::npos;
}

size_t SkipSpace(std::string_view Text, size_t I) {
  while (I < Text.size() && IsSpace(Text[I])) ++I;
  return I;
}

}  // namespace

bool qorIsSecretName(std::string_view Name) {
  // accessToken: IAM Credentials' reply; subject_token: the STS exchange;
  // private_key: a service-account key file quoted in an error.
  static constexpr std::string_view kNames[] = {"client_secret", "client_assertion", "assertion",    "password",
                                                "code",          "code_verifier",    "access_token", "refresh_token",
                                                "id_token",      "subject_token",    "accessToken",  "private_key"};
  for (auto n : kNames)
    if (qorEqualsNoCase(Name, n)) return true;
  return false;
}

bool qorIsSecretHeader(std::string_view Name) {
  return qorEqualsNoCase(Name, "authorization") || qorEqualsNoCase(Name, "proxy-authorization") ||
         qorEqualsNoCase(Name, "cookie") || qorEqualsNoCase(Name, "set-cookie");
}

std::string qorDecodeFormText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) out += DecodeFormChar(Text, i);
  return out;
}

std::vector<std::string> qorDecodeQuery(std::string_view Query) {
  std::vector<std::string> params;
  size_t start = 0;
  while (start < Query.size()) {
    size_t end = Query.find('&', start);
    if (end == std::string_view::npos) end = Query.size();
    const std::string_view part = Query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Decoded only after the split, so a "%26" stays inside its value instead of starting a new
    // part.
    std::string decoded = qorDecodeFormText(part);
    if (part.find('=') == std::string_view::npos) decoded += '=';
    params.push_back(std::move(decoded));
  }
  return params;
}

std::string qorMaskQuery(std::string_view Query) {
  std::string out;
  out.reserve(Query.size());
  size_t start = 0;
  // Runs once more after a trailing "&", so empty parts and every separator survive, unlike in
  // qorDecodeQuery, which drops them.
  for (;;) {
    size_t end = Query.find('&', start);
    if (end == std::string_view::npos) end = Query.size();
    const std::string_view part = Query.substr(start, end - start);
    size_t valueAt = 0;
    const std::string name = SecretNameAt(part, &valueAt);
    if (!name.empty())
      out += MaskedPair(name);
    else
      out.append(part);
    if (end == Query.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

std::string qorMaskTarget(std::string_view Target) {
  const size_t q = Target.find('?');
  if (q == std::string_view::npos) return std::string(Target);
  return std::string(Target.substr(0, q + 1)) + qorMaskQuery(Target.substr(q + 1));
}

std::string qorMaskJSON(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] != '"') {
      out += Text[i++];
      continue;
    }
    std::string name;
    const size_t end = JSONString(Text, i, &name);
    if (end == std::string_view::npos) {
      out.append(Text.substr(i));
      break;
    }
    out.append(Text.substr(i, end - i));
    // Going on right after this string lets a value be looked at in its turn; only a string
    // followed by a colon is treated as a name.
    i = end;
    const size_t colon = SkipSpace(Text, i);
    if (colon >= Text.size() || Text[colon] != ':' || !qorIsSecretName(name)) continue;
    const size_t value = SkipSpace(Text, colon + 1);
    // Only text values: a secret is a string; a number such as an error
    // reply's "code": 400 says why a request failed.
    if (value >= Text.size() || Text[value] != '"') continue;
    // Keeps the colon and its white space, so {"code" : "x"} becomes {"code" : "***"}.
    out.append(Text.substr(i, value - i));
    out += '"';
    out += qorSecretMask;
    out += '"';
    const size_t valueEnd = JSONString(Text, value, nullptr);
    if (valueEnd == std::string_view::npos) return out;  // cut off inside the secret
    i = valueEnd;
  }
  return out;
}

std::string qorMaskCredentials(std::string_view Text) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Covers Base64, its URL form and the dots of a JWT, so the whole token is taken.
  auto token = [&](char c) { return word(c) || std::string_view("._~+/=-").find(c) != std::string_view::npos; };
  // The end of "scheme white-space token" at I, or 0; *TokenAt: where the token starts.
  auto credential = [&](size_t I, size_t* TokenAt) -> size_t {
    // A word character before the scheme means it is the tail of another word, as in "NonBasic x".
    if (I > 0 && word(Text[I - 1])) return 0;
    for (std::string_view scheme : {std::string_view("Bearer"), std::string_view("Basic")}) {
      if (Text.substr(I, scheme.size()) != scheme) continue;
      size_t j = I + scheme.size();
      while (j < Text.size() && IsSpace(Text[j])) ++j;
      size_t k = j;
      while (k < Text.size() && token(Text[k])) ++k;
      // Needs at least one white-space character and one token character. What the token means is
      // not checked, so "Basic setup" also becomes "Basic ***".
      if (j == I + scheme.size() || k == j) continue;
      *TokenAt = j;
      return k;
    }
    return 0;
  };
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    size_t tokenAt = 0;
    // A match ends past i, so its end is never 0 and 0 can stand for no match.
    if (const size_t end = credential(i, &tokenAt)) {
      out.append(Text.substr(i, tokenAt - i));
      out += qorSecretMask;
      i = end;
    } else {
      out += Text[i++];
    }
  }
  return out;
}

std::string qorMaskText(std::string_view Text) {
  const std::string json = qorMaskCredentials(qorMaskJSON(Text));
  const std::string_view t = json;
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    // A name counts only where a pair can start, so "mycode=1" is left alone although it contains
    // "code=1".
    const bool start = i == 0 || t[i - 1] == '&' || t[i - 1] == '?' || IsSpace(t[i - 1]);
    if (start) {
      // The pair runs to the next "&" or white space; only its start can
      // hold a secret name, so only that much is looked at first.
      const std::string_view stop = "& \t\r\n\f\v";
      const size_t limit = std::min(t.size(), i + kLongestEncodedName + 2);
      size_t nameEnd = i;
      while (nameEnd < limit && stop.find(t[nameEnd]) == std::string_view::npos) ++nameEnd;
      size_t valueAt = 0;
      const std::string name = SecretNameAt(t.substr(i, nameEnd - i), &valueAt);
      if (!name.empty()) {
        // valueAt counts from i. The value's end is searched in the whole text, as the piece given
        // to SecretNameAt may stop inside the value.
        size_t end = t.find_first_of(stop, i + valueAt);
        if (end == std::string_view::npos) end = t.size();
        out += MaskedPair(name);
        // The stop character itself is copied by the next pass, so separators stay.
        i = end;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

std::string qorMaskHeaderValue(std::string_view Name, std::string_view Value, bool KeepScheme) {
  if (!qorIsSecretHeader(Name)) return qorMaskText(Value);
  // The scheme says what kind of credential it was, and nothing more.
  const size_t sp = Value.find(' ');
  const bool authorization = qorEqualsNoCase(Name, "authorization") || qorEqualsNoCase(Name, "proxy-authorization");
  // Without a space the whole value could be the credential, so nothing of it is shown. A cookie
  // header has no scheme and is masked whole even with KeepScheme.
  if (KeepScheme && authorization && sp != std::string_view::npos)
    return std::string(Value.substr(0, sp)) + " " + qorSecretMask;
  return qorSecretMask;
}

std::string qorMaskHeaderLines(std::string_view Lines) {
  std::string out;
  size_t start = 0;
  while (start < Lines.size()) {
    size_t end = Lines.find('\n', start);
    end = end == std::string_view::npos ? Lines.size() : end + 1;
    const std::string_view line = Lines.substr(start, end - start);
    start = end;
    const size_t colon = line.find(':');
    // A line without a colon gets an empty name, which matches no credential header, so it is
    // masked as text.
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (qorIsSecretHeader(name)) {
      out.append(line.substr(0, colon + 1));
      out += " ";
      out += qorSecretMask;
      out += "\r\n";
    } else {
      out += qorMaskText(line);
    }
  }
  return out;
}

std::string qorEscapeControls(std::string_view Text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    // Where char is signed, bytes of 128 and above would be negative, pass for controls and give a
    // wrong index into hex; as unsigned they are kept unchanged. A line feed, 10, becomes "\x0A".
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 || c == '\t') {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TqorRequestTarget qorReadRequestTarget(std::string_view Target) {
  TqorRequestTarget r;
  const size_t q = Target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target. The path is not decoded.
  r.Document = std::string(Target.substr(0, q));
  if (q != std::string_view::npos) r.Params = qorDecodeQuery(Target.substr(q + 1));
  // Masking comes first, so names are matched in the target as it arrived, before escapes are
  // added to it.
  r.LogText = qorEscapeControls(qorMaskTarget(Target));
  return r;
}
