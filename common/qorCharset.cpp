/*
 * Turns bytes in a named charset into UTF-8 and holds the ASCII text helpers this needs. A decode
 * normalises the name and maps it to a code page number; UTF-16, UTF-7, US-ASCII and UTF-8 are
 * handled here, while other names go to iconv. If the name is empty, or iconv or the UTF-8 check
 * refuses the input, the bytes are read as 8-bit characters, so bad input still gives text. The
 * built-in decoders share one appender for code points, which replaces those that UTF-8 cannot
 * carry.
 */
#include "common/qorCharset.h"

#include <iconv.h>

#include <memory>
#include <string>

namespace {
// The charset name as the table looks it up.
std::string Lower(std::string_view s) {
  std::string out = qorLowerCase(s);
  // Trim blanks and quotes that some servers put around the name.
  while (!out.empty() && (out.back() == ' ' || out.back() == '"')) out.pop_back();
  size_t i = 0;
  while (i < out.size() && (out[i] == ' ' || out[i] == '"')) ++i;
  // For a name of nothing but blanks and quotes i equals out.size(), where substr gives an empty
  // string instead of throwing.
  return out.substr(i);
}

struct IconvCloser {
  void operator()(void* cd) const {
    // iconv_open reports failure as -1, not null, and unique_ptr would pass that value on to its
    // deleter.
    if (cd != reinterpret_cast<void*>(-1)) iconv_close(static_cast<iconv_t>(cd));
  }
};

// Leaves out untouched unless the whole input converts, so the caller can fall back without
// clearing partial text.
bool ViaIconv(std::string_view bytes, const std::string& from, std::string& out) {
  iconv_t raw = iconv_open("UTF-8", from.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, IconvCloser> cd(raw);
  // iconv takes a non-const input pointer and advances it, hence the private copy.
  std::string buf(bytes);
  char* in = buf.data();
  size_t inLeft = buf.size();
  std::string result;
  char chunk[4096];
  while (inLeft > 0) {
    char* o = chunk;
    size_t oLeft = sizeof chunk;
    const size_t r = iconv(raw, &in, &inLeft, &o, &oLeft);
    result.append(chunk, sizeof chunk - oLeft);
    // E2BIG only means that chunk is full: its bytes are already appended, so the loop goes on
    // with the rest. Other errors, such as an invalid sequence or one cut off at the end of the
    // input, fail the whole conversion.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  char* o = chunk;
  size_t oLeft = sizeof chunk;
  // A call without input makes iconv write out what a stateful conversion still holds back;
  // without it the last character could be lost.
  if (iconv(raw, nullptr, nullptr, &o, &oLeft) == static_cast<size_t>(-1)) return false;
  result.append(chunk, sizeof chunk - oLeft);
  out = std::move(result);
  return true;
}

std::string DecodeUTF16(std::string_view b, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(b[i]);
    const auto c = static_cast<unsigned char>(b[i + 1]);
    return bigEndian ? static_cast<char32_t>((a << 8) | c) : static_cast<char32_t>((c << 8) | a);
  };
  size_t i = 0;
  // Needs two bytes for a unit, so b[i + 1] in unit() stays inside the view.
  while (i + 1 < b.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < b.size()) {
      const char32_t lo = unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 2;
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        qorAppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    // An unpaired surrogate also lands here and is appended as U+FFFD. The unit after an unmatched
    // high surrogate has not been consumed, so it is decoded in its own right on the next pass.
    qorAppendUTF8(out, u);
  }
  if (i < b.size()) qorAppendUTF8(out, 0xFFFD);  // odd trailing byte
  return out;
}

// RFC 2152: "+" starts modified base64 of UTF-16BE, "-" or any non-base64
// character ends it, "+-" is a literal plus.
std::string DecodeUTF7(std::string_view b) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    const char c = b[i];
    if (c != '+') {
      qorAppendUTF8(out, static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i < b.size() && b[i] == '-') {
      out += '+';
      ++i;
      continue;
    }
    // Only the low nbits of bits are still pending; older bits may shift out of the top harmlessly
    // because they have already been emitted.
    uint32_t bits = 0;
    int nbits = 0;
    std::string units;
    while (i < b.size()) {
      const size_t v = kAlphabet.find(b[i]);
      if (v == std::string::npos) break;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      // Emits a byte as soon as eight bits are there. For "+AGE-" the values 0, 6 and 4 give the
      // bytes 00 and 61, that is "a", and the two bits left over are dropped.
      if (nbits >= 8) {
        nbits -= 8;
        units += static_cast<char>((bits >> nbits) & 0xFF);
      }
      ++i;
    }
    out += DecodeUTF16(units, true);
    // A closing "-" belongs to the encoding and is swallowed; another terminator stays for the
    // outer loop to decode as text.
    if (i < b.size() && b[i] == '-') ++i;
  }
  return out;
}
}  // namespace

// Picks the shortest form by range, with six payload bits in each continuation byte: 0x20AC
// becomes E2 82 AC.
void qorAppendUTF8(std::string& Out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    Out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    Out += static_cast<char>(0xC0 | (cp >> 6));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (cp >> 12));
    Out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (cp >> 18));
    Out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Well-formed UTF-8 as the standard defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool WellFormedUTF8(std::string_view b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Bounds for the second byte. Narrowing them after four lead bytes is enough to rule out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); later bytes need
    // only the continuation pattern.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Written as a subtraction from n, which cannot wrap since i < n; a sequence cut off by the
    // end is malformed.
    if (n - i < len) return false;
    const unsigned char c1 = b[i + 1];
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(b[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string qorDecode8Bit(std::string_view Bytes) {
  std::string out;
  // A lower bound only: bytes from 0x80 up take two bytes each, for example E9 becomes C3 A9.
  out.reserve(Bytes.size());
  for (unsigned char c : Bytes) qorAppendUTF8(out, c);
  return out;
}

// Normalises the name itself, so callers may pass it raw; a name that is already normalised comes
// out the same.
int qorCharsetCodePage(std::string_view Charset) {
  const std::string n = Lower(Charset);
  if (n == "utf-16" || n == "utf-16le" || n == "unicode") return 1200;
  if (n == "utf-16be" || n == "unicodefffe") return 1201;
  if (n == "us-ascii" || n == "ascii") return 20127;
  if (n == "utf-7" || n == "unicode-1-1-utf-7") return 65000;
  if (n == "utf-8" || n == "utf8") return 65001;
  return 0;
}

std::string qorDecodeCharset(std::string_view Bytes, std::string_view Charset) {
  const std::string name = Lower(Charset);
  if (name.empty()) return qorDecode8Bit(Bytes);
  switch (qorCharsetCodePage(name)) {
    case 1200:
      return DecodeUTF16(Bytes, false);
    case 1201:
      return DecodeUTF16(Bytes, true);
    case 20127: {
      std::string out;
      // Clears the top bit, so the result is plain ASCII and thereby valid UTF-8: E1 becomes 61.
      for (unsigned char c : Bytes) out += static_cast<char>(c & 0x7F);
      return out;
    }
    case 65000:
      return DecodeUTF7(Bytes);
    case 65001: {
      // Well-formed UTF-8 passes through; a malformed body takes the 8-bit
      // fallback like any failed conversion.
      if (WellFormedUTF8(Bytes)) return std::string(Bytes);
      return qorDecode8Bit(Bytes);
    }
    default:
      break;
  }
  std::string out;
  // Reached for names without a code page here; iconv decides whether it knows them.
  if (ViaIconv(Bytes, name, out)) return out;
  return qorDecode8Bit(Bytes);
}

char32_t qorNextCodePoint(std::string_view Text, size_t& Pos) {
  const auto b0 = static_cast<unsigned char>(Text[Pos]);
  // Payload of the continuation byte k places on, or -1 when it is past the end or not a
  // continuation byte.
  auto cont = [&](size_t k) -> int {
    if (Pos + k >= Text.size()) return -1;
    const auto b = static_cast<unsigned char>(Text[Pos + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++Pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length. A lower result is overlong: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++Pos;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const int c = cont(static_cast<size_t>(k));
    if (c < 0) {
      // Skips only the lead byte, so a valid character right behind a broken sequence is still
      // found. Pos moves on in every branch, which lets callers loop until the end of Text.
      ++Pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++Pos;
    return 0xFFFD;
  }
  Pos += static_cast<size_t>(len);
  return cp;
}

char qorLowerChar(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

std::string qorLowerCase(std::string_view Text) {
  std::string out(Text);
  for (char& c : out) c = qorLowerChar(c);
  return out;
}

// The result is a view into Text and is valid only as long as the characters behind Text are.
std::string_view qorTrimBlanks(std::string_view Text, std::string_view Blanks) {
  const size_t b = Text.find_first_not_of(Blanks);
  if (b == std::string_view::npos) return {};
  return Text.substr(b, Text.find_last_not_of(Blanks) - b + 1);
}

bool qorEqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (qorLowerChar(A[i]) != qorLowerChar(B[i])) return false;
  return true;
}

bool qorStartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && qorEqualsNoCase(Text.substr(0, Prefix.size()), Prefix);
}

// Walks from one ";" to the next until a parameter name matches without regard to case: text/html;
// Charset="UTF-8" gives UTF-8.
std::string qorContentTypeCharset(const std::string& ContentType) {
  size_t pos = 0;
  while ((pos = ContentType.find(';', pos)) != std::string::npos) {
    ++pos;
    size_t b = ContentType.find_first_not_of(" \t", pos);
    if (b == std::string::npos) break;
    const size_t eq = ContentType.find('=', b);
    if (eq == std::string::npos) continue;
    // The "=" found may belong to a later parameter. In "a; b; charset=x" the first name reads "b;
    // charset" and fails, but pos still stands before the second ";", so the next pass finds the
    // right one.
    std::string name = qorLowerCase(ContentType.substr(b, eq - b));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name != "charset") continue;
    std::string v = ContentType.substr(eq + 1);
    const size_t end = v.find(';');
    if (end != std::string::npos) v.resize(end);
    const size_t vb = v.find_first_not_of(" \t");
    const size_t ve = v.find_last_not_of(" \t");
    if (vb == std::string::npos) return {};
    v = v.substr(vb, ve - vb + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}
