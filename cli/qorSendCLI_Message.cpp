#include "cli/qorSendCLI_Message.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qorFile.h"

using nlohmann::json;

namespace {

json ParseJSON(const std::string& Text, const std::string& What) {
  try {
    return json::parse(Text);
  } catch (const json::parse_error& e) {
    // The parser's text names the byte offset; the input's text stays out.
    std::string why = e.what();
    const size_t colon = why.find("parse error");
    throw EqorSendInput(What + " is not JSON: " + (colon == std::string::npos ? why : why.substr(colon)));
  }
}

// Trailing CR (files written on Windows) and blanks around a line.
std::string Trim(const std::string& Text) {
  size_t b = 0, e = Text.size();
  while (b < e && (Text[b] == ' ' || Text[b] == '\t' || Text[b] == '\r')) ++b;
  while (e > b && (Text[e - 1] == ' ' || Text[e - 1] == '\t' || Text[e - 1] == '\r')) --e;
  return Text.substr(b, e - b);
}

// The one device token a body is addressed to, if any.
std::string TokenOf(const json& Body) {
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
      line = Trim(line);
      if (line.empty()) continue;
      Input = TqorSendInput{};
      Input.Line = FLine;
      Make(line, Input);
      return true;
    }
    return false;
  }
  int64_t Total() const override { return FTotal; }

 protected:
  // Fills Body and Token, or Invalid.
  virtual void Make(const std::string& Line, TqorSendInput& Input) = 0;
  bool FValidateOnly;

 private:
  TqorSendLineReader& FIn;
  int64_t FTotal;
  int64_t FLine = 0;
};

// Checks a line with the SAX parser instead of building a tree: whether it
// is one JSON object, whether that is a request body (an object under
// "message") or a bare message, and the device token it names. Anything
// unusual (a key given twice, a "validate_only" already there, a "message"
// that is not an object) is left to the tree path, which explains it.
class TBodyScan : public nlohmann::json_sax<json> {
 public:
  bool Plain = true;        // false: take the tree path
  bool HasMessage = false;  // a request body, not a bare message
  bool Scan(const std::string& Line) { return json::sax_parse(Line, this) && Plain && FTopObject; }
  // "token" of the message, when a string.
  std::string& Token() { return HasMessage ? FMessageToken : FTopToken; }

  bool null() override { return Value(false); }
  bool boolean(bool) override { return Value(false); }
  bool number_integer(number_integer_t) override { return Value(false); }
  bool number_unsigned(number_unsigned_t) override { return Value(false); }
  bool number_float(number_float_t, const string_t&) override { return Value(false); }
  bool binary(binary_t&) override { return Value(false); }
  bool string(string_t& Text) override {
    if (FKey == kToken) (FDepth == 1 ? FTopToken : FMessageToken) = Text;
    return Value(false);
  }
  bool start_object(std::size_t) override {
    if (FDepth == 0) FTopObject = true;
    Value(true);
    ++FDepth;
    return true;
  }
  bool end_object() override {
    --FDepth;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(false);
    ++FDepth;
    return true;
  }
  bool end_array() override {
    --FDepth;
    return true;
  }
  bool key(string_t& Name) override {
    FKey = kOther;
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
  // Called for every value; IsObject tells whether it opens an object.
  bool Value(bool IsObject) {
    if (FDepth == 0 && !IsObject) Plain = false;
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
  std::string FTopToken, FMessageToken;
  TKey FKey = kOther;
};

class TJsonlInput : public TLineInput {
 public:
  using TLineInput::TLineInput;

 protected:
  void Make(const std::string& Line, TqorSendInput& Input) override {
    // The common case: the line goes out as it came, unparsed into a tree.
    TBodyScan scan;
    if (scan.Scan(Line)) {
      std::string& b = Input.Body;
      if (FValidateOnly) b = "{\"validate_only\":true,";
      if (scan.HasMessage) {
        if (FValidateOnly)
          b.append(Line, 1, std::string::npos);
        else
          b = Line;
      } else {
        b += FValidateOnly ? "\"message\":" : "{\"message\":";
        b += Line;
        b += '}';
      }
      Input.Token = std::move(scan.Token());
      return;
    }
    try {
      json body = qorSendRequestBody(ParseJSON(Line, "the line"));
      Input.Token = TokenOf(body);
      Input.Body = qorSendBodyText(std::move(body), FValidateOnly);
    } catch (const EqorSendInput& e) {
      Input.Invalid = e.what();
    }
  }
};

class TTokenListInput : public TLineInput {
 public:
  TTokenListInput(TqorSendLineReader& In, json Template, bool ValidateOnly, int64_t Total)
      : TLineInput(In, ValidateOnly, Total), FTemplate(std::move(Template)) {}

 protected:
  void Make(const std::string& Line, TqorSendInput& Input) override {
    Input.Token = Line;
    if (Line.find_first_of(" \t\"\\") != std::string::npos)
      Input.Invalid = "a device token has no blanks, quotes or backslashes";
    else
      Input.Body = qorSendBodyText(qorSendWithToken(FTemplate, Line), FValidateOnly);
  }

 private:
  json FTemplate;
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

TqorSendLineReader::TqorSendLineReader(const std::string& Flag, const std::string& FileName) : FFlag(Flag) {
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
  const uint64_t one = 1;
  (void)!::write(FWake, &one, sizeof one);
}

bool TqorSendLineReader::ReadLine(std::string& Line) {
  for (;;) {
    const size_t lf = FBuffer.find('\n', FPos);
    if (lf != std::string::npos) {
      Line.assign(FBuffer, FPos, lf - FPos);
      FPos = lf + 1;
      return true;
    }
    if (FEnd) {
      if (FPos >= FBuffer.size()) return false;
      Line.assign(FBuffer, FPos, std::string::npos);  // a last line without LF
      FPos = FBuffer.size();
      return true;
    }
    FBuffer.erase(0, FPos);
    FPos = 0;
    pollfd p[2] = {{FFd, POLLIN, 0}, {FWake, POLLIN, 0}};
    int ready = ::poll(p, 2, 0);
    if (ready == 0) {
      if (FOnWait) FOnWait();
      ready = ::poll(p, 2, -1);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      FError = FFlag + ": " + std::strerror(errno);
      return false;
    }
    if (p[1].revents) return false;  // cancelled: read no further
    char chunk[65536];
    const ssize_t n = ::read(FFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      FError = FFlag + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0)
      FEnd = true;
    else
      FBuffer.append(chunk, static_cast<size_t>(n));
  }
}

json qorSendRequestBody(json Value) {
  if (!Value.is_object()) throw EqorSendInput("want a JSON object: a request body {\"message\": {...}} or a message");
  if (Value.contains("message")) {
    if (!Value["message"].is_object()) throw EqorSendInput("\"message\" is not an object");
    return Value;
  }
  return json{{"message", std::move(Value)}};
}

json qorSendTemplate(const TqorSendCLI_Options& O, const std::string& PayloadText) {
  json body =
      PayloadText.empty() ? json{{"message", json::object()}} : qorSendRequestBody(ParseJSON(PayloadText, "--payload"));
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
  if (!O.AndroidPriority.empty()) {
    std::string p = O.AndroidPriority;
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m["android"]["priority"] = p;
  }
  if (!O.ApnsJsonFile.empty()) {
    std::string text;
    try {
      text = qorReadWholeFile(O.ApnsJsonFile);
    } catch (const std::exception& e) {
      throw EqorSendInput(std::string("--apns-json: ") + e.what());
    }
    json apns = ParseJSON(text, "--apns-json " + O.ApnsJsonFile);
    if (!apns.is_object()) throw EqorSendInput("--apns-json " + O.ApnsJsonFile + " is not a JSON object");
    m["apns"] = std::move(apns);
  }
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
  return Body.dump();
}

std::unique_ptr<TqorSendInputSource> qorJsonlInput(TqorSendLineReader& In, bool ValidateOnly, int64_t Total) {
  return std::make_unique<TJsonlInput>(In, ValidateOnly, Total);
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
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        n += filled;
        filled = false;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        filled = true;
      }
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

bool TqorSendResult::TokenToRemove() const {
  if (Token.empty()) return false;
  if (ErrorCode == "UNREGISTERED") return true;
  if (ErrorStatus != "INVALID_ARGUMENT" && ErrorCode != "INVALID_ARGUMENT") return false;
  // Only when FCM blames the token itself, not another field.
  if (!FieldViolations.is_array()) return false;
  for (const auto& v : FieldViolations)
    if (v.is_object() && v.value("field", "") == "message.token") return true;
  return false;
}

void qorParseFCMError(const std::string& ReplyBody, TqorSendResult& R) {
  json reply = json::parse(ReplyBody, nullptr, false);
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) {
    R.Message = ReplyBody.substr(0, 500);
    return;
  }
  const json& e = reply["error"];
  R.ErrorStatus = e.value("status", "");
  R.Message = e.value("message", "");
  if (e.contains("details") && e["details"].is_array())
    for (const auto& d : e["details"]) {
      if (!d.is_object()) continue;
      if (d.contains("errorCode") && d["errorCode"].is_string() && R.ErrorCode.empty())
        R.ErrorCode = d["errorCode"].get<std::string>();
      if (d.contains("fieldViolations") && d["fieldViolations"].is_array()) R.FieldViolations = d["fieldViolations"];
    }
}

std::string qorExplainFCMError(const std::string& ErrorCode, const std::string& ErrorStatus, int HTTPStatus) {
  // A 404 of the send URL itself (a gone token brings its own errorCode).
  static const char* const kNoSuchProject =
      "The project id is not a Firebase project this account can reach: check --project (or the key file's "
      "project_id), and that the FCM API is enabled for it.";
  static const struct {
    const char* Code;
    const char* Text;
  } known[] = {
      {"UNREGISTERED", "The device token is no longer valid (app uninstalled or token expired): remove it."},
      {"INVALID_ARGUMENT", "FCM refused the message as malformed or the token as invalid: see the field violations."},
      {"SENDER_ID_MISMATCH", "The token belongs to another Firebase project than the one sent to."},
      {"QUOTA_EXCEEDED", "The project's or the device's sending quota is used up: send slower (--rate) or later."},
      {"UNAVAILABLE", "FCM is overloaded for the moment: retried with backoff; try again later."},
      {"INTERNAL", "FCM had an internal error: retried with backoff; try again later."},
      {"THIRD_PARTY_AUTH_ERROR", "The APNs certificate or web push key of the project was refused by its service."},
      {"UNAUTHENTICATED", "The credentials were refused: check the key file or sign in again."},
      {"PERMISSION_DENIED",
       "The account may not send for this project (a key of another project, or no Firebase messaging role): use "
       "this project's key, or give the account the role."},
      {"NOT_FOUND", kNoSuchProject},
      {"RESOURCE_EXHAUSTED", "The project's sending quota is used up: send slower (--rate) or later."},
  };
  for (const std::string& c : {ErrorCode, ErrorStatus})
    for (const auto& k : known)
      if (c == k.Code) return k.Text;
  if (HTTPStatus == 0) return "No reply came from FCM.";
  if (HTTPStatus == 404) return kNoSuchProject;
  return "FCM refused the message (HTTP " + std::to_string(HTTPStatus) + ").";
}

namespace {

// Printable ASCII without quote or backslash: written as it is in JSON.
bool PlainText(const std::string& Text) {
  for (const char c : Text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::string qorSendResultLine(const TqorSendResult& R) {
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
    out += ",\"status\":\"sent\"";
    if (!R.Token.empty()) {
      out += ",\"token\":\"";
      out += R.Token;
      out += '"';
    }
    out += '}';
    return out;
  }
  json line{{"line", R.Line}, {"status", qorSendStatusText(R.Status)}};
  if (R.HTTPStatus) line["http"] = R.HTTPStatus;
  if (!R.Token.empty()) line["token"] = R.Token;
  if (R.Status == ssSent) {
    line["name"] = R.Name;
  } else {
    json err{{"message", R.Message}};
    if (!R.ErrorStatus.empty()) err["status"] = R.ErrorStatus;
    if (!R.ErrorCode.empty()) err["errorCode"] = R.ErrorCode;
    if (!R.FieldViolations.is_null()) err["fieldViolations"] = R.FieldViolations;
    if (R.Status == ssFailed || R.Status == ssUnknown)
      err["explanation"] = R.Status == ssUnknown
                               ? "The request left but no answer came: it may have been delivered. Not resent "
                                 "unless --resend-unknown is given."
                               : qorExplainFCMError(R.ErrorCode, R.ErrorStatus, R.HTTPStatus);
    line["error"] = std::move(err);
  }
  line["retries"] = R.Retries;
  // Invalid UTF-8 from an input must not stop the output.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}
