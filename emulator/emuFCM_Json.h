// A JSON reader for the send path: one pass over the body into a flat list of
// nodes that point into it, no copies of keys or values, and a list that a
// thread keeps from one request to the next. It takes what RFC 8259 takes
// (UTF-8 checked, escapes and surrogate pairs checked) and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct emuJsonNode {
  enum Kind : uint8_t { Null, False, True, Number, String, Array, Object };
  Kind Type = Null;
  bool KeyEscaped = false, ValueEscaped = false;
  uint32_t Next = 0;      // the next member or element; 0: none
  uint32_t Child = 0;     // the first member or element; 0: none
  std::string_view Key;   // a member's name as written, without its quotes
  std::string_view Text;  // the value as written (a string with its quotes)
  std::string_view Raw() const { return Type == String ? Text.substr(1, Text.size() - 2) : Text; }
};

class emuJsonDoc {
 public:
  // False when Text is not one JSON value (with white space around it).
  bool Parse(std::string_view Text);
  const emuJsonNode& Root() const { return FNodes[0]; }
  const emuJsonNode& At(uint32_t I) const { return FNodes[I]; }
  // A member's name and a string's value with their escapes read.
  static std::string Unescape(std::string_view Raw);
  std::string Key(const emuJsonNode& N) const { return N.KeyEscaped ? Unescape(N.Key) : std::string(N.Key); }
  std::string Str(const emuJsonNode& N) const { return N.ValueEscaped ? Unescape(N.Raw()) : std::string(N.Raw()); }
  // The last member of Object named Name, or nullptr.
  const emuJsonNode* Find(const emuJsonNode& Object, std::string_view Name) const;

 private:
  // One value at FPos into FNodes[Index], each kind by its own step.
  bool Value(uint32_t Index, int Depth);
  bool Container(uint32_t Index, int Depth);
  bool MemberName(uint32_t Child);  // "name": of an object's member
  bool Word(uint32_t Index, std::string_view W, emuJsonNode::Kind K);
  bool Number(uint32_t Index);
  bool Digits();
  bool String(std::string_view& Out, bool& Escaped);
  void Space();
  std::vector<emuJsonNode> FNodes;
  std::string_view FText;
  size_t FPos = 0;
};

}  // namespace emu
