#include "common/qorBase_Classes.h"

#include <cxxabi.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

std::string qorFormat(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  va_list copy;
  // The measuring pass uses up the list it is given, so it works on a copy and leaves args for the
  // real write.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating null, so the buffer is one longer for the write and is
    // then cut back to n. An empty result or a formatting error returns an empty string.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), Fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

void qorRaiseInvalidInteger(const std::string& S) {
  throw EConvertError(qorFormat("'%s' is not a valid integer value", S.c_str()));
}

// Value is written only on success. Blanks may lead but not trail, since any character that is not
// a digit of the base ends the parse with false.
bool TryStrToInt64(const std::string& S, int64_t& Value) {
  size_t i = 0;
  while (i < S.size() && (S[i] == ' ' || S[i] == '\t')) ++i;
  bool negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
    negative = S[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < S.size() && S[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < S.size() && (S[i] == 'x' || S[i] == 'X')) {
    base = 16;
    ++i;
  }
  // A sign or prefix with no digit after it, such as "-" or "0x", is no number.
  if (i >= S.size()) return false;
  // Accumulate as unsigned so that INT64_MIN is representable.
  uint64_t acc = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < S.size(); ++i) {
    const char c = S[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Tests before multiplying, so acc never wraps. With limit 9223372036854775807 and acc
    // 922337203685477580, a next digit 7 passes, while 8 lowers the quotient to 922337203685477579
    // and is refused.
    if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so it is picked out rather than negated.
  if (negative)
    Value = acc == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(acc);
  else
    Value = static_cast<int64_t>(acc);
  return true;
}

int64_t StrToInt64(const std::string& S) {
  int64_t v = 0;
  if (!TryStrToInt64(S, v)) qorRaiseInvalidInteger(S);
  return v;
}

int StrToInt(const std::string& S) {
  const int64_t v = StrToInt64(S);
  // A value that fits 64 bits but not int, such as 2147483648, raises the same error as malformed
  // text.
  if (v < INT_MIN || v > INT_MAX) qorRaiseInvalidInteger(S);
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------

std::string TqorPersistent::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Reached when a derived Assign does not know the source. The source then gets its turn through
// AssignTo, and unless its class overrides that, the base version raises.
void TqorPersistent::Assign(const TqorPersistent& Source) { Source.AssignTo(*this); }

void TqorPersistent::AssignTo(TqorPersistent& Dest) const {
  throw EConvertError(qorFormat("Cannot assign a %s to a %s", ClassName().c_str(), Dest.ClassName().c_str()));
}

// ---------------------------------------------------------------------------

TqorComponent_Base::TqorComponent_Base(TqorComponent_Base* AOwner) {
  (void)AOwner;  // ownership is taken by InsertComponent, which sets FOwner
}

TqorComponent_Base::~TqorComponent_Base() {
  // Release owned components in reverse order of insertion.
  while (!FComponents.empty()) FComponents.pop_back();
}

std::string TqorComponent_Base::Version() const { return PELLUCAST_VERSION; }

// ---------------------------------------------------------------------------

std::vector<std::string> qorSplitLines(std::string_view Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < Text.size()) {
    const char c = Text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(Text.substr(start, i - start));
      // Steps over the LF of a CR LF pair so that it ends one line, not two: "a\r\n\nb" gives "a",
      // "" and "b".
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < Text.size()) lines.emplace_back(Text.substr(start));
  return lines;
}

void TqorStringList::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorStringList*>(&Source)) {
    // Only the lines are copied; this list keeps its own delimiter.
    if (s != this) FLines = s->FLines;
    return;
  }
  TqorPersistent::Assign(Source);
}

std::string TqorStringList::Text() const {
  std::string out;
  for (const auto& l : FLines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void TqorStringList::SetText(std::string_view Value) { FLines = qorSplitLines(Value); }

std::string TqorStringList::DelimitedText() const {
  // Without quotes, a list of one empty line would read the same as an empty list.
  if (FLines.size() == 1 && FLines[0].empty()) return "\"\"";
  std::string out;
  bool first = true;
  for (const auto& l : FLines) {
    if (!first) out += FDelimiter;
    first = false;
    bool quote = false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare below the
    // space and force quotes.
    for (unsigned char c : l) {
      if (c <= ' ' || c == '"' || c == static_cast<unsigned char>(FDelimiter)) {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += l;
      continue;
    }
    out += '"';
    for (char c : l) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

void TqorStringList::SetDelimitedText(std::string_view Value) {
  FLines.clear();
  size_t i = 0;
  // Stops at the delimiter even when that is itself a blank, so the separator is left for the loop
  // to consume.
  auto skipBlanks = [&] {
    while (i < Value.size() && static_cast<unsigned char>(Value[i]) <= ' ' && Value[i] != FDelimiter) ++i;
  };
  skipBlanks();
  while (i < Value.size()) {
    std::string item;
    if (Value[i] == '"') {
      ++i;
      while (i < Value.size()) {
        if (Value[i] == '"') {
          // A doubled quote stands for one quote inside the item; a single one closes it. An item
          // never closed runs to the end of the text.
          if (i + 1 < Value.size() && Value[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += Value[i++];
      }
      // anything up to the next delimiter belongs to this item too
      while (i < Value.size() && Value[i] != FDelimiter && static_cast<unsigned char>(Value[i]) > ' ')
        item += Value[i++];
    } else {
      while (i < Value.size() && Value[i] != FDelimiter && static_cast<unsigned char>(Value[i]) > ' ')
        item += Value[i++];
    }
    // Blanks end an unquoted item as the delimiter does, so "a b" gives two lines even when the
    // delimiter is a comma.
    FLines.push_back(std::move(item));
    skipBlanks();
    if (i < Value.size() && Value[i] == FDelimiter) {
      ++i;
      skipBlanks();
      // A delimiter at the very end still announces an item: with a comma, "a," gives "a" and an
      // empty line.
      if (i >= Value.size()) FLines.emplace_back();
    }
  }
}

std::string EConnectError::Details() const {
  // A colon in the host marks an IPv6 address; the brackets keep its colons apart from the port's,
  // as in "[::1]:443".
  const bool v6 = FHost.find(':') != std::string::npos;
  std::string d = (v6 ? "[" + FHost + "]" : FHost) + ":" + std::to_string(FPort);
  if (!FCause.empty()) d += ": " + FCause;
  return d;
}
