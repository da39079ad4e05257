#include "common/qorPercent.h"

#include "common/qorCharset.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscape(std::string& Out, unsigned char C) {
  Out += '%';
  Out += kHex[C >> 4];
  Out += kHex[C & 15];
}

// Text with every byte for which Escape is true written as "%XX".
template <class TEscape>
std::string EncodeBytes(std::string_view Text, TEscape Escape) {
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Escape(c))
      AppendEscape(out, c);
    else
      out += ch;
  }
  return out;
}

}  // namespace

std::string qorPercentEncode(std::string_view Text, std::string_view Extra) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c == '%' && i + 2 < Text.size() && qorIsHex(Text[i + 1]) && qorIsHex(Text[i + 2])) {
      out.append(Text.substr(i, 3));
      i += 2;
      continue;
    }
    // Bytes of 128 and above are the UTF-8 bytes of non-ASCII characters.
    if (c <= 32 || c >= 128 || Extra.find(static_cast<char>(c)) != std::string_view::npos)
      AppendEscape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string qorPercentEncodeQuery(std::string_view Text) { return qorPercentEncode(Text, "*<>#%\"{}|\\^[]`"); }

std::string qorPercentEncodeScope(std::string_view Text) {
  const std::string encoded = qorPercentEncode(Text, "*<>#%\"{}|\\^[]`+");
  std::string out;
  // This second pass cannot damage an escape, since escapes hold only "%" and hex digits: "a:b/c"
  // gives "a%3Ab%2Fc".
  for (const char c : encoded) {
    if (c == '/')
      out += "%2F";
    else if (c == ':')
      out += "%3A";
    else
      out += c;
  }
  return out;
}

std::string qorPercentEncodeFormValue(std::string_view Text) {
  return EncodeBytes(Text, [](unsigned char c) {
    return c <= 32 || c >= 127 || c == '&' || c == '=' || c == '+' || c == '%' || c == '#';
  });
}

std::string qorPercentEncodePathSegment(std::string_view Text) {
  return EncodeBytes(Text, [](unsigned char c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    return !unreserved;
  });
}
