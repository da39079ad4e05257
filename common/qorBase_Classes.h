#pragma once
// Base classes every component and option object stands on: the general
// exception and its named kinds, persistent objects with Assign, components
// with an optional owner, and line lists.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// printf-style formatting into a std::string (the texts of the system use %s/%d).
std::string qorFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

// The general exception class; every exception the components raise derives from it.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
  const char* Message() const noexcept { return what(); }
};

// Conversion errors: Assign between unrelated classes, integer conversion.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A file that cannot be opened for reading.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// A file that cannot be created or written.
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
};

// The TLS library could not be initialised.
class EOpenSSLLoadError : public Exception {
 public:
  using Exception::Exception;
};

// A failure of the HTTP/2 engine.
class EHTTP2Error : public Exception {
 public:
  using Exception::Exception;
};

// "Cannot connect to server." with where and why: the message stays the
// fixed text, the details are for whoever shows it to a person.
class EConnectError : public Exception {
 public:
  EConnectError(std::string Host, int Port, std::string Cause)
      : Exception("Cannot connect to server."), FHost(std::move(Host)), FPort(Port), FCause(std::move(Cause)) {}
  const std::string& Host() const { return FHost; }
  int Port() const { return FPort; }
  // What went wrong: refused, name not found, proxy refusal, TLS
  // verification failure with its reason, no h2, time-out.
  const std::string& Cause() const { return FCause; }
  // "host:port: cause", the host in brackets when it is an IPv6 address.
  std::string Details() const;

 private:
  std::string FHost;
  int FPort;
  std::string FCause;
};

// A sign-in or token exchange that failed: the request stops before anything
// goes to the API. Error and ErrorDescription as the token endpoint or the
// sign-in redirect gave them; the message says it for a person.
class EAuthenticationError : public Exception {
 public:
  EAuthenticationError(const std::string& Msg, std::string Error, std::string ErrorDescription)
      : Exception(Msg), FError(std::move(Error)), FErrorDescription(std::move(ErrorDescription)) {}
  const std::string& Error() const { return FError; }
  const std::string& ErrorDescription() const { return FErrorDescription; }

 private:
  std::string FError;
  std::string FErrorDescription;
};

// Raised by StrToInt and friends: "'%s' is not a valid integer value".
[[noreturn]] void qorRaiseInvalidInteger(const std::string& S);
// Decimal integer conversion in the platform's manner (leading blanks and sign,
// hexadecimal after "$", "0x"/"0X" or "x"/"X"); throws EConvertError otherwise.
int64_t StrToInt64(const std::string& S);
int StrToInt(const std::string& S);
bool TryStrToInt64(const std::string& S, int64_t& Value);

// Persistent objects copy their values with Assign. A class accepts sources of
// its own kind and hands any other to the base, which raises the conversion
// error "Cannot assign a %s to a %s".
class TqorPersistent {
 public:
  TqorPersistent() = default;
  TqorPersistent(const TqorPersistent&) = delete;
  TqorPersistent& operator=(const TqorPersistent&) = delete;
  virtual ~TqorPersistent() = default;

  virtual void Assign(const TqorPersistent& Source);
  // The class name as written in the source (used in the conversion error).
  std::string ClassName() const;

 protected:
  // Called by Assign when this class does not know Source: lets the source
  // copy itself into Dest, or raises the conversion error.
  virtual void AssignTo(TqorPersistent& Dest) const;
};

// A non-visual component with an optional owner. An owner releases the
// components it owns when it is released itself.
class TqorComponent_Base : public TqorPersistent {
 public:
  explicit TqorComponent_Base(TqorComponent_Base* AOwner = nullptr);
  ~TqorComponent_Base() override;

  TqorComponent_Base* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  // A version string of these components; informational only.
  std::string Version() const;

  // Takes ownership of a component made without an owner.
  template <class T>
  T* InsertComponent(std::unique_ptr<T> Component) {
    T* raw = Component.get();
    raw->FOwner = this;
    FComponents.emplace_back(std::move(Component));
    return raw;
  }
  size_t ComponentCount() const { return FComponents.size(); }

 private:
  TqorComponent_Base* FOwner = nullptr;
  std::string FName;
  std::vector<std::unique_ptr<TqorComponent_Base>> FComponents;
};

// An ordered list of text lines. Text joins the lines, each followed by CR LF;
// SetText splits at CR LF, a lone CR or a lone LF, and a final line end adds no
// empty line.
class TqorStringList : public TqorPersistent {
 public:
  TqorStringList() = default;
  explicit TqorStringList(std::vector<std::string> Lines) : FLines(std::move(Lines)) {}

  void Assign(const TqorPersistent& Source) override;

  std::string Text() const;
  void SetText(std::string_view Value);

  // The lines joined by Delimiter; a line that contains a space, a control
  // character, the delimiter or a double quote is enclosed in double quotes
  // with inner double quotes doubled; a list of one empty line gives "".
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view Value);
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char Value) { FDelimiter = Value; }

  size_t Count() const { return FLines.size(); }
  bool Empty() const { return FLines.empty(); }
  const std::string& operator[](size_t Index) const { return FLines.at(Index); }
  std::string& operator[](size_t Index) { return FLines.at(Index); }
  void Add(std::string Line) { FLines.push_back(std::move(Line)); }
  void Clear() { FLines.clear(); }
  const std::vector<std::string>& Lines() const { return FLines; }
  auto begin() const { return FLines.begin(); }
  auto end() const { return FLines.end(); }
  bool operator==(const TqorStringList& Other) const { return FLines == Other.FLines; }

 private:
  std::vector<std::string> FLines;
  char FDelimiter = ' ';
};

// Splits text into lines by the line-list rule (CR LF, CR, LF; no empty line
// for a final line end).
std::vector<std::string> qorSplitLines(std::string_view Text);
