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
    const char32_t cp = qorNextCodePoint(s, i);
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return out;
}

// The HTTP date of a local date-time.
std::string LocalToHTTPDate(TDateTime Local) {
  const int offset = qorUTCOffsetMinutes(qorClockNow());
  return qorHTTPDate(Local - offset / 1440.0);
}

bool Inflate(const std::string& in, int windowBits, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string result;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    result.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return false;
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
  return "GET";
}

std::string qorHTTP2ErrorDescription(uint32_t ErrorCode) {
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

void TqorHTTP2Request::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorHTTP2Request*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FAccept = s->FAccept;
  FAcceptCharSet = s->FAcceptCharSet;
  FAcceptEncoding = s->FAcceptEncoding;
  FAcceptLanguage = s->FAcceptLanguage;
  FCacheControl = s->FCacheControl;
  FContentType = s->FContentType;
  FCharSet = s->FCharSet;
  FConnection = s->FConnection;
  FContentDisposition = s->FContentDisposition;
  FContentVersion = s->FContentVersion;
  FDate = s->FDate;
  FETag = s->FETag;
  FExpires = s->FExpires;
  FFrom = s->FFrom;
  FLastModified = s->FLastModified;
  FReferer = s->FReferer;
  FTransferEncoding = s->FTransferEncoding;
  FUserAgent = s->FUserAgent;
  FBasicAuthentication = s->FBasicAuthentication;
  FUsername = s->FUsername;
  FPassword = s->FPassword;
  FBearerAuthentication = s->FBearerAuthentication;
  FBearerToken = s->FBearerToken;
  FCookies.SetText(s->FCookies.Text());
  FCustomHeaders.SetText(s->FCustomHeaders.Text());
  FHost = s->FHost;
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
    const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (!out.empty()) out += ';';
    out += name + "=" + value;
  }
  return out;
}

std::vector<std::string> TqorHTTP2Request::HeaderLines() const {
  std::vector<std::string> h;
  auto text = [&h](const char* name, const std::string& v) {
    if (!v.empty()) h.push_back(std::string(name) + ": " + v);
  };
  text("accept", FAccept);
  text("accept-charset", FAcceptCharSet);
  text("accept-encoding", FAcceptEncoding);
  text("accept-language", FAcceptLanguage);
  text("cache-control", FCacheControl);
  if (!FContentType.empty())
    h.push_back("content-type: " + FContentType + (FCharSet.empty() ? "" : "; charset=" + FCharSet));
  text("connection", FConnection);
  text("content-disposition", FContentDisposition);
  text("content-version", FContentVersion);
  if (FDate > 0) h.push_back("date: " + LocalToHTTPDate(FDate));
  text("etag", FETag);
  if (FExpires > 0) h.push_back("expires: " + LocalToHTTPDate(FExpires));
  text("from", FFrom);
  if (FLastModified > 0) h.push_back("If-Modified-Since: " + LocalToHTTPDate(FLastModified));
  text("referer", FReferer);
  text("transfer-encoding", FTransferEncoding);
  text("user-agent", FUserAgent);
  if (FBasicAuthentication) h.push_back("authorization: Basic " + qorBase64Encode(To8Bit(FUsername + ":" + FPassword)));
  if (FBearerAuthentication) h.push_back("authorization: Bearer " + FBearerToken);
  if (!FCookies.Empty()) h.push_back("cookie: " + GetCookiesHeader());
  for (const auto& line : FCustomHeaders) h.push_back(line);
  return h;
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
      return TryStrToInt64(line.substr(8), v) ? static_cast<int>(v) : 0;
    }
  }
  return 0;
}

std::string TqorHTTP2StreamResponse::Header(const std::string& Name) const {
  for (const auto& [n, v] : Headers)
    if (n == Name) return v;
  return {};
}

int TqorHTTP2StreamResponse::Status() const {
  int64_t v = 0;
  return TryStrToInt64(Header(":status"), v) ? static_cast<int>(v) : 0;
}

std::string TqorHTTP2StreamResponse::Charset() const { return qorContentTypeCharset(Header("content-type")); }

std::string qorDecodeContentEncoding(const std::string& Body, const std::string& Encoding) {
  std::string out;
  if (Encoding == "gzip") {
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
  if (!s) return TqorPersistent::Assign(Source);
  FFragmentedData = s->FFragmentedData;
  FMaxQueuedRequests = s->FMaxQueuedRequests;
}
