#include "http/qorHTTP2_Classes.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "common/qorCharset.h"

namespace {

// UTF-8 text to the 8-bit code page: code points above 255 become '?'.
// A malformed sequence becomes '?' as well (qorNextCodePoint gives U+FFFD).
std::string To8Bit(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The call moves i past the sequence it reads; the loop has no other step.
    const char32_t cp = qorNextCodePoint(s, i);
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return out;
}

// The HTTP date of a local date-time.
std::string LocalToHTTPDate(TDateTime Local) {
  // The offset is the one in force now, not the one on the given date. TDateTime counts days, so
  // minutes are divided by 1440: at an offset of 120, 1/12 of a day is subtracted.
  const int offset = qorUTCOffsetMinutes(qorClockNow());
  return qorHTTPDate(Local - offset / 1440.0);
}

// Inflates the whole input in 16 KB pieces; windowBits tells zlib which wrapper to expect. out is
// written only after the end of the stream was reached, so a caller may try again with other bits
// after a failure.
bool Inflate(const std::string& in, int windowBits, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  // Set up only once the init has succeeded; it frees zlib's state on every return below.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string result;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is looked at, because the call that reports the end of the stream can
    // also deliver the last bytes.
    result.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return false;
    // A full buffer with no input left is not yet an error: zlib may still hold output, which the
    // next round fetches.
    if (z.avail_in == 0 && z.avail_out != 0) return false;  // truncated
  }
  out = std::move(result);
  return true;
}

}  // namespace

const char* qorH2MethodText(Th2Methods Method) {
  switch (Method) {
    case h2meHead:
      return "HEAD";
    case h2meGet:
      return "GET";
    case h2mePost:
      return "POST";
    case h2meOptions:
      return "OPTIONS";
    case h2meTrace:
      return "TRACE";
    case h2mePut:
      return "PUT";
    case h2meDelete:
      return "DELETE";
    case h2meConnect:
      return "CONNECT";
    case h2mePatch:
      return "PATCH";
  }
  // Reached only by a value outside the enumeration.
  return "GET";
}

std::string qorHTTP2ErrorDescription(uint32_t ErrorCode) {
  // The position in the table is the error code, so the order matters and the bound below must
  // match the 14 entries.
  static const char* const kTexts[] = {"no error",
                                       "protocol error",
                                       "internal error",
                                       "flow control error",
                                       "settings timeout",
                                       "stream closed",
                                       "frame size error",
                                       "refused stream",
                                       "cancel",
                                       "compression error",
                                       "connect error",
                                       "enhance your calm",
                                       "inadequate security",
                                       "required"};
  return ErrorCode <= 13 ? kTexts[ErrorCode] : std::string();
}

namespace {

std::string_view TrimBlanks(std::string_view s) { return qorTrimBlanks(s); }

// The lines of From into To as the text round trip would leave them: a line
// holding a line break becomes several.
void CopyLines(TqorStringList& To, const TqorStringList& From) {
  // Copying a list onto itself must stop here, before the target is rewritten from its own lines.
  if (&To == &From) return;
  for (const auto& l : From)
    if (l.find_first_of("\r\n") != std::string::npos) return To.SetText(From.Text());
  To.Assign(From);
}

}  // namespace

void qorHTTP2AddFieldLine(TqorHTTP2HeaderList& Fields, std::string_view Line) {
  // A colon in first place belongs to the name, so the search then starts at 1: ":path: /a" splits
  // at index 5 into ":path" and "/a". Later colons stay in the value: "host: a:80" gives "a:80".
  const size_t colon = Line.find(':', Line.empty() || Line[0] != ':' ? 0 : 1);
  if (colon == std::string_view::npos) return;
  Fields.emplace_back(qorLowerCase(Line.substr(0, colon)), TrimBlanks(Line.substr(colon + 1)));
}

const std::shared_ptr<TqorHTTP2Request::TValues>& TqorHTTP2Request::Defaults() {
  // Every new record starts from the same defaults, shared until changed.
  static const std::shared_ptr<TValues> kDefaults = std::make_shared<TValues>();
  return kDefaults;
}

TqorHTTP2Request::TqorHTTP2Request() { FValues = Defaults(); }

TqorHTTP2Request::TValues& TqorHTTP2Request::Edit() {
  // Always a new copy, never an edit in place: a snapshot on another thread
  // may be reading the old one (setters are not on the per-request path).
  FValues = std::make_shared<TValues>(*FValues);
  return *FValues;
}

void TqorHTTP2Request::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorHTTP2Request*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  // Only the pointer is copied; the first setter that changes a value on either record parts them.
  // The lists and the remaining fields are copied outright.
  FValues = s->FValues;
  CopyLines(FCookies, s->FCookies);
  CopyLines(FCustomHeaders, s->FCustomHeaders);
  FID = s->FID;
  FMethod = s->FMethod;
  FURL = s->FURL;
  FRedirect = s->FRedirect;
}

void TqorHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  FCookies.Add(aName + "=" + aValue);
}

std::string TqorHTTP2Request::GetCookiesHeader() const {
  std::string out;
  for (const auto& line : FCookies) {
    const auto eq = line.find('=');
    // A line without "=" counts as a name with an empty value: the lines "a=1" and "b" give
    // "a=1;b=".
    const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (!out.empty()) out += ';';
    out += name + "=" + value;
  }
  return out;
}

// The single place that fixes which property lines go out and in what order; HeaderLines and
// ValueFields both pass their own Line callback, so a property added here appears in both forms.
// Host is not among them.
template <class F>
void TqorHTTP2Request::EachValueLine(F&& Line) const {
  const TValues& v = *FValues;
  auto text = [&Line](const char* name, const std::string& value) {
    if (!value.empty()) Line(name, value);
  };
  text("accept", v.Accept);
  text("accept-charset", v.AcceptCharSet);
  text("accept-encoding", v.AcceptEncoding);
  text("accept-language", v.AcceptLanguage);
  text("cache-control", v.CacheControl);
  // A charset without a content type produces no line.
  if (!v.ContentType.empty())
    Line("content-type", v.CharSet.empty() ? v.ContentType : v.ContentType + "; charset=" + v.CharSet);
  text("connection", v.Connection);
  text("content-disposition", v.ContentDisposition);
  text("content-version", v.ContentVersion);
  if (v.Date > 0) Line("date", LocalToHTTPDate(v.Date));
  text("etag", v.ETag);
  if (v.Expires > 0) Line("expires", LocalToHTTPDate(v.Expires));
  text("from", v.From);
  // The last-modified value is sent as a condition. The mixed case survives in HeaderLines, while
  // ValueFields lower-cases it.
  if (v.LastModified > 0) Line("If-Modified-Since", LocalToHTTPDate(v.LastModified));
  text("referer", v.Referer);
  text("transfer-encoding", v.TransferEncoding);
  text("user-agent", v.UserAgent);
  // The pair is reduced to one byte per character before encoding, so a character above U+00FF in
  // the name or password is sent as "?".
  if (v.BasicAuthentication) Line("authorization", "Basic " + qorBase64Encode(To8Bit(v.Username + ":" + v.Password)));
  if (v.BearerAuthentication) Line("authorization", "Bearer " + v.BearerToken);
}

std::vector<std::string> TqorHTTP2Request::HeaderLines() const {
  std::vector<std::string> h;
  EachValueLine([&h](const char* name, const std::string& value) { h.push_back(std::string(name) + ": " + value); });
  if (!FCookies.Empty()) h.push_back("cookie: " + GetCookiesHeader());
  for (const auto& line : FCustomHeaders) h.push_back(line);
  return h;
}

// Returns the fields of the property values, building them at most once per shared block when no
// date is set. The lock is held during the build, so records on other threads that share the block
// wait and then get the same list.
std::shared_ptr<const TqorHTTP2HeaderList> TqorHTTP2Request::ValueFields() const {
  const TValues& v = *FValues;
  // A date goes out as of the clock's offset at sending: never kept.
  const bool keep = v.Date <= 0 && v.Expires <= 0 && v.LastModified <= 0;
  // Deferred, so a record with a date never takes the lock and builds a fresh list each time.
  std::unique_lock lock(v.Cache.Lock, std::defer_lock);
  if (keep) {
    lock.lock();
    if (v.Cache.Fields) return v.Cache.Fields;
  }
  auto fields = std::make_shared<TqorHTTP2HeaderList>();
  EachValueLine([&fields](const char* name, const std::string& value) {
    fields->emplace_back(qorLowerCase(name), TrimBlanks(value));
  });
  // Needs no invalidation: a changed value means a new block, and its cache starts empty.
  if (keep) v.Cache.Fields = fields;
  return fields;
}

void TqorHTTP2Request::AddListFields(TqorHTTP2HeaderList& Fields) const {
  if (!FCookies.Empty()) Fields.emplace_back("cookie", TrimBlanks(GetCookiesHeader()));
  for (const auto& line : FCustomHeaders) qorHTTP2AddFieldLine(Fields, line);
}

TqorHTTP2HeaderList TqorHTTP2Request::HeaderFields() const {
  // A copy is taken because the shared list may be in use by other records; the cookie and custom
  // fields must not end up in it.
  TqorHTTP2HeaderList fields = *ValueFields();
  AddListFields(fields);
  return fields;
}

std::string TqorHTTP2Response::CharSet() const {
  for (const auto& line : FHeaders) {
    if (qorStartsWithNoCase(line, "content-type=")) return qorContentTypeCharset(line.substr(13));
  }
  return {};
}

int TqorHTTP2Response::Status() const {
  for (const auto& line : FHeaders) {
    if (line.rfind(":status=", 0) == 0) {
      int64_t v = 0;
      // The first status line decides: if its number does not parse, the result is 0 and later
      // lines are not tried.
      return TryStrToInt64(line.substr(8), v) ? static_cast<int>(v) : 0;
    }
  }
  return 0;
}

void TqorHTTP2StreamResponse::AddHeader(std::string_view Name, std::string_view Value) {
  std::string& line = HeaderLines.emplace_back();
  line.reserve(Name.size() + 1 + Value.size());
  line.append(Name).append(1, '=').append(Value);
  // Read once here rather than by every reader of the status.
  if (!FStatusSeen && Name == ":status") {
    // Set even when the number does not parse, so a later ":status" cannot replace the first one.
    FStatusSeen = true;
    int64_t v = 0;
    FStatus = TryStrToInt64(std::string(Value), v) ? static_cast<int>(v) : 0;
  }
}

// The view points into HeaderLines and holds only while those lines are left unchanged. The name
// is matched with exact case.
std::optional<std::string_view> TqorHTTP2StreamResponse::FindHeader(std::string_view Name) const {
  // The size test guards the index, and the "=" must stand right after the name, so "content-type"
  // does not match a "content-type-x=" line.
  for (const auto& line : HeaderLines)
    if (line.size() > Name.size() && line[Name.size()] == '=' && line.compare(0, Name.size(), Name) == 0)
      return std::string_view(line).substr(Name.size() + 1);
  return std::nullopt;
}

std::string TqorHTTP2StreamResponse::Header(const std::string& Name) const {
  // An absent field and one with an empty value both come back as an empty string.
  const auto v = FindHeader(Name);
  return v ? std::string(*v) : std::string();
}

std::string TqorHTTP2StreamResponse::Charset() const {
  // qorContentTypeCharset's reading, on the field in place: every reply
  // asks, so no copies of its parts.
  const auto t = FindHeader("content-type");
  if (!t) return {};
  const std::string_view ct = *t;
  const auto trimEnd = [](std::string_view v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  size_t pos = 0;
  // Each round looks at the parameter after one ";". For text/html; Charset="utf-8" the name
  // matches without regard to case, and the value loses its quotes to give utf-8.
  while ((pos = ct.find(';', pos)) != std::string_view::npos) {
    ++pos;
    const size_t b = ct.find_first_not_of(" \t", pos);
    if (b == std::string_view::npos) break;
    // The "=" found may belong to a later parameter: in "a; b; charset=x" the first name reads "b;
    // charset" and fails, but pos has only passed the first ";", so the next round finds charset.
    const size_t eq = ct.find('=', b);
    if (eq == std::string_view::npos) continue;
    if (!qorEqualsNoCase(trimEnd(ct.substr(b, eq - b)), "charset")) continue;
    std::string_view v = ct.substr(eq + 1);
    v = v.substr(0, v.find(';'));
    const size_t vb = v.find_first_not_of(" \t");
    if (vb == std::string_view::npos) return {};
    v = trimEnd(v.substr(vb));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string qorDecodeContentEncoding(const std::string& Body, const std::string& Encoding) {
  std::string out;
  if (Encoding == "gzip") {
    // In zlib, adding 16 to the window bits selects the gzip wrapper, the plain value the zlib
    // wrapper, and a negative value raw deflate without a header.
    if (Inflate(Body, 16 + MAX_WBITS, out)) return out;
  } else if (Encoding == "deflate") {
    // HTTP deflate is a zlib stream; some servers send raw deflate instead.
    if (Inflate(Body, MAX_WBITS, out) || Inflate(Body, -MAX_WBITS, out)) return out;
  }
  return Body;
}

std::string TqorHTTP2ResponseProperty::DataString() const { return qorDecode8Bit(Data); }
std::string TqorHTTP2ResponseFragmentProperty::DataString() const { return qorDecode8Bit(Bytes); }

void TqorHTTP2Settings::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorHTTP2Settings*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  // Copied one by one: a setting added to the class must be added here too, or assigned copies
  // keep their old value.
  FHeaderTableSize = s->FHeaderTableSize;
  FEnablePush = s->FEnablePush;
  FMaxConcurrentStreams = s->FMaxConcurrentStreams;
  FInitialWindowSize = s->FInitialWindowSize;
  FMaxFrameSize = s->FMaxFrameSize;
  FMaxHeaderListSize = s->FMaxHeaderListSize;
  FEnableConnectProtocol = s->FEnableConnectProtocol;
}

void TqorWSHTTP2Client_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorWSHTTP2Client_Options*>(&Source);
  // A source of another type is left to the base class, and nothing here is changed first.
  if (!s) return TqorPersistent::Assign(Source);
  FFragmentedData = s->FFragmentedData;
  FMaxQueuedRequests = s->FMaxQueuedRequests;
}

// ---------------------------------------------------------------- record pool

std::unique_ptr<TqorHTTP2Request> TqorHTTP2RecordPool::Take() {
  {
    std::lock_guard lock(FLock);
    if (!FKept.empty()) {
      auto r = std::move(FKept.back());
      FKept.pop_back();
      return r;
    }
  }
  return std::make_unique<TqorHTTP2Request>();
}

void TqorHTTP2RecordPool::Give(std::unique_ptr<TqorHTTP2Request> Record) {
  if (!Record) return;
  // Back to the defaults; the ID's and URL's room is what is kept.
  Record->FValues = TqorHTTP2Request::Defaults();
  Record->FCookies.Clear();
  Record->FCustomHeaders.Clear();
  Record->FID.clear();
  Record->FMethod = h2meGet;
  Record->FURL.clear();
  Record->FRedirect = false;
  std::lock_guard lock(FLock);
  if (FKept.size() < kMost) FKept.push_back(std::move(Record));
}

std::shared_ptr<TqorHTTP2StreamResponse> TqorHTTP2RecordPool::NewResponse(
    const std::shared_ptr<TqorHTTP2RecordPool>& Pool) {
  return std::shared_ptr<TqorHTTP2StreamResponse>(new TqorHTTP2StreamResponse, [Pool](TqorHTTP2StreamResponse* r) {
    Pool->Give(std::move(r->Request));
    delete r;
  });
}

size_t TqorHTTP2RecordPool::Kept() const {
  std::lock_guard lock(FLock);
  return FKept.size();
}
