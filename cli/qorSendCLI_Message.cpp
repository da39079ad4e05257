#include "cli/qorSendCLI_Message.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/qorCharset.h"
#include "google/qorHTTP_Google_FCMRules.h"

using nlohmann::json;

namespace {

// A tree of at most qorFCMMaxJSONDepth levels: deeper would overflow the
// stack of the recursive writer. The parser itself keeps its own stack.
json ParseJSON(const std::string& Text, const std::string& What) {
  // The parser takes a NUL byte for the end of the text, and would leave what follows unread.
  if (const size_t nul = Text.find('\0'); nul != std::string::npos)
    throw EqorSendInput(What + " is not JSON: a NUL byte at offset " + std::to_string(nul));
  try {
    return json::parse(Text, [&What](int Depth, json::parse_event_t Event, json&) {
      if ((Event == json::parse_event_t::object_start || Event == json::parse_event_t::array_start) &&
          Depth >= qorFCMMaxJSONDepth)
        throw EqorSendInput(What + " is " + qorFCMDepthProblem());
      return true;
    });
  } catch (const json::parse_error& e) {
    // The parser's text names the byte offset; the input's text stays out.
    std::string why = e.what();
    const size_t colon = why.find("parse error");
    throw EqorSendInput(What + " is not JSON: " + (colon == std::string::npos ? why : why.substr(colon)));
  }
}

// Trailing CR (files written on Windows) and blanks around a line, cut in
// place: the line is then moved on as the body.
void Trim(std::string& Text) {
  const size_t last = Text.find_last_not_of(" \t\r");
  if (last == std::string::npos) return Text.clear();
  Text.erase(last + 1);
  Text.erase(0, Text.find_first_not_of(" \t\r"));
}

// The one device token a body is addressed to, if any.
std::string TokenOf(const json& Body) {
  // operator[] on a const json needs the key to exist, so Body must have passed through
  // qorSendRequestBody.
  const auto& m = Body["message"];
  if (m.contains("token") && m["token"].is_string()) return m["token"].get<std::string>();
  return {};
}

// The non-blank lines of a reader, each made into one input.
class TLineInput : public TqorSendInputSource {
 public:
  TLineInput(TqorSendLineReader& In, bool ValidateOnly, int64_t Total)
      : FValidateOnly(ValidateOnly), FIn(In), FTotal(Total) {}
  bool Next(TqorSendInput& Input) override {
    std::string line;
    while (FIn.ReadLine(line)) {
      ++FLine;
      Input = TqorSendInput{};
      Input.Line = FLine;
      if (FIn.Overlong()) {
        Input.Invalid = "the line is " + std::to_string(FIn.Overlong()) + " bytes, over the limit of " +
                        std::to_string(FIn.MaxLine()) + " bytes: read past, not sent";
        return true;
      }
      Trim(line);
      if (line.empty()) continue;
      Make(line, Input);
      return true;
    }
    return false;
  }
  int64_t Total() const override { return FTotal; }

 protected:
  // Fills Body and Token, or Invalid; may take Line's text.
  virtual void Make(std::string& Line, TqorSendInput& Input) = 0;
  bool FValidateOnly;

 private:
  // Not owned: the reader has to outlive this source.
  TqorSendLineReader& FIn;
  int64_t FTotal;
  int64_t FLine = 0;
};

// Checks a line with the SAX parser instead of building a tree: whether it
// is one JSON object, whether that is a request body (an object under
// "message") or a bare message, the device token it names and the payload
// bytes FCM counts. Anything unusual (a key given twice, a "validate_only"
// already there, a "message" that is not an object, a payload value that is
// not a string, a payload over the limit) is left to the tree path, which
// explains it. Nesting deeper than qorFCMMaxJSONDepth stops the scan.
class TBodyScan : public nlohmann::json_sax<json> {
 public:
  bool Plain = true;        // false: take the tree path
  bool HasMessage = false;  // a request body, not a bare message
  bool TooDeep = false;
  bool Scan(const std::string& Line) { return json::sax_parse(Line, this) && Verdict(); }
  // Whether the line, read to its end, can go as it came.
  bool Verdict() const {
    return Plain && FTopObject &&
           qorFCMPayloadProblem(HasMessage ? FMessage.Bytes : FTop.Bytes, HasMessage ? FMessage.ToTopic : FTop.ToTopic)
               .empty();
  }
  // "token" of the message, when a string.
  std::string& Token() { return HasMessage ? FMessage.Token : FTop.Token; }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& Text) override {
    if (FKey == kToken) (FDepth == 1 ? FTop.Token : FMessage.Token) = Text;
    if (FCounting && FDepth == FCountDepth) FCounting->Bytes += Text.size();
    return Value(false);
  }
  bool start_object(std::size_t) override {
    if (FDepth == 0) FTopObject = true;
    if (FCounting) Plain = false;  // payload values are strings
    Value(true);
    return Open();
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (FCounting) Plain = false;
    Value(false);
    return Open();
  }
  bool end_array() override { return Close(); }
  bool key(string_t& Name) override {
    FKey = kOther;
    if (FCounting && FDepth == FCountDepth) FCounting->Bytes += Name.size();
    TMessage* of = FDepth == 1 ? &FTop : FDepth == 2 && FInMessage ? &FMessage : nullptr;
    if (of) {
      if (qorFCMPayloadMember(Name)) {
        FPending = of;
      } else if (Name == "topic" || Name == "condition") {
        of->ToTopic = true;
      }
    }
    if (FDepth == 1) {
      if (Name == "message") {
        FKey = kMessage;
        if (HasMessage) Plain = false;
        HasMessage = true;
      } else if (Name == "validate_only") {
        Plain = false;
      } else if (Name == "token") {
        FKey = kToken;
        if (FTopTokens++) Plain = false;
      }
    } else if (FDepth == 2 && FInMessage && Name == "token") {
      FKey = kToken;
      if (FMessageTokens++) Plain = false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    Plain = false;
    return false;
  }

 private:
  enum TKey { kOther, kMessage, kToken };
  // What is found of the top object as a message, and of "message".
  struct TMessage {
    std::string Token;
    size_t Bytes = 0;
    bool ToTopic = false;
  };
  bool Scalar() {
    if (FCounting) Plain = false;
    return Value(false);
  }
  bool Open() {
    if (++FDepth > qorFCMMaxJSONDepth) {
      TooDeep = true;
      return false;
    }
    return true;
  }
  bool Close() {
    if (--FDepth < FCountDepth) FCounting = nullptr;
    return true;
  }
  // Called for every value; IsObject tells whether it opens an object.
  bool Value(bool IsObject) {
    if (FDepth == 0 && !IsObject) Plain = false;
    if (FPending) {
      // A payload member: its keys and values count, one level down.
      if (IsObject) {
        FCounting = FPending;
        FCountDepth = FDepth + 1;
      } else {
        Plain = false;
      }
      FPending = nullptr;
    }
    if (FDepth == 1) {
      if (FKey == kMessage) {
        if (!IsObject) Plain = false;
        FInMessage = IsObject;
      } else {
        FInMessage = false;
      }
    }
    FKey = kOther;
    return true;
  }
  int FDepth = 0;
  bool FTopObject = false;
  bool FInMessage = false;
  int FTopTokens = 0, FMessageTokens = 0;
  TMessage FTop, FMessage;
  TMessage* FPending = nullptr;   // the payload member whose value comes next
  TMessage* FCounting = nullptr;  // inside a payload member
  int FCountDepth = 0;            // the depth of its keys
  TKey FKey = kOther;
};

// Feeds a TBodyScan the events of a line in the JSON the campaigns hold,
// without the library's lexer, which is most of a line's cost. It reads
// only a part of JSON, in the library's order of events: ASCII text, the
// short escapes, numbers, literals. At anything else (a \\u escape, a byte
// over 0x7f, a byte the grammar does not allow there) it gives up, and the
// library reads the line again from its start, as it always has.
class TPlainLexer {
 public:
  enum TResult { lrDone, lrStopped, lrNotMine };
  TPlainLexer(const std::string& Line, TBodyScan& Scan) : FAt(Line.c_str()), FScan(Scan) {}
  // lrStopped: a handler refused an event (nesting too deep). Line holds no NUL.
  TResult Run() {
    Blanks();
    if (*FAt != '{') return lrNotMine;  // other tops (and a BOM) are rare
    std::string open;                   // '{' or '[' per level
  value:
    Blanks();
    switch (*FAt) {
      case '{':
        ++FAt;
        if (!FScan.start_object(std::size_t(-1))) return lrStopped;
        Blanks();
        if (*FAt == '}') {
          ++FAt;
          if (!FScan.end_object()) return lrStopped;
          goto after;
        }
        open += '{';
        goto key;
      case '[':
        ++FAt;
        if (!FScan.start_array(std::size_t(-1))) return lrStopped;
        Blanks();
        if (*FAt == ']') {
          ++FAt;
          if (!FScan.end_array()) return lrStopped;
          goto after;
        }
        open += '[';
        goto value;
      case '"':
        if (!String()) return lrNotMine;
        if (!FScan.string(FText)) return lrStopped;
        goto after;
      case 't':
        if (!Literal("true")) return lrNotMine;
        if (!FScan.boolean(true)) return lrStopped;
        goto after;
      case 'f':
        if (!Literal("false")) return lrNotMine;
        if (!FScan.boolean(false)) return lrStopped;
        goto after;
      case 'n':
        if (!Literal("null")) return lrNotMine;
        if (!FScan.null()) return lrStopped;
        goto after;
      default:
        // The scan takes every number alike.
        if (!Number()) return lrNotMine;
        if (!FScan.number_unsigned(0)) return lrStopped;
        goto after;
    }
  key:
    Blanks();
    if (*FAt != '"' || !String()) return lrNotMine;
    if (!FScan.key(FText)) return lrStopped;
    Blanks();
    if (*FAt++ != ':') return lrNotMine;
    goto value;
  after:
    Blanks();
    if (open.empty()) return *FAt ? lrNotMine : lrDone;
    if (*FAt == ',') {
      ++FAt;
      if (open.back() == '{') goto key;
      goto value;
    }
    if (*FAt != (open.back() == '{' ? '}' : ']')) return lrNotMine;
    ++FAt;
    if (!(open.back() == '{' ? FScan.end_object() : FScan.end_array())) return lrStopped;
    open.pop_back();
    goto after;
  }

 private:
  void Blanks() {
    while (*FAt == ' ' || *FAt == '\t' || *FAt == '\n' || *FAt == '\r') ++FAt;
  }
  bool Literal(std::string_view Word) {
    if (std::strncmp(FAt, Word.data(), Word.size()) != 0) return false;
    FAt += Word.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    if (*FAt == '-') ++FAt;
    if (*FAt == '0') {
      ++FAt;
    } else if (Digit(*FAt)) {
      while (Digit(*FAt)) ++FAt;
    } else {
      return false;
    }
    if (*FAt == '.') {
      if (!Digit(*++FAt)) return false;
      while (Digit(*FAt)) ++FAt;
    }
    if (*FAt == 'e' || *FAt == 'E') {
      ++FAt;
      if (*FAt == '+' || *FAt == '-') ++FAt;
      if (!Digit(*FAt)) return false;
      while (Digit(*FAt)) ++FAt;
    }
    return true;
  }
  // The text of a string (at its quote) into FText, its escapes undone.
  bool String() {
    FText.clear();
    for (const char* from = ++FAt;;) {
      while (Plain(*FAt)) ++FAt;
      FText.append(from, FAt);
      if (*FAt == '"') {
        ++FAt;
        return true;
      }
      if (*FAt != '\\') return false;  // a control byte, a byte over 0x7f, the end of the line
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      const size_t which = kFrom.find(*++FAt);
      if (!*FAt || which == std::string_view::npos) return false;
      FText += kTo[which];
      from = ++FAt;
    }
  }
  // A byte a string holds as it is.
  static bool Plain(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7f && u != '"' && u != '\\';
  }

  const char* FAt;
  TBodyScan& FScan;
  std::string FText;  // kept between strings: no allocation per string
};

class TJsonlInput : public TLineInput {
 public:
  TJsonlInput(TqorSendLineReader& In, bool ValidateOnly, int64_t Total, bool LibraryLexer)
      : TLineInput(In, ValidateOnly, Total), FLibraryLexer(LibraryLexer) {}

 protected:
  void Make(std::string& Line, TqorSendInput& Input) override {
    // The common case: the line goes out as it came, unparsed into a tree.
    // A NUL ends the text for the parser: such a line goes the tree path,
    // which refuses it.
    TBodyScan fast, slow;
    TBodyScan* found = &fast;
    bool plain = false;
    if (Line.find('\0') == std::string::npos) {
      switch (FLibraryLexer ? TPlainLexer::lrNotMine : TPlainLexer(Line, fast).Run()) {
        case TPlainLexer::lrDone:
          plain = fast.Verdict();
          break;
        case TPlainLexer::lrStopped:
          break;
        case TPlainLexer::lrNotMine:
          found = &slow;
          plain = slow.Scan(Line);
          break;
      }
    }
    TBodyScan& scan = *found;
    if (plain) {
      std::string& b = Input.Body;
      if (FValidateOnly) b = "{\"validate_only\":true,";
      if (scan.HasMessage) {
        if (FValidateOnly)
          b.append(Line, 1, std::string::npos);
        else
          b = std::move(Line);
      } else {
        b += FValidateOnly ? "\"message\":" : "{\"message\":";
        b += Line;
        b += '}';
      }
      Input.Token = std::move(scan.Token());
      CheckTokenLength(Input);
      return;
    }
    if (scan.TooDeep) {
      Input.Invalid = "the line is " + qorFCMDepthProblem();
      return;
    }
    try {
      json body = qorSendRequestBody(ParseJSON(Line, "the line"));
      Input.Token = TokenOf(body);
      if (const std::string problem = qorFCMCheckPayload(body["message"]); !problem.empty())
        throw EqorSendInput(problem);
      Input.Body = qorSendBodyText(std::move(body), FValidateOnly);
      CheckTokenLength(Input);
    } catch (const EqorSendInput& e) {
      Input.Invalid = e.what();
    }
  }

 private:
  bool FLibraryLexer;
  // A token far longer than FCM's is no token. Its other characters are
  // FCM's to judge: the line is JSON, and the token reaches it escaped.
  static void CheckTokenLength(TqorSendInput& Input) {
    if (Input.Token.size() <= qorFCMMaxTokenBytes) return;
    Input.Invalid = qorFCMCheckToken(Input.Token);
    Input.Body.clear();
    Input.Token.clear();
  }
};

class TTokenListInput : public TLineInput {
 public:
  TTokenListInput(TqorSendLineReader& In, json Template, bool ValidateOnly, int64_t Total)
      : TLineInput(In, ValidateOnly, Total), FTemplate(std::move(Template)) {}

 protected:
  void Make(std::string& Line, TqorSendInput& Input) override {
    Input.Invalid = qorFCMCheckToken(Line);
    // An overlong one is not repeated in the output.
    if (Line.size() <= qorFCMMaxTokenBytes) Input.Token = Line;
    if (!Input.Invalid.empty()) return;
    // Made at the first token to send, where a template that cannot be
    // written raised before.
    if (!FSplice) FSplice.emplace(FTemplate, FValidateOnly);
    Input.Body = FSplice->Body(Line);
  }

 private:
  json FTemplate;
  std::optional<TqorSendTokenSplice> FSplice;
};

class TFixedInput : public TqorSendInputSource {
 public:
  explicit TFixedInput(std::vector<TqorSendInput> Inputs) : FInputs(std::move(Inputs)) {}
  bool Next(TqorSendInput& Input) override {
    if (FNext >= FInputs.size()) return false;
    Input = std::move(FInputs[FNext++]);
    return true;
  }
  int64_t Total() const override { return static_cast<int64_t>(FInputs.size()); }

 private:
  std::vector<TqorSendInput> FInputs;
  size_t FNext = 0;
};

}  // namespace

TqorSendCancel::TqorSendCancel() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FFd < 0) throw EqorSendInput(std::string("cannot make an event for Ctrl-C: ") + std::strerror(errno));
}

TqorSendCancel::~TqorSendCancel() { ::close(FFd); }

void TqorSendCancel::Cancel() {
  const uint64_t one = 1;
  (void)!::write(FFd, &one, sizeof one);
}

TqorSendLineReader::TqorSendLineReader(const std::string& Flag, const std::string& FileName,
                                       const TqorSendCancel* Cancel, size_t MaxLine)
    : FCancel(Cancel), FFlag(Flag), FName(FileName == "-" ? "(standard input)" : FileName), FMaxLine(MaxLine) {
  if (FileName == "-") {
    FFd = STDIN_FILENO;
  } else {
    FFd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw EqorSendInput(Flag + ": cannot open \"" + FileName + "\": " + std::strerror(errno));
    FOwnFd = true;
  }
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    if (FOwnFd) ::close(FFd);
    throw EqorSendInput(Flag + ": " + std::strerror(errno));
  }
}

TqorSendLineReader::~TqorSendLineReader() {
  if (FOwnFd) ::close(FFd);
  ::close(FWake);
}

void TqorSendLineReader::Cancel() {
  // An eventfd takes exactly eight bytes. ReadLine does not read the counter back, so a cancel
  // lasts and each later poll sees it.
  const uint64_t one = 1;
  (void)!::write(FWake, &one, sizeof one);
}

bool TqorSendLineReader::Fill() {
  for (;;) {
    pollfd p[3] = {{FFd, POLLIN, 0}, {FWake, POLLIN, 0}, {FCancel ? FCancel->Fd() : -1, POLLIN, 0}};
    int ready = ::poll(p, 3, 0);
    if (ready == 0) {
      if (FOnWait) FOnWait();
      ready = ::poll(p, 3, -1);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      FError = FFlag + ": " + std::strerror(errno);
      return false;
    }
    if (p[1].revents || p[2].revents) {
      FCancelled = true;  // read no further
      return false;
    }
    const size_t had = FBuffer.size();
    FBuffer.resize(had + FChunkBytes);
    const ssize_t n = ::read(FFd, FBuffer.data() + had, FChunkBytes);
    FBuffer.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      FError = FFlag + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) FEnd = true;
    return true;
  }
}

bool TqorSendLineReader::ReadLine(std::string& Line) {
  FOverlong = 0;
  uint64_t skipped = 0;  // bytes of an overlong line read past so far
  size_t from = FPos;    // where the LF search goes on
  for (;;) {
    const size_t lf = FBuffer.find('\n', from);
    if (lf != std::string::npos) {
      const size_t length = lf - FPos;
      if (skipped || length > FMaxLine) {
        FOverlong = skipped + length;
        Line.clear();
      } else {
        Line.assign(FBuffer, FPos, length);
      }
      FPos = lf + 1;
      return true;
    }
    if (skipped || FBuffer.size() - FPos > FMaxLine) {
      // Too long to be a line: keep only its count.
      skipped += FBuffer.size() - FPos;
      FBuffer.clear();
      FPos = 0;
    }
    if (FEnd) {
      if (skipped) {
        FOverlong = skipped;
        Line.clear();
        return true;
      }
      if (FPos >= FBuffer.size()) return false;
      Line.assign(FBuffer, FPos, std::string::npos);  // a last line without LF
      FPos = FBuffer.size();
      return true;
    }
    FBuffer.erase(0, FPos);
    FPos = 0;
    from = FBuffer.size();
    if (!Fill()) return false;
  }
}

bool TqorSendLineReader::ReadAll(std::string& Text) {
  for (;;) {
    if (FBuffer.size() - FPos > FMaxLine) {
      FError = FFlag + " " + FName + ": more than " + std::to_string(FMaxLine) +
               " bytes before its end; nothing longer is read";
      return false;
    }
    if (FEnd) break;
    if (!Fill()) return false;
  }
  Text.assign(FBuffer, FPos, std::string::npos);
  FBuffer.clear();
  FPos = 0;
  return true;
}

std::string qorReadSendFile(const std::string& Flag, const std::string& FileName, const TqorSendCancel* Cancel) {
  TqorSendLineReader in(Flag, FileName, Cancel);
  std::string text;
  if (in.ReadAll(text)) return text;
  if (in.Cancelled()) throw EqorSendReadCancelled(Flag + ": interrupted while reading " + FileName);
  throw EqorSendInput(in.Error());
}

// Makes both accepted forms into one: {"token":"t"} comes back as {"message":{"token":"t"}}, and a
// full request body comes back unchanged. Later code may then take "message" to be an object.
json qorSendRequestBody(json Value) {
  if (!Value.is_object()) throw EqorSendInput("want a JSON object: a request body {\"message\": {...}} or a message");
  if (Value.contains("message")) {
    if (!Value["message"].is_object()) throw EqorSendInput("\"message\" is not an object");
    return Value;
  }
  return json{{"message", std::move(Value)}};
}

json qorSendTemplate(const TqorSendCLI_Options& O, const std::string& PayloadText, const TqorSendCancel* Cancel) {
  json body =
      PayloadText.empty() ? json{{"message", json::object()}} : qorSendRequestBody(ParseJSON(PayloadText, "--payload"));
  for (const std::string& token : O.Tokens)
    if (const std::string problem = qorFCMCheckToken(token); !problem.empty())
      throw EqorSendInput("--token: " + problem + "; nothing was sent");
  json& m = body["message"];
  auto setTarget = [&m](const char* Name, const std::string& Value) {
    for (const char* t : {"token", "topic", "condition"}) m.erase(t);
    m[Name] = Value;
  };
  if (O.Tokens.size() == 1) setTarget("token", O.Tokens.front());
  if (!O.Topic.empty()) setTarget("topic", O.Topic);
  if (!O.Condition.empty()) setTarget("condition", O.Condition);
  if (O.Title) m["notification"]["title"] = *O.Title;
  if (O.Body) m["notification"]["body"] = *O.Body;
  for (const std::string& kv : O.Data) {
    const size_t eq = kv.find('=');
    // FCM's data values are strings only.
    m["data"][kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!O.AndroidPriority.empty()) m["android"]["priority"] = O.AndroidPriority;
  if (!O.ApnsJsonFile.empty()) {
    json apns = ParseJSON(qorReadSendFile("--apns-json", O.ApnsJsonFile, Cancel), "--apns-json " + O.ApnsJsonFile);
    if (!apns.is_object()) throw EqorSendInput("--apns-json " + O.ApnsJsonFile + " is not a JSON object");
    m["apns"] = std::move(apns);
  }
  // As it will go: to each token of a list, whatever target the payload names.
  const bool toTokens = !O.TokensFile.empty() || !O.Tokens.empty();
  const std::string problem = toTokens ? qorFCMPayloadProblem(qorFCMPayloadBytes(m), false) : qorFCMCheckPayload(m);
  if (!problem.empty()) throw EqorSendInput("the message cannot go: " + problem + "; nothing was sent");
  return body;
}

json qorSendWithToken(const json& Body, const std::string& Token) {
  json out = Body;
  json& m = out["message"];
  m.erase("topic");
  m.erase("condition");
  m["token"] = Token;
  return out;
}

std::string qorSendBodyText(json Body, bool ValidateOnly) {
  if (ValidateOnly) Body["validate_only"] = true;
  try {
    return Body.dump();
  } catch (const json::type_error&) {
    // Text from the command line that is not UTF-8.
    throw EqorSendInput("the message holds text that is not UTF-8");
  }
}

TqorSendTokenSplice::TqorSendTokenSplice(const json& Template, bool ValidateOnly) {
  // A stand-in token found once in the text can only be the token's value:
  // outside strings JSON has no quotes, inside them each is escaped.
  for (int i = 0;; ++i) {
    const std::string mark = "pellucast-token-" + std::to_string(i);
    const std::string text = qorSendBodyText(qorSendWithToken(Template, mark), ValidateOnly);
    const std::string quoted = '"' + mark + '"';
    const size_t at = text.find(quoted);
    if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) continue;
    FHead = text.substr(0, at);
    FTail = text.substr(at + quoted.size());
    return;
  }
}

std::string TqorSendTokenSplice::Body(std::string_view Token) const {
  std::string out;
  out.reserve(FHead.size() + Token.size() + 2 + FTail.size());
  out += FHead;
  // Device tokens are plain ASCII; anything else is escaped as the tree would write it.
  if (std::all_of(Token.begin(), Token.end(), [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; })) {
    out += '"';
    out += Token;
    out += '"';
  } else {
    try {
      out += json(std::string(Token)).dump();
    } catch (const json::type_error&) {
      throw EqorSendInput("the message holds text that is not UTF-8");
    }
  }
  out += FTail;
  return out;
}

std::unique_ptr<TqorSendInputSource> qorJsonlInput(TqorSendLineReader& In, bool ValidateOnly, int64_t Total,
                                                   bool LibraryLexer) {
  return std::make_unique<TJsonlInput>(In, ValidateOnly, Total, LibraryLexer);
}

std::unique_ptr<TqorSendInputSource> qorTokenListInput(TqorSendLineReader& In, json Template, bool ValidateOnly,
                                                       int64_t Total) {
  return std::make_unique<TTokenListInput>(In, std::move(Template), ValidateOnly, Total);
}

std::unique_ptr<TqorSendInputSource> qorFixedInput(std::vector<TqorSendInput> Inputs) {
  return std::make_unique<TFixedInput>(std::move(Inputs));
}

int64_t qorCountInputLines(const std::string& FileName) {
  struct stat st {};
  if (FileName == "-" || stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Counted in chunks: a line counts once it holds anything but blanks.
  int64_t n = 0;
  bool filled = false;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    // By line ends: a line's first bytes nearly always tell it is filled.
    for (const char *at = chunk, *end = chunk + got; at < end;) {
      const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* stop = lf ? lf : end;
      for (; !filled && at < stop; ++at) filled = *at != ' ' && *at != '\t' && *at != '\r';
      if (!lf) break;
      n += filled;
      filled = false;
      at = lf + 1;
    }
  }
  ::close(fd);
  return n + filled;
}

const char* qorSendStatusText(TqorSendStatus Status) {
  switch (Status) {
    case ssSent:
      return "sent";
    case ssFailed:
      return "failed";
    case ssInvalid:
      return "invalid";
    case ssUnknown:
      return "unknown";
    case ssCancelled:
      return "cancelled";
  }
  return "failed";
}

void qorSetSendError(const TqorFCMError& Error, TqorSendResult& R) {
  R.ErrorStatus = Error.Status;
  R.ErrorCode = Error.Codes.empty() ? std::string() : Error.Codes.front();
  R.FieldViolations = nullptr;
  if (!Error.FieldViolations.empty()) {
    R.FieldViolations = json::array();
    for (const auto& v : Error.FieldViolations)
      R.FieldViolations.push_back({{"field", v.Field}, {"description", v.Description}});
  }
  // Without a reply there is nothing to explain: the message says what failed.
  R.Explanation = R.HTTPStatus ? qorExplainFCMError(Error, R.HTTPStatus) : std::string();
}

void qorParseFCMError(const std::string& ReplyBody, TqorSendResult& R) {
  TqorFCMError e;
  if (qorReadFCMError(ReplyBody, e))
    R.Message = e.Message;
  else
    R.Message = ReplyBody.substr(0, 500);
  R.RemoveToken = qorFCMTokenToRemove(e);
  qorSetSendError(e, R);
}

namespace {

// Printable ASCII without quote or backslash: written as it is in JSON.
bool PlainText(const std::string& Text) {
  // Bytes above 0x7f fail on both kinds of platform: as a signed char they are below 0x20, as an
  // unsigned one above 0x7e.
  for (const char c : Text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::string qorSendResultLine(const TqorSendResult& R, bool ValidateOnly) {
  const char* status = R.Status == ssSent && ValidateOnly ? "validated" : qorSendStatusText(R.Status);
  // A message sent, the line nearly every input gets, written straight in
  // the layout of the tree below (keys in order); texts that need escaping
  // go through the tree.
  if (R.Status == ssSent && PlainText(R.Token) && PlainText(R.Name)) {
    std::string out;
    out.reserve(64 + R.Token.size() + R.Name.size());
    out += '{';
    if (R.HTTPStatus) {
      out += "\"http\":";
      out += std::to_string(R.HTTPStatus);
      out += ',';
    }
    out += "\"line\":";
    out += std::to_string(R.Line);
    out += ",\"name\":\"";
    out += R.Name;
    out += "\",\"retries\":";
    out += std::to_string(R.Retries);
    out += ",\"status\":\"";
    out += status;
    out += '"';
    if (!R.Token.empty()) {
      out += ",\"token\":\"";
      out += R.Token;
      out += '"';
    }
    out += '}';
    return out;
  }
  json line{{"line", R.Line}, {"status", status}};
  if (R.HTTPStatus) line["http"] = R.HTTPStatus;
  if (!R.Token.empty()) line["token"] = R.Token;
  if (R.Status == ssSent) {
    line["name"] = R.Name;
  } else {
    json err{{"message", R.Message}};
    if (!R.ErrorStatus.empty()) err["status"] = R.ErrorStatus;
    if (!R.ErrorCode.empty()) err["errorCode"] = R.ErrorCode;
    if (!R.FieldViolations.is_null()) err["fieldViolations"] = R.FieldViolations;
    if (R.Status == ssUnknown)
      err["explanation"] =
          "The request left but no answer came: it may have been delivered. Not resent unless --resend-unknown is "
          "given.";
    else if (R.Status == ssFailed && !R.Explanation.empty())
      err["explanation"] = R.Explanation;
    line["error"] = std::move(err);
  }
  line["retries"] = R.Retries;
  // Invalid UTF-8 from an input must not stop the output.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}
