/*
 * Reads a JSON text with recursive calls that share one cursor, FPos, and fill a vector of nodes
 * linked by index. Parse resets that state and puts the root at index 0. Value then picks a reader
 * by the first character, and Container calls Value again for each member or element. A reader
 * that returns false stops the whole parse, leaving the cursor and the nodes half done. The nodes
 * hold views, so the text has to outlive their use. Unescape relies on String having checked the
 * escapes already.
 */
#include "emulator/emuFCM_Json.h"

namespace emu {

namespace {

// Bounds the recursion between Value and Container, and so the stack a body can use. The root has
// depth 0, so a value inside 100 containers is still read and one inside 101 is refused.
constexpr int kMaxDepth = 100;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at S[I] (I at the "u"), or -1.
int Unit(std::string_view S, size_t I) {
  if (I + 5 > S.size()) return -1;
  int v = 0;
  for (size_t k = 1; k <= 4; ++k) {
    const int h = Hex(S[I + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Picks the shortest form for C. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& O, uint32_t C) {
  if (C < 0x80) {
    O += static_cast<char>(C);
  } else if (C < 0x800) {
    O += static_cast<char>(0xC0 | (C >> 6));
    O += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    O += static_cast<char>(0xE0 | (C >> 12));
    O += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    O += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    O += static_cast<char>(0xF0 | (C >> 18));
    O += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    O += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    O += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at S[I], or 0.
size_t UTF8Length(std::string_view S, size_t I) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(S[I + k]); };
  const unsigned char c = b(0);
  // Tests the bound before it reads. b itself tests nothing, so b(1) below may only follow a
  // cont(1) that held.
  auto cont = [&](size_t k) { return I + k < S.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // F4 followed by 90 or more would lie above U+10FFFF.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void emuJsonDoc::Space() {
  while (FPos < FText.size() &&
         (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
    ++FPos;
}

// On success Out keeps both quotes and FPos is just past the closing one. Escaped lets later
// readers skip Unescape when there is nothing to undo.
bool emuJsonDoc::String(std::string_view& Out, bool& Escaped) {
  const size_t start = FPos++;  // at the quote
  Escaped = false;
  while (FPos < FText.size()) {
    const unsigned char c = static_cast<unsigned char>(FText[FPos]);
    if (c == '"') {
      Out = FText.substr(start, ++FPos - start);
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      Escaped = true;
      if (++FPos >= FText.size()) return false;
      const char e = FText[FPos];
      if (e == 'u') {
        const int u = Unit(FText, FPos);
        // A low surrogate may only come second, so one found here has no partner.
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        FPos += 5;
        if (u >= 0xD800 && u <= 0xDBFF) {  // a high surrogate wants its low one
          if (FPos + 1 >= FText.size() || FText[FPos] != '\\' || FText[FPos + 1] != 'u') return false;
          const int low = Unit(FText, FPos + 1);
          // Unit's -1 for bad digits is below 0xDC00 too, so this one test also refuses them.
          if (low < 0xDC00 || low > 0xDFFF) return false;
          FPos += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      ++FPos;
    } else if (c < 0x80) {
      ++FPos;
    } else {
      const size_t n = UTF8Length(FText, FPos);
      if (n == 0) return false;
      FPos += n;
    }
  }
  return false;
}

bool emuJsonDoc::Value(uint32_t Index, int Depth) {
  if (Depth > kMaxDepth || FPos >= FText.size()) return false;
  switch (FText[FPos]) {
    case '"': {
      std::string_view s;
      bool escaped;
      if (!String(s, escaped)) return false;
      FNodes[Index].Type = emuJsonNode::String;
      FNodes[Index].Text = s;
      FNodes[Index].ValueEscaped = escaped;
      return true;
    }
    case '{':
    case '[':
      return Container(Index, Depth);
    case 't':
      return Word(Index, "true", emuJsonNode::True);
    case 'f':
      return Word(Index, "false", emuJsonNode::False);
    case 'n':
      return Word(Index, "null", emuJsonNode::Null);
    default:
      return Number(Index);
  }
}

bool emuJsonDoc::Word(uint32_t Index, std::string_view W, emuJsonNode::Kind K) {
  // Near the end substr gives a shorter text, which cannot equal W. What follows the word is left
  // to the caller: "truex" fails there, where a comma, a closing bracket or the end is due.
  if (FText.substr(FPos, W.size()) != W) return false;
  FNodes[Index].Type = K;
  FNodes[Index].Text = FText.substr(FPos, W.size());
  FPos += W.size();
  return true;
}

bool emuJsonDoc::Container(uint32_t Index, int Depth) {
  const size_t start = FPos;
  const bool object = FText[FPos] == '{';
  const char close = object ? '}' : ']';
  FNodes[Index].Type = object ? emuJsonNode::Object : emuJsonNode::Array;
  ++FPos;
  Space();
  // Index 0 is the root and can't be a child, so 0 can stand for "no child yet".
  uint32_t last = 0;
  if (FPos < FText.size() && FText[FPos] == close) {
    ++FPos;
    FNodes[Index].Text = FText.substr(start, FPos - start);
    return true;
  }
  while (true) {
    // Descendants are stored between siblings, hence the links: [[1],2] puts the inner array at 1,
    // its 1 at 2 and the 2 at 3, with node 1's Next being 3. Adding a node may move the vector, so
    // nodes are reached by index and no reference is held across Value.
    const uint32_t child = static_cast<uint32_t>(FNodes.size());
    FNodes.emplace_back();
    if (object && !MemberName(child)) return false;
    if (!Value(child, Depth + 1)) return false;
    if (last == 0)
      FNodes[Index].Child = child;
    else
      FNodes[last].Next = child;
    last = child;
    Space();
    if (FPos >= FText.size()) return false;
    if (FText[FPos] == ',') {
      ++FPos;
      Space();
      // The next round must find a value, so a comma right before the closing bracket fails.
      continue;
    }
    if (FText[FPos] != close) return false;
    ++FPos;
    FNodes[Index].Text = FText.substr(start, FPos - start);
    return true;
  }
}

bool emuJsonDoc::MemberName(uint32_t Child) {
  if (FPos >= FText.size() || FText[FPos] != '"') return false;
  std::string_view key;
  bool escaped;
  if (!String(key, escaped)) return false;
  FNodes[Child].Key = key.substr(1, key.size() - 2);
  FNodes[Child].KeyEscaped = escaped;
  Space();
  if (FPos >= FText.size() || FText[FPos] != ':') return false;
  ++FPos;
  Space();
  return true;
}

bool emuJsonDoc::Digits() {
  const size_t from = FPos;
  while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
  return FPos > from;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool emuJsonDoc::Number(uint32_t Index) {
  const size_t start = FPos;
  if (FText[FPos] == '-') ++FPos;
  if (FPos >= FText.size()) return false;
  // A leading zero stands alone: "01" ends after the 0, and the caller refuses the 1 that is left.
  if (FText[FPos] == '0') {
    ++FPos;
  } else if (!Digits()) {
    return false;
  }
  if (FPos < FText.size() && FText[FPos] == '.') {
    ++FPos;
    if (!Digits()) return false;
  }
  if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
    ++FPos;
    if (FPos < FText.size() && (FText[FPos] == '+' || FText[FPos] == '-')) ++FPos;
    if (!Digits()) return false;
  }
  FNodes[Index].Type = emuJsonNode::Number;
  FNodes[Index].Text = FText.substr(start, FPos - start);
  return true;
}

// Must run before Root or At, since the root node is made here. Clearing the list makes pointers
// from an earlier Parse invalid. After false the nodes are incomplete and not to be used.
bool emuJsonDoc::Parse(std::string_view Text) {
  FNodes.clear();
  FNodes.emplace_back();
  FText = Text;
  FPos = 0;
  Space();
  if (!Value(0, 0)) return false;
  Space();
  return FPos == FText.size();
}

std::string emuJsonDoc::Unescape(std::string_view Raw) {
  std::string o;
  // Enough for the whole result, as no escape grows: six characters give at most three bytes, a
  // pair's twelve give four.
  o.reserve(Raw.size());
  for (size_t i = 0; i < Raw.size(); ++i) {
    if (Raw[i] != '\\' || i + 1 >= Raw.size()) {
      o += Raw[i];
      continue;
    }
    const char e = Raw[++i];
    switch (e) {
      case 'b':
        o += '\b';
        break;
      case 'f':
        o += '\f';
        break;
      case 'n':
        o += '\n';
        break;
      case 'r':
        o += '\r';
        break;
      case 't':
        o += '\t';
        break;
      case 'u': {
        uint32_t u = static_cast<uint32_t>(Unit(Raw, i));
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF && i + 6 < Raw.size() && Raw[i + 1] == '\\' && Raw[i + 2] == 'u') {
          const uint32_t low = static_cast<uint32_t>(Unit(Raw, i + 2));
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        AppendUTF8(o, u);
        break;
      }
      default:
        o += e;  // " \ /
    }
  }
  return o;
}

const emuJsonNode* emuJsonDoc::Find(const emuJsonNode& Object, std::string_view Name) const {
  const emuJsonNode* found = nullptr;
  for (uint32_t i = Object.Child; i != 0; i = FNodes[i].Next) {
    const emuJsonNode& n = FNodes[i];
    if (n.KeyEscaped ? Unescape(n.Key) == Name : n.Key == Name) found = &n;
  }
  return found;
}

}  // namespace emu
