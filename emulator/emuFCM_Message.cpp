/*
 * Checks the body of a send request step by step and builds the JSON error replies.
 * emuCheckSendBody parses the body, then reads the request's members, finds the one target, checks
 * its value, then the data, notification and android parts, and last the size. Each step returns
 * nullopt to go on or a finished refusal, which is returned at once, so the first fault met
 * decides the reply. The steps share the parsed nodes, which point into the body, and the result
 * that collects the target and the validate-only flag. Replies from every path are laid out by
 * emuErrorBody.
 */
#include "emulator/emuFCM_Message.h"

#include <nlohmann/json.hpp>

#include "common/qorCharset.h"
#include "emulator/emuFCM_Json.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;  // arrival order: FCM's field paths index data in that order

constexpr std::string_view kFcmErrorType = "type.googleapis.com/google.firebase.fcm.v1.FcmError";
constexpr std::string_view kBadRequestType = "type.googleapis.com/google.rpc.BadRequest";

// Builds one element of the details array as text. An empty Field leaves the "field" member out
// instead of writing an empty name.
std::string FieldViolation(std::string_view Field, std::string_view Description) {
  std::string s = "{\"@type\":";
  s += emuJsonString(kBadRequestType);
  s += ",\"fieldViolations\":[{";
  if (!Field.empty()) {
    s += "\"field\":";
    s += emuJsonString(Field);
    s += ",";
  }
  s += "\"description\":";
  s += emuJsonString(Description);
  s += "}]}";
  return s;
}

std::string FcmDetail(std::string_view ErrorCode) {
  return "{\"@type\":" + emuJsonString(kFcmErrorType) + ",\"errorCode\":" + emuJsonString(ErrorCode) + "}";
}

// 400 INVALID_ARGUMENT as FCM gives it for a message it cannot take: the
// FcmError detail, and a field violation when a field is to blame.
emuMessageCheck Invalid(std::string_view Field, const std::string& Message, bool WithFcmDetail = true) {
  emuMessageCheck c;
  c.Status = 400;
  c.ErrorCode = "INVALID_ARGUMENT";
  std::string details;
  if (WithFcmDetail) details = FcmDetail("INVALID_ARGUMENT");
  // Without the FcmError detail the violation is added even for an empty Field, so the details are
  // never empty. An empty Field with the detail gives the FcmError alone, and a named Field with
  // it gives both, joined by a comma.
  if (!Field.empty() || !WithFcmDetail) {
    if (!details.empty()) details += ",";
    details += FieldViolation(Field, Message);
  }
  c.Body = emuErrorBody(400, "INVALID_ARGUMENT", Message, details);
  return c;
}

using Node = emuJsonNode;

// A value as compact JSON, for the texts that quote it.
std::string Compact(std::string_view Text) {
  // With false as third argument a failed parse gives a discarded value instead of an exception,
  // and the text is then quoted as it came. Otherwise { "a" : 1 } is quoted as {"a":1}.
  const Json j = Json::parse(Text, nullptr, false);
  return j.is_discarded() ? std::string(Text) : j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The proto JSON reader's text for a value of the wrong type: the value as compact JSON.
emuMessageCheck WrongType(const std::string& Field, std::string_view Type, const Node& Value) {
  // Text, not Str, is quoted, so a string shows with its quotes and can be told from a number.
  return Invalid(Field, "Invalid value at '" + Field + "' (" + std::string(Type) + "), " + Compact(Value.Text), false);
}

// At is the path of the enclosing object. It is empty for the request's top level, where the " at"
// part is dropped and the violation has no field.
emuMessageCheck UnknownName(const std::string& Name, const std::string& At) {
  std::string text = "Invalid JSON payload received. Unknown name \"" + Name + "\"";
  if (!At.empty()) text += " at '" + At + "'";
  text += ": Cannot find field.";
  return Invalid(At, text, false);
}

// The first two names must match in full, the last two as prefixes: "fromage" passes, "google_id"
// does not. Case counts.
bool IsReservedDataKey(std::string_view Key) {
  return Key == "from" || Key == "message_type" || Key.starts_with("google") || Key.starts_with("gcm");
}

// A data map: string keys, string values, no reserved key.
std::optional<emuMessageCheck> CheckData(const emuJsonDoc& D, const Node& Data, const std::string& Field) {
  if (Data.Type != Node::Object) return WrongType(Field, "type.googleapis.com/google.protobuf.Map", Data);
  // Counts entries in the order they are written, for the path in the error: {"a":"x","b":2} is
  // refused at [1].value. The type of an entry is tested before its key.
  size_t i = 0;
  for (uint32_t k = Data.Child; k != 0; k = D.At(k).Next, ++i) {
    const Node& value = D.At(k);
    if (value.Type != Node::String) return WrongType(Field + "[" + std::to_string(i) + "].value", "TYPE_STRING", value);
    const std::string key = D.Key(value);
    if (IsReservedDataKey(key)) return Invalid(Field, "Invalid data payload key: " + key);
  }
  return std::nullopt;
}

// A protobuf Duration in JSON ("3.5s"), in whole seconds rounded down.
std::optional<emuMessageCheck> CheckTTL(const emuJsonDoc& D, const Node& TTL, const std::string& Field) {
  const std::string type = "type.googleapis.com/google.protobuf.Duration";
  if (TTL.Type != Node::String) return WrongType(Field, type, TTL);
  const std::string s = D.Str(TTL);
  const std::string prefix = "Invalid value at '" + Field + "' (" + type + "), Field 'ttl', ";
  // The empty test comes first because back() needs at least one character.
  if (s.empty() || s.back() != 's')
    return Invalid(Field, prefix + "Illegal duration format; duration must end with 's'");
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  const size_t intStart = i;
  long long seconds = 0;
  // i + 1 < size keeps the final "s" out of the loop, so s[i] below is in range.
  while (i + 1 < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Stops long before a long long could overflow. The digits left over then fail the test below
    // that only the "s" remains, so such a number is refused as badly formed.
    if (seconds > kMaxTTLSeconds * 10) break;
    seconds = seconds * 10 + (s[i] - '0');
    ++i;
  }
  bool ok = i > intStart;
  if (ok && s[i] == '.') {
    const size_t fracStart = ++i;
    while (i + 1 < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // One to nine digits must follow the point. "3.5s" passes with seconds at 3. The fraction
    // isn't added to seconds; it matters only for the sign and at the upper limit.
    ok = i > fracStart && i - fracStart <= 9;
  }
  // Only the "s" may be left, so "3x5s" ends here.
  ok = ok && i + 1 == s.size();
  if (!ok) return Invalid(Field, prefix + "Invalid duration format, failed to parse seconds");
  // Tells a real negative from a zero with a sign: "-0s" passes, "-0.5s" does not.
  const bool nonZero = s.find_first_of("123456789") != std::string::npos;
  // The limit itself is allowed, and seconds alone can't show a fraction above it. So "2419200.0s"
  // passes, while "2419200.1s" is refused by the last part of the test.
  if ((negative && nonZero) || seconds > kMaxTTLSeconds ||
      (seconds == kMaxTTLSeconds && s.find('.') != std::string::npos &&
       s.find_first_of("123456789", s.find('.')) != std::string::npos))
    return Invalid(Field, "TTL must be between 0 and " + std::to_string(kMaxTTLSeconds) + " seconds: " + s);
  return std::nullopt;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ':' || c == '.';
}
bool IsTopicChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '%';
}

// A condition as FCM reads it: 'name' in topics, joined by && and ||, with !
// and parentheses; at most five topics.
bool ConditionIsValid(std::string_view S) {
  size_t i = 0, topics = 0;
  int depth = 0;
  bool wantOperand = true;
  auto skipSpace = [&] {
    while (i < S.size() && S[i] == ' ') ++i;
  };
  while (true) {
    skipSpace();
    if (i >= S.size()) break;
    if (wantOperand) {
      if (S[i] == '(') {
        ++depth, ++i;
      } else if (S[i] == '!') {
        ++i;
      } else if (S[i] == '\'' || S[i] == '"') {
        // Either quote may open the name, but the same one must close it.
        const char q = S[i++];
        const size_t start = i;
        while (i < S.size() && S[i] != q) {
          if (!IsTopicChar(S[i])) return false;
          ++i;
        }
        // Refuses a name that is never closed and an empty one.
        if (i >= S.size() || i == start) return false;
        ++i;
        skipSpace();
        // i never passes the end, so substr doesn't throw; it only gives a shorter text, which
        // fails the comparison.
        if (S.substr(i, 2) != "in") return false;
        i += 2;
        skipSpace();
        if (S.substr(i, 6) != "topics") return false;
        i += 6;
        ++topics;
        wantOperand = false;
      } else {
        return false;
      }
    } else if (S[i] == ')') {
      // A ")" with no open "(" is refused at once, since the final count alone would let ")("
      // balance out.
      if (--depth < 0) return false;
      ++i;
    } else if (S.substr(i, 2) == "&&" || S.substr(i, 2) == "||") {
      i += 2;
      wantOperand = true;
    } else {
      return false;
    }
  }
  // An operand still wanted means an empty text or one that ends in an operator or "!".
  return !wantOperand && depth == 0 && topics >= 1 && topics <= 5;
}

// Accepts the name only and says nothing of the value. The two spellings of the options field are
// both listed because the comparison is exact.
bool IsKnownMessageField(std::string_view K) {
  static constexpr std::string_view kFields[] = {"name",    "data",  "notification", "android",
                                                 "webpush", "apns",  "fcm_options",  "fcmOptions",
                                                 "token",   "topic", "condition",    "fid"};
  for (auto f : kFields)
    if (K == f) return true;
  return false;
}

// The Notification message: title, body and image, each a string.
std::optional<emuMessageCheck> CheckNotification(const emuJsonDoc& D, const Node& N) {
  if (N.Type != Node::Object)
    return WrongType("message.notification", "type.googleapis.com/google.firebase.fcm.v1.Notification", N);
  for (uint32_t i = N.Child; i != 0; i = D.At(i).Next) {
    const Node& v = D.At(i);
    const std::string key = D.Key(v);
    // Names are checked before values, member by member in written order. An unknown name is
    // therefore reported ahead of its own wrong type, but after a fault in an earlier member. A
    // null value counts as a wrong type.
    if (key != "title" && key != "body" && key != "image") return UnknownName(key, "message.notification");
    if (v.Type != Node::String) return WrongType("message.notification." + key, "TYPE_STRING", v);
  }
  return std::nullopt;
}

// Looks up three members by name, so their order in the body has no effect: priority is judged
// first, then ttl, then data. An absent one passes, and of a repeated one the last counts.
std::optional<emuMessageCheck> CheckAndroid(const emuJsonDoc& D, const Node& A) {
  if (A.Type != Node::Object)
    return WrongType("message.android", "type.googleapis.com/google.firebase.fcm.v1.AndroidConfig", A);
  if (const Node* p = D.Find(A, "priority")) {
    // firebase-admin sends "high" and "normal": the enum's names are read without case.
    const std::string v = p->Type == Node::String ? D.Str(*p) : std::string();
    if (p->Type != Node::String || (!qorEqualsNoCase(v, "NORMAL") && !qorEqualsNoCase(v, "HIGH")))
      return Invalid("message.android.priority",
                     "Invalid value at 'message.android.priority' "
                     "(type.googleapis.com/google.firebase.fcm.v1.AndroidMessagePriority), " +
                         Compact(p->Text),
                     false);
  }
  if (const Node* t = D.Find(A, "ttl"))
    if (auto bad = CheckTTL(D, *t, "message.android.ttl")) return bad;
  if (const Node* d = D.Find(A, "data"))
    if (auto bad = CheckData(D, *d, "message.android.data")) return bad;
  return std::nullopt;
}

}  // namespace

std::string emuJsonString(std::string_view Text) {
  // The replace handler puts U+FFFD for bytes that aren't valid UTF-8. The default handler would
  // throw, and the texts quoted here can come from any caller.
  return Json(std::string(Text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Message and Status are quoted here, but DetailsJson goes in as it is. The caller must pass
// finished JSON elements, already joined by commas.
std::string emuErrorBody(int Code, std::string_view Status, std::string_view Message, std::string_view DetailsJson) {
  std::string s = "{\n  \"error\": {\n    \"code\": " + std::to_string(Code) + ",\n    \"message\": ";
  s += emuJsonString(Message);
  s += ",\n    \"status\": ";
  s += emuJsonString(Status);
  if (!DetailsJson.empty()) {
    s += ",\n    \"details\": [";
    s += DetailsJson;
    s += "]";
  }
  s += "\n  }\n}\n";
  return s;
}

std::string emuFcmErrorBody(int Code, std::string_view Status, std::string_view Message, std::string_view ErrorCode) {
  return emuErrorBody(Code, Status, Message, FcmDetail(ErrorCode));
}

// Finds the code by exact, case-sensitive match. The status name often differs from the code:
// UNREGISTERED answers 404 with NOT_FOUND.
emuFcmError emuFcmErrorFor(std::string_view ErrorCode) {
  struct Row {
    std::string_view Code;
    int Status;
    std::string_view StatusName, Message;
  };
  // Status and message of each code as FCM's error-code page and its replies give them.
  static constexpr Row kRows[] = {
      {"UNREGISTERED", 404, "NOT_FOUND", "Requested entity was not found."},
      {"INVALID_ARGUMENT", 400, "INVALID_ARGUMENT", "The registration token is not a valid FCM registration token"},
      {"SENDER_ID_MISMATCH", 403, "PERMISSION_DENIED", "SenderId mismatch"},
      {"QUOTA_EXCEEDED", 429, "RESOURCE_EXHAUSTED", "Quota exceeded for quota metric 'Send requests'."},
      {"UNAVAILABLE", 503, "UNAVAILABLE", "The service is currently unavailable."},
      {"INTERNAL", 500, "INTERNAL", "Internal error encountered."},
      {"THIRD_PARTY_AUTH_ERROR", 401, "UNAUTHENTICATED", "Auth error from APNS or Web Push Service"},
  };
  for (const auto& r : kRows) {
    if (r.Code != ErrorCode) continue;
    std::string details = FcmDetail(r.Code);
    // This code alone gets a second element, the violation that names the token field.
    if (r.Code == "INVALID_ARGUMENT") details += "," + FieldViolation("message.token", "Invalid registration token");
    return {r.Status, emuErrorBody(r.Status, r.StatusName, r.Message, details)};
  }
  return {};
}

namespace {

// The request's own members: the message (into Message) and validate_only.
std::optional<emuMessageCheck> ReadRequest(const emuJsonDoc& D, emuMessageCheck& Out, const Node*& Message) {
  // Goes through every member, since an unknown name must be refused wherever it stands. A
  // repeated "message" leaves the last one in Message, a pointer that holds until the document is
  // parsed again.
  for (uint32_t i = D.Root().Child; i != 0; i = D.At(i).Next) {
    const Node& value = D.At(i);
    const std::string key = D.Key(value);
    if (key == "message") {
      Message = &value;
    } else if (key == "validate_only" || key == "validateOnly") {
      // Only true and false are taken, not "true" or 1. The error gives the first spelling
      // whichever one was used.
      if (value.Type != Node::True && value.Type != Node::False) return WrongType("validate_only", "TYPE_BOOL", value);
      Out.ValidateOnly = value.Type == Node::True;
    } else {
      return UnknownName(key, "");
    }
  }
  // From here on callers may use Message without a null test.
  if (Message == nullptr) return Invalid("message", "Recipient of the message is not set.");
  if (Message->Type != Node::Object)
    return WrongType("message", "type.googleapis.com/google.firebase.fcm.v1.Message", *Message);
  return std::nullopt;
}

// The message's members known, and its one target (Target names it).
std::optional<emuMessageCheck> FindTarget(const emuJsonDoc& D, const Node& Message, std::string& Target,
                                          const Node*& TargetNode) {
  for (uint32_t i = Message.Child; i != 0; i = D.At(i).Next) {
    const Node& value = D.At(i);
    const std::string key = D.Key(value);
    if (!IsKnownMessageField(key)) return UnknownName(key, "message");
    if (key != "token" && key != "topic" && key != "condition" && key != "fid") continue;
    // A second target of another name is refused before its value is looked at:
    // {"token":"a","topic":"b"} fails at topic. The same name again passes this test and replaces
    // the first.
    if (!Target.empty() && key != Target)
      return Invalid(
          "message",
          "Invalid value at 'message' (oneof), oneof field 'target' is already set. Cannot set '" + key + "'", false);
    if (value.Type != Node::String) return WrongType("message." + key, "TYPE_STRING", value);
    Target = key;
    TargetNode = &value;  // a name given twice: the last one, as JSON readers take it
  }
  // Target and TargetNode are set together, so a caller that gets nullopt has a node as well.
  if (Target.empty()) return Invalid("", "Recipient of the message is not set.");
  return std::nullopt;
}

// The target's value checked into Out's Token, Topic or Condition.
std::optional<emuMessageCheck> CheckTarget(const emuJsonDoc& D, const std::string& Target, const Node& Value,
                                           emuMessageCheck& Out) {
  if (Target == "token" || Target == "fid") {
    // An installation ID names a device as a token does.
    Out.Token = D.Str(Value);
    // Starts from "not empty" because the loop alone would accept an empty token. The refusal
    // below is the reply emuFcmErrorFor gives for this code, so both ways to a bad token answer
    // alike.
    bool ok = !Out.Token.empty();
    for (char c : Out.Token) ok = ok && IsTokenChar(c);
    if (ok) return std::nullopt;
    emuMessageCheck c;
    const auto e = emuFcmErrorFor("INVALID_ARGUMENT");
    c.Status = e.Status;
    c.ErrorCode = "INVALID_ARGUMENT";
    c.Body = e.Body;
    return c;
  }
  if (Target == "topic") {
    std::string t = D.Str(Value);
    // Drops the eight characters of the prefix, once: "/topics/news" becomes "news". A second
    // prefix fails below, as "/" is no topic character. The length limit applies to what remains.
    if (t.starts_with("/topics/")) t.erase(0, 8);
    bool ok = !t.empty() && t.size() <= 900;
    for (char c : t) ok = ok && IsTopicChar(c);
    if (!ok) return Invalid("message.topic", "Invalid topic name: " + emuJsonString(t));
    Out.Topic = t;
    return std::nullopt;
  }
  // Only a condition can arrive here, since FindTarget lets through just four names.
  Out.Condition = D.Str(Value);
  if (!ConditionIsValid(Out.Condition))
    return Invalid("message.condition", "Invalid condition expression provided: " + emuJsonString(Out.Condition));
  return std::nullopt;
}

// The order is fixed: data, then notification, then android. With faults in several of them the
// first in this order gives the reply, whatever their order in the body.
std::optional<emuMessageCheck> CheckParts(const emuJsonDoc& D, const Node& Message) {
  if (const Node* d = D.Find(Message, "data"))
    if (auto bad = CheckData(D, *d, "message.data")) return bad;
  if (const Node* n = D.Find(Message, "notification"))
    if (auto bad = CheckNotification(D, *n)) return bad;
  if (const Node* a = D.Find(Message, "android"))
    if (auto bad = CheckAndroid(D, *a)) return bad;
  return std::nullopt;
}

// The payload: what the message carries besides its target and options.
// It is no longer than the body, so only a longer body is measured.
std::optional<emuMessageCheck> CheckPayloadSize(std::string_view Body, bool ToToken) {
  // Only a single device gets the larger limit; conditions share the smaller one with topics.
  const size_t limit = ToToken ? kMaxPayloadBytes : kMaxTopicPayloadBytes;
  if (Body.size() <= limit) return std::nullopt;
  Json payload = Json::parse(Body, nullptr, false);
  // The conditional makes a new value, so payload isn't overwritten while its own member is being
  // read. A body that is no object gives {}, which is two bytes long.
  payload = payload.is_object() ? payload["message"] : Json::object();
  // Erasing a name that isn't there does nothing, so absent members need no test.
  for (const char* k : {"token", "topic", "condition", "fid", "name", "fcm_options", "fcmOptions"}) payload.erase(k);
  // Counts bytes of compact JSON, with names and punctuation but without the body's white space:
  // {"data":{"a":"b"}} counts as 18.
  const size_t size = payload.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  if (size <= limit) return std::nullopt;
  return Invalid("message", "Message is too big: its payload has " + std::to_string(size) + " bytes, the limit is " +
                                std::to_string(limit) + " bytes");
}

}  // namespace

emuMessageCheck emuCheckSendBody(std::string_view Body) {
  // One document per thread needs no lock. Its nodes still refer to Body after the return, so
  // nothing may read them before the next Parse.
  thread_local emuJsonDoc doc;  // its node list is kept from one request to the next
  if (!doc.Parse(Body) || doc.Root().Type != Node::Object)
    return Invalid("", "Invalid JSON payload received. Unexpected token.", false);
  const emuJsonDoc& D = doc;
  emuMessageCheck out;
  const Node* message = nullptr;
  // A refusal is a separate object, so it doesn't carry the values gathered in out, such as
  // ValidateOnly.
  if (auto bad = ReadRequest(D, out, message)) return std::move(*bad);
  std::string target;
  const Node* targetNode = nullptr;
  if (auto bad = FindTarget(D, *message, target, targetNode)) return std::move(*bad);
  if (auto bad = CheckTarget(D, target, *targetNode, out)) return std::move(*bad);
  if (auto bad = CheckParts(D, *message)) return std::move(*bad);
  // Comes last because it needs the token that CheckTarget stored, and because a long body is
  // parsed a second time for it. An installation ID is stored as a token too, so it gets the
  // larger limit.
  if (auto bad = CheckPayloadSize(Body, !out.Token.empty())) return std::move(*bad);
  return out;
}

}  // namespace emu
