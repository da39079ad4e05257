/*
 * Sends one POST through libcurl and turns the outcome into a reply or an exception. Post makes a
 * new curl handle for each call, so no connection is carried over to the next. A Transfer on its
 * stack is the state shared with the curl callbacks: they collect the body and reason phrase,
 * write the log and read the abort flag while curl_easy_perform blocks. ReadReply then decodes the
 * text, and the status decides whether the reply is returned or thrown. Text for the log passes
 * through a masking function first.
 */
#include "http/qorHTTP_IdHTTP.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/qorCharset.h"
#include "common/qorDateTime.h"
#include "common/qorMask.h"
#include "common/qorOpenSSL.h"
#include "common/qorTrafficLog.h"

// Copies the file name only from another log setting; a source of a different type is left to the
// base class.
void TqorHttpLogFile::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHttpLogFile*>(&Source)) {
    FFileName = s->FFileName;
    return;
  }
  TqorPersistent::Assign(Source);
}

namespace {

struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// Libcurl's global setup must happen once before handles are used; call_once also makes a second
// thread wait until the first has finished it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string DecodeBody(const std::string& Bytes, const std::string& ContentType) {
  std::string cs = qorContentTypeCharset(ContentType);
  // A reply that names no charset is UTF-8, whatever its type (a malformed
  // one still falls back to the 8-bit decoding).
  if (cs.empty()) cs = "utf-8";
  return qorDecodeCharset(Bytes, cs);
}

// curl's form of the shared version policy (common/qorOpenSSL.h).
long SSLVersionOf(TwsTLSVersions V) {
  // curl's lowest and highest version, in the order of TwsTLSVersions; as a
  // highest version, tlsUndefined is the newest curl knows.
  struct TCurlVersion {
    long Min, Max;
  };
  static constexpr TCurlVersion kCurl[] = {
      {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_DEFAULT}, {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
      {CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1}, {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
      {CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
  };
  const TqorTLSVersionRange range = qorTLSVersionRange(V);
  // The two halves can be joined with OR because curl keeps the lowest version in the low 16 bits
  // and the highest in the bits above. Min and Max index the table directly, so a new enum value
  // needs a row at the same position.
  return kCurl[range.Min].Min | kCurl[range.Max].Max;
}

// The state of one request, passed to the callbacks as their user pointer. RequestBody and Abort
// point to data owned elsewhere, which must outlive the transfer.
struct Transfer {
  std::string Body;
  std::string Reason;
  const std::string* RequestBody = nullptr;
  TqorTrafficLog Log;
  const std::atomic<bool>* Abort = nullptr;
  int VerifyDepth = 0;
};

void LogLine(Transfer& T, const char* Kind, std::string_view Text) { T.Log.Write(Kind, Text); }

// May be called many times for one body, so it appends. Returning less than it was given would
// make curl fail the transfer.
size_t OnWrite(char* Ptr, size_t Size, size_t N, void* User) {
  auto* t = static_cast<Transfer*>(User);
  t->Body.append(Ptr, Size * N);
  return Size * N;
}

size_t OnHeader(char* Ptr, size_t Size, size_t N, void* User) {
  auto* t = static_cast<Transfer*>(User);
  std::string_view line(Ptr, Size * N);
  // Curl calls this once per header line, and interim or proxy replies bring status lines of their
  // own, so a later one replaces the earlier.
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 400 Bad Request": keep the reason phrase of the last status line.
    size_t sp = line.find(' ');
    // In "HTTP/1.1 400 Bad Request" the first space is at 8 and the second at 12, so the reason
    // starts at 13. A line without a second space leaves the reason empty.
    sp = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    std::string reason = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    t->Reason = reason;
  }
  return Size * N;
}

// The data has no terminating zero, so it is read only through a view of the given size.
int OnDebug(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
  auto* t = static_cast<Transfer*>(User);
  std::string_view text(Data, Size);
  switch (Type) {
    case CURLINFO_TEXT:
      LogLine(*t, "Stat", qorMaskText(text));
      break;
    case CURLINFO_HEADER_OUT:
      LogLine(*t, "Sent", TqorIdHTTP::MaskHeaders(text));
      break;
    case CURLINFO_HEADER_IN:
      LogLine(*t, "Recv", TqorIdHTTP::MaskHeaders(text));
      break;
    case CURLINFO_DATA_OUT:
      // The body goes out in one piece from memory; log it whole and masked once.
      if (t->RequestBody) {
        LogLine(*t, "Sent", TqorIdHTTP::MaskFormBody(*t->RequestBody));
        // Clearing the pointer marks the body as logged, so further pieces reported by curl add
        // nothing.
        t->RequestBody = nullptr;
      }
      break;
    default:
      break;  // reply data is logged whole after the transfer; TLS bytes never
  }
  return 0;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Post reports as a
// cancelled request.
int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(User);
  return t->Abort && t->Abort->load() ? 1 : 0;
}

// Curl has no option of its own for the chain depth, so it is set on the OpenSSL context before
// the handshake.
CURLcode OnSSLContext(CURL*, void* Ctx, void* User) {
  auto* t = static_cast<Transfer*>(User);
  if (t->VerifyDepth > 0) SSL_CTX_set_verify_depth(static_cast<SSL_CTX*>(Ctx), t->VerifyDepth);
  return CURLE_OK;
}

// SOCKS4A and SOCKS5_HOSTNAME let the proxy resolve the host name, while SOCKS4 and plain SOCKS5
// resolve it on this machine. A value outside the enum's cases is treated as an HTTP proxy.
long CurlProxyType(TwsProxy Type) {
  switch (Type) {
    case pxyHTTP:
      return CURLPROXY_HTTP;
    case pxySocks4:
      return CURLPROXY_SOCKS4;
    case pxySocks4A:
      return CURLPROXY_SOCKS4A;
    case pxySocks5:
      return CURLPROXY_SOCKS5_HOSTNAME;
    case pxySocks5Local:
      return CURLPROXY_SOCKS5;
  }
  return CURLPROXY_HTTP;
}

// curl_easy_setopt is variadic and converts nothing, so V must have the exact type the option
// reads. That is why callers write 1L or cast to long and curl_off_t.
template <class T>
void SetOpt(CURL* C, CURLoption O, T V) {
  const CURLcode rc = curl_easy_setopt(C, O, V);
  if (rc != CURLE_OK) throw Exception(qorFormat("HTTP client setup failed: %s", curl_easy_strerror(rc)));
}

// The TLS options (used for https URLs only).
void ApplyTLSOptions(CURL* c, const TqorIdHTTPTLS_Options& Options, Transfer& t) {
  const bool verify = Options.VerifyCertificate();
  // The first option checks the certificate chain, the second the host name, where 2 is curl's
  // value for requiring a match. One setting switches both.
  SetOpt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  SetOpt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  SetOpt(c, CURLOPT_SSLVERSION, SSLVersionOf(Options.Version()));
  if (!Options.RootCertFile().empty()) {
    // The given roots only, without the system's folder beside them.
    SetOpt(c, CURLOPT_CAINFO, Options.RootCertFile().c_str());
    SetOpt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!Options.CertFile().empty()) SetOpt(c, CURLOPT_SSLCERT, Options.CertFile().c_str());
  if (!Options.KeyFile().empty()) SetOpt(c, CURLOPT_SSLKEY, Options.KeyFile().c_str());
  if (!Options.Password().empty()) SetOpt(c, CURLOPT_KEYPASSWD, Options.Password().c_str());
  if (!Options.OpenSSL_Options().CurveList().empty())
    SetOpt(c, CURLOPT_SSL_EC_CURVES, Options.OpenSSL_Options().CurveList().c_str());
  if (Options.OpenSSL_Options().LegacyProvider()) qorLoadOpenSSLLegacyProvider();
  if (t.VerifyDepth > 0) {
    SetOpt(c, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    SetOpt(c, CURLOPT_SSL_CTX_DATA, &t);
  }
}

// Status, content type, location and the decoded text of a finished transfer.
TqorIdHTTPReply ReadReply(CURL* c, Transfer& t) {
  TqorIdHTTPReply reply;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.Status = static_cast<int>(status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.ContentType = ct;
  // With following turned off, this is the absolute URL curl would have gone to next, even if the
  // header held a relative one. The string belongs to the handle, so it is copied into the reply.
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) reply.Location = location;
  reply.Text = DecodeBody(t.Body, reply.ContentType);
  // JSON or form text: every kind of secret is masked.
  LogLine(t, "Recv", qorMaskText(reply.Text));
  return reply;
}

}  // namespace

TqorIdHTTP::TqorIdHTTP() = default;
TqorIdHTTP::~TqorIdHTTP() = default;

std::string TqorIdHTTP::MaskFormBody(std::string_view Body) { return qorMaskQuery(Body); }

std::string TqorIdHTTP::MaskHeaders(std::string_view Headers) { return qorMaskHeaderLines(Headers); }

std::string TqorIdHTTP::MaskJSON(std::string_view Text) { return qorMaskJSON(Text); }

// Everything is set up before curl_easy_perform, and a failing step throws at once, so nothing has
// been sent by then. The handle and header list are freed by their owners on each way out.
TqorIdHTTPReply TqorIdHTTP::Post(const std::string& URL, const std::string& Body) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Exception("The HTTP client cannot be created.");
  CURL* c = curl.get();

  Transfer t;
  t.Abort = FAbort;
  t.RequestBody = &Body;
  t.VerifyDepth = FTLSOptions.VerifyDepth();
  if (!FLogFileName.empty() && !t.Log.Open(FLogFileName))
    throw EFCreateError(qorFormat("Cannot create file \"%s\". %s", FLogFileName.c_str(), std::strerror(errno)));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& Line) {
    // Append returns the head of the list, which is the same pointer from the second line on.
    // Releasing before the reset keeps the owner from freeing the list it is about to hold. On
    // failure the old list still has its owner.
    curl_slist* head = curl_slist_append(headers.get(), Line.c_str());
    if (head == nullptr) throw Exception("Out of memory building the request headers.");
    (void)headers.release();
    headers.reset(head);
  };
  if (!FAccept.empty()) addHeader("Accept: " + FAccept);
  if (!FContentType.empty()) addHeader("Content-Type: " + FContentType);
  // A name with nothing after the colon tells curl to leave out the header it would add itself.
  addHeader("Expect:");  // no 100-continue round trip

  char errbuf[CURL_ERROR_SIZE] = {0};
  SetOpt(c, CURLOPT_ERRORBUFFER, errbuf);
  SetOpt(c, CURLOPT_URL, URL.c_str());
  // A URL with another scheme, such as file or ftp, fails instead of being opened.
  SetOpt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOpt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  SetOpt(c, CURLOPT_NOSIGNAL, 1L);
  // Only what the options say: neither proxy nor exemption taken from the
  // environment by the library.
  const TqorTCPProxy_Options proxy = FProxy.For(URL);
  // The empty string matters here and for the proxy below: with a null pointer curl would look at
  // the environment variables.
  SetOpt(c, CURLOPT_NOPROXY, "");
  SetOpt(c, CURLOPT_PROXY, proxy.Enabled() ? proxy.Host().c_str() : "");
  if (proxy.Enabled()) {
    SetOpt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.Port()));
    SetOpt(c, CURLOPT_PROXYTYPE, CurlProxyType(proxy.ProxyType()));
    // A tunnel for http:// too, as the request client makes one.
    SetOpt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!proxy.Username().empty()) {
      SetOpt(c, CURLOPT_PROXYUSERNAME, proxy.Username().c_str());
      SetOpt(c, CURLOPT_PROXYPASSWORD, proxy.Password().c_str());
    }
  }
  SetOpt(c, CURLOPT_POST, 1L);
  // Curl keeps only the pointer, so Body must stay unchanged until the transfer ends. The explicit
  // size lets it contain zero bytes.
  SetOpt(c, CURLOPT_POSTFIELDS, Body.data());
  SetOpt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  SetOpt(c, CURLOPT_HTTPHEADER, headers.get());
  SetOpt(c, CURLOPT_USERAGENT, FUserAgent.c_str());
  SetOpt(c, CURLOPT_CONNECTTIMEOUT_MS, FConnectTimeout);
  // This limit covers the whole transfer, connecting included, and not just a wait for data. Zero
  // means no limit.
  SetOpt(c, CURLOPT_TIMEOUT_MS, FReadTimeout);
  SetOpt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  SetOpt(c, CURLOPT_WRITEDATA, &t);
  SetOpt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  SetOpt(c, CURLOPT_HEADERDATA, &t);
  if (FAbort) {
    // Curl leaves progress calls off by default, and without them the abort flag would not be
    // read.
    SetOpt(c, CURLOPT_NOPROGRESS, 0L);
    SetOpt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    SetOpt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (t.Log.IsOpen()) {
    SetOpt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
    SetOpt(c, CURLOPT_DEBUGDATA, &t);
    // The debug callback is called only in verbose mode.
    SetOpt(c, CURLOPT_VERBOSE, 1L);
  }
  if (FBasicAuthentication) {
    // Basic only: curl sends it with the first request.
    SetOpt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SetOpt(c, CURLOPT_USERNAME, FUsername.c_str());
    SetOpt(c, CURLOPT_PASSWORD, FPassword.c_str());
  }

  ApplyTLSOptions(c, FTLSOptions, t);

  // A status such as 400 still counts as success here, because curl reports only failures of the
  // transfer itself. The status is judged further down.
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Comes before the log line, so a cancelled request is not recorded as failed.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Exception("The request was cancelled.");
    // The buffer holds curl's detailed text when there is one; if it is still empty, the general
    // text for the code is used.
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    LogLine(t, "Stat", "Failed: " + qorMaskText(detail));
    std::string via;
    if (proxy.Enabled()) {
      via = " (through the proxy " + qorProxyDisplayText(proxy) + ")";
      // A proxy's refusal of the tunnel may show only in the error text, so its status is looked
      // for there. The leading space keeps longer numbers that merely end in 407 or 401 from
      // matching.
      if (rc == CURLE_PROXY || detail.find(" 407") != std::string::npos || detail.find(" 401") != std::string::npos)
        via += ": check the proxy, its user name and password";
    }
    throw Exception(qorFormat("Token request to %s failed: %s%s", URL.c_str(), detail.c_str(), via.c_str()));
  }

  TqorIdHTTPReply reply = ReadReply(c, t);

  // A 302 with a location is returned for the caller to handle, while a 304, which normally has
  // none, is thrown like an error.
  const bool redirect = reply.Status >= 300 && reply.Status < 400;
  if (reply.Status >= 400 || (redirect && reply.Location.empty())) {
    std::string msg = "HTTP/1.1 " + std::to_string(reply.Status);
    if (!t.Reason.empty()) msg += " " + t.Reason;
    // The message carries only the status line, such as "HTTP/1.1 400 Bad Request"; the decoded
    // body travels separately, so a caller can read the server's error details from it.
    throw EqorIdHTTPProtocolException(msg, reply.Status, reply.Text);
  }
  return reply;
}
