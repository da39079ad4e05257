#pragma once
// The request record, the response record, completed stream responses and the
// description records handed to the request client's events.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qorBase64.h"
#include "common/qorBase_Classes.h"
#include "common/qorCharset.h"
#include "common/qorDateTime.h"
#include "common/qorStream.h"
#include "http/qorHTTP2_PoolLock.h"
#include "http/qorLockRanks.h"

enum Th2Methods { h2meHead, h2meGet, h2mePost, h2meOptions, h2meTrace, h2mePut, h2meDelete, h2meConnect, h2mePatch };

// Standard base64 with padding.

// The text sent as ":method".
const char* qorH2MethodText(Th2Methods Method);

// Text of an HTTP/2 error code; empty above 13.
std::string qorHTTP2ErrorDescription(uint32_t ErrorCode);

// An HTTP/2 failure with its error code and stream.
class TqorHTTP2Exception : public EHTTP2Error {
 public:
  TqorHTTP2Exception(const std::string& Msg, uint32_t ErrorCode = 0, int32_t StreamId = 0)
      : EHTTP2Error(Msg), FErrorCode(ErrorCode), FStreamId(StreamId) {}
  uint32_t ErrorCode() const { return FErrorCode; }
  int32_t StreamId() const { return FStreamId; }

 private:
  uint32_t FErrorCode;
  int32_t FStreamId;
};

using TqorHTTP2HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header line ("name: value") as a field: the name lower-cased, the value
// trimmed of blanks and tabs; a line without a colon adds nothing.
void qorHTTP2AddFieldLine(TqorHTTP2HeaderList& Fields, std::string_view Line);

// The request record used by every request; the header lines it produces
// follow the order of its properties. Copies share the property values until
// one of them changes, so a snapshot per request costs no copy of them.
class TqorHTTP2Request : public TqorPersistent {
 public:
  TqorHTTP2Request();
  void Assign(const TqorPersistent& Source) override;

  const std::string& Accept() const { return FValues->Accept; }
  void SetAccept(const std::string& V) { Set(&TValues::Accept, V); }
  const std::string& AcceptCharSet() const { return FValues->AcceptCharSet; }
  void SetAcceptCharSet(const std::string& V) { Set(&TValues::AcceptCharSet, V); }
  const std::string& AcceptEncoding() const { return FValues->AcceptEncoding; }
  void SetAcceptEncoding(const std::string& V) { Set(&TValues::AcceptEncoding, V); }
  const std::string& AcceptLanguage() const { return FValues->AcceptLanguage; }
  void SetAcceptLanguage(const std::string& V) { Set(&TValues::AcceptLanguage, V); }
  const std::string& CacheControl() const { return FValues->CacheControl; }
  void SetCacheControl(const std::string& V) { Set(&TValues::CacheControl, V); }
  const std::string& ContentType() const { return FValues->ContentType; }
  void SetContentType(const std::string& V) { Set(&TValues::ContentType, V); }
  const std::string& CharSet() const { return FValues->CharSet; }
  void SetCharSet(const std::string& V) { Set(&TValues::CharSet, V); }
  const std::string& Connection() const { return FValues->Connection; }
  void SetConnection(const std::string& V) { Set(&TValues::Connection, V); }
  const std::string& ContentDisposition() const { return FValues->ContentDisposition; }
  void SetContentDisposition(const std::string& V) { Set(&TValues::ContentDisposition, V); }
  const std::string& ContentVersion() const { return FValues->ContentVersion; }
  void SetContentVersion(const std::string& V) { Set(&TValues::ContentVersion, V); }
  // Local date-times; 0 means unset.
  TDateTime Date() const { return FValues->Date; }
  void SetDate(TDateTime V) { Set(&TValues::Date, V); }
  const std::string& ETag() const { return FValues->ETag; }
  void SetETag(const std::string& V) { Set(&TValues::ETag, V); }
  TDateTime Expires() const { return FValues->Expires; }
  void SetExpires(TDateTime V) { Set(&TValues::Expires, V); }
  const std::string& From() const { return FValues->From; }
  void SetFrom(const std::string& V) { Set(&TValues::From, V); }
  TDateTime LastModified() const { return FValues->LastModified; }
  void SetLastModified(TDateTime V) { Set(&TValues::LastModified, V); }
  const std::string& Referer() const { return FValues->Referer; }
  void SetReferer(const std::string& V) { Set(&TValues::Referer, V); }
  const std::string& TransferEncoding() const { return FValues->TransferEncoding; }
  void SetTransferEncoding(const std::string& V) { Set(&TValues::TransferEncoding, V); }
  const std::string& UserAgent() const { return FValues->UserAgent; }
  void SetUserAgent(const std::string& V) { Set(&TValues::UserAgent, V); }
  bool BasicAuthentication() const { return FValues->BasicAuthentication; }
  void SetBasicAuthentication(bool V) { Set(&TValues::BasicAuthentication, V); }
  const std::string& Username() const { return FValues->Username; }
  void SetUsername(const std::string& V) { Set(&TValues::Username, V); }
  const std::string& Password() const { return FValues->Password; }
  void SetPassword(const std::string& V) { Set(&TValues::Password, V); }
  bool BearerAuthentication() const { return FValues->BearerAuthentication; }
  void SetBearerAuthentication(bool V) { Set(&TValues::BearerAuthentication, V); }
  const std::string& BearerToken() const { return FValues->BearerToken; }
  void SetBearerToken(const std::string& V) { Set(&TValues::BearerToken, V); }
  TqorStringList& Cookies() { return FCookies; }
  const TqorStringList& Cookies() const { return FCookies; }
  TqorStringList& CustomHeaders() { return FCustomHeaders; }
  const TqorStringList& CustomHeaders() const { return FCustomHeaders; }
  void SetCustomHeaders(const TqorStringList& V) { FCustomHeaders.Assign(V); }
  const std::string& Host() const { return FValues->Host; }
  void SetHost(const std::string& V) { Set(&TValues::Host, V); }
  const std::string& ID() const { return FID; }
  void SetID(const std::string& V) { FID = V; }
  Th2Methods Method() const { return FMethod; }
  void SetMethod(Th2Methods V) { FMethod = V; }
  const std::string& URL() const { return FURL; }
  void SetURL(const std::string& V) { FURL = V; }
  bool Redirect() const { return FRedirect; }
  void SetRedirect(bool V) { FRedirect = V; }

  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies() { FCookies.Clear(); }
  // The pairs joined by ";" with no space; empty when there are none.
  std::string GetCookiesHeader() const;

  // The header lines ("name: value") of this record, in property order, each
  // only when its condition holds.
  std::vector<std::string> HeaderLines() const;
  // The same as fields (qorHTTP2AddFieldLine of each line), built without
  // the text: first those of the property values, shared by the copies that
  // share them, then those of the cookies and the custom lines.
  std::shared_ptr<const TqorHTTP2HeaderList> ValueFields() const;
  void AddListFields(TqorHTTP2HeaderList& Fields) const;
  TqorHTTP2HeaderList HeaderFields() const;

 private:
  friend class TqorHTTP2RecordPool;
  // The property values that change only through their setters, so copies
  // can share them. The fields built of them are kept with them.
  struct TFieldCache {
    TFieldCache() = default;
    // A copy of the values is about to change: it starts without fields.
    TFieldCache(const TFieldCache&) {}
    TFieldCache& operator=(const TFieldCache&) { return *this; }
    TqorRankedMutex Lock{lrFieldCache, "TqorHTTP2Request::TFieldCache::Lock"};
    std::shared_ptr<const TqorHTTP2HeaderList> Fields;
  };
  struct TValues {
    std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    std::string AcceptCharSet, AcceptEncoding, AcceptLanguage, CacheControl, ContentType, CharSet;
    std::string Connection, ContentDisposition, ContentVersion;
    TDateTime Date = 0;
    std::string ETag;
    TDateTime Expires = 0;
    std::string From;
    TDateTime LastModified = 0;
    std::string Referer, TransferEncoding;
    std::string UserAgent = "Mozilla/5.0 (Qorvane 2024.9.0)";
    bool BasicAuthentication = false;
    std::string Username, Password;
    bool BearerAuthentication = false;
    std::string BearerToken;
    std::string Host;
    mutable TFieldCache Cache;
  };
  template <class T, class V>
  void Set(T TValues::*Field, const V& Value) {
    if ((*FValues).*Field == Value) return;  // no copy for an unchanged value
    // Value may lie in the values the copy replaces: they live until it is taken.
    const std::shared_ptr<TValues> old = FValues;
    Edit().*Field = Value;
  }
  // The values, made this record's own.
  TValues& Edit();
  // The property lines before the cookie line, as (name, value).
  template <class F>
  void EachValueLine(F&& Line) const;

  static const std::shared_ptr<TValues>& Defaults();

  std::shared_ptr<TValues> FValues;
  TqorStringList FCookies;
  TqorStringList FCustomHeaders;
  std::string FID;
  Th2Methods FMethod = h2meGet;
  std::string FURL;
  bool FRedirect = false;
};

// The last synchronous response of a connection.
class TqorHTTP2Response {
 public:
  TqorMemoryStream& Content() { return FContent; }
  // One "name=value" line per field, ":status" included.
  TqorStringList& Headers() { return FHeaders; }
  const TqorStringList& Headers() const { return FHeaders; }
  // The "charset" parameter of the content type, unquoted.
  std::string CharSet() const;
  // ":status" as a number; 0 when absent or not a number.
  int Status() const;
  // Why no reply came for the last synchronous request (Status is then 0);
  // empty when one came.
  const std::string& Reason() const { return FReason; }
  void SetReason(const std::string& V) { FReason = V; }
  void Clear() {
    FContent.Clear();
    FHeaders.Clear();
    FReason.clear();
  }

 private:
  TqorMemoryStream FContent;
  TqorStringList FHeaders;
  std::string FReason;
};

// A stream as the engine completes it.
struct TqorHTTP2StreamResponse {
  int32_t StreamIdentifier = 0;
  std::unique_ptr<TqorHTTP2Request> Request;  // the record registered for the stream
  // The decoded fields in arrival order, one "name=value" line each: the
  // form the events and the response record hand on, so the last user may
  // take them as they are. A field name never holds '=' (the engine refuses
  // such names).
  std::vector<std::string> HeaderLines;
  bool HasData = false;
  std::string Data;                 // all DATA payloads joined
  bool PushPromise = false;         // a stream the server pushed
  TqorHTTP2HeaderList PushHeaders;  // the promised request's fields

  void AddHeader(std::string_view Name, std::string_view Value);
  std::string Header(const std::string& Name) const;                        // first field of that name
  std::optional<std::string_view> FindHeader(std::string_view Name) const;  // the same, or none
  // The first ":status" as a number; 0 when absent or not a number.
  int Status() const { return FStatus; }
  std::string Charset() const;

 private:
  int FStatus = 0;
  bool FStatusSeen = false;
};

// Request records kept for reuse: the thread that submits takes them and
// the one that releases the reply gives them back, so their texts keep
// their room and no thread frees what another allocated, one record a
// request. Thread-safe.
class TqorHTTP2RecordPool {
 public:
  // A record as new (the defaults), or a kept one set back to them.
  std::unique_ptr<TqorHTTP2Request> Take();
  void Give(std::unique_ptr<TqorHTTP2Request> Record);
  // A reply whose request record, unless taken from it, comes back here
  // when the last holder lets go.
  static std::shared_ptr<TqorHTTP2StreamResponse> NewResponse(const std::shared_ptr<TqorHTTP2RecordPool>& Pool);
  size_t Kept() const;

 private:
  static constexpr size_t kMost = 1024;  // about ten connections' streams
  mutable TqorHTTP2PoolLock FLock;       // innermost
  std::vector<std::unique_ptr<TqorHTTP2Request>> FKept;
};

// Inflates "gzip" or "deflate" bodies; any other encoding (or a body that does
// not inflate) comes back unchanged.
std::string qorDecodeContentEncoding(const std::string& Body, const std::string& Encoding);

struct TqorHTTP2RequestProperty {
  Th2Methods Method = h2meGet;
  std::shared_ptr<const TqorHTTP2Request> Request;  // a copy of the record
  std::string URL;
};

struct TqorHTTP2ResponseProperty {
  std::vector<std::string> Headers;  // "name=value" lines
  std::string Data;                  // after content decoding
  bool PushPromise = false;
  std::string Charset;
  int Status = 0;
  // Data with each byte as one character (the 8-bit default code page).
  std::string DataString() const;
  // Data read as UTF-8.
  const std::string& DataUTF8() const { return Data; }
};

struct TqorHTTP2ResponseFragmentProperty {
  std::string Bytes;
  std::string DataString() const;
};

struct TqorHTTP2GoAwayProperty {
  int32_t LastStreamId = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorDescription;
  std::string AdditionalDebugData;
};

struct TqorHTTP2RSTStreamProperty {
  int32_t StreamId = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorDescription;
};

struct TqorHTTP2PushPromiseProperty {
  int32_t StreamId = 0;              // the stream that carried the promise
  int32_t PromisedStreamId = 0;      // the promised stream
  std::vector<std::string> Headers;  // the promised request's fields, "name=value"
};

// SETTINGS values the client sends on each new connection.
class TqorHTTP2Settings : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  uint32_t HeaderTableSize() const { return FHeaderTableSize; }
  void SetHeaderTableSize(uint32_t V) { FHeaderTableSize = V; }
  bool EnablePush() const { return FEnablePush; }
  void SetEnablePush(bool V) { FEnablePush = V; }
  uint32_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
  void SetMaxConcurrentStreams(uint32_t V) { FMaxConcurrentStreams = V; }
  uint32_t InitialWindowSize() const { return FInitialWindowSize; }
  void SetInitialWindowSize(uint32_t V) { FInitialWindowSize = V; }
  uint32_t MaxFrameSize() const { return FMaxFrameSize; }
  void SetMaxFrameSize(uint32_t V) { FMaxFrameSize = V; }
  uint32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
  void SetMaxHeaderListSize(uint32_t V) { FMaxHeaderListSize = V; }
  bool EnableConnectProtocol() const { return FEnableConnectProtocol; }
  void SetEnableConnectProtocol(bool V) { FEnableConnectProtocol = V; }

 private:
  uint32_t FHeaderTableSize = 4096;
  bool FEnablePush = true;
  uint32_t FMaxConcurrentStreams = 2147483647;
  uint32_t FInitialWindowSize = 65535;
  uint32_t FMaxFrameSize = 16384;
  uint32_t FMaxHeaderListSize = 2147483647;
  bool FEnableConnectProtocol = false;
};

enum Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

class TqorWSHTTP2Client_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  Th2FragmentedData FragmentedData() const { return FFragmentedData; }
  void SetFragmentedData(Th2FragmentedData V) { FFragmentedData = V; }
  // The most asynchronous requests queued or waiting for their replies; 0
  // for no limit. At the limit an asynchronous verb waits up to 10 s for a
  // reply to make room, then raises TqorHTTP2Exception.
  int MaxQueuedRequests() const { return FMaxQueuedRequests; }
  void SetMaxQueuedRequests(int V) { FMaxQueuedRequests = V; }

 private:
  Th2FragmentedData FFragmentedData = h2fdOnlyBuffer;
  int FMaxQueuedRequests = 0;
};
