// A request on its way out: its body, its header fields and its stream.

#include <mutex>
#include <typeinfo>

#include "common/qorCharset.h"
#include "http/qorHTTP2_ConnectionStreams.h"

int32_t TqorHTTP2ConnectionClient::Get(const std::string& Path, TqorStream* ResponseContent,
                                       const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meGet, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Delete(const std::string& Path, TqorStream* ResponseContent,
                                          const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meDelete, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Options(const std::string& Path, TqorStream* ResponseContent,
                                           const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meOptions, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Trace(const std::string& Path, TqorStream* ResponseContent,
                                         const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meTrace, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Connect(const std::string& Path, TqorStream* ResponseContent,
                                           const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meConnect, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Post(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                        TqorStream* ResponseContent) {
  return DoSendRequest(h2mePost, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Put(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                       TqorStream* ResponseContent) {
  return DoSendRequest(h2mePut, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Patch(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                         TqorStream* ResponseContent) {
  return DoSendRequest(h2mePatch, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Head(const std::string& Path, const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meHead, Path, Request, nullptr, nullptr);
}

int32_t TqorHTTP2ConnectionClient::DoSendRequest(Th2Methods Method, const std::string& Path,
                                                 const TqorHTTP2Request* Request, TqorStream* ResponseContent,
                                                 TqorStream* Source) {
  std::unique_ptr<TqorHTTP2Request> record;
  if (Request) {
    record = FRecords->Take();
    record->Assign(*Request);
  }
  return Send(Method, Path, std::move(record), qorHTTP2BodyOf(Source), ResponseContent);
}

int32_t TqorHTTP2ConnectionClient::Send(Th2Methods Method, const std::string& Path,
                                        std::unique_ptr<TqorHTTP2Request> Request,
                                        std::shared_ptr<const std::string> Body, TqorStream* ResponseContent) {
  return SendRequest(Method, Path, std::move(Request), std::move(Body), ResponseContent ? TWait::Reply : TWait::None,
                     ResponseContent);
}

std::shared_ptr<const std::string> qorHTTP2BodyOf(TqorStream* Source) {
  if (!Source) return nullptr;
  Source->SetPosition(0);
  // Read at its size in one piece: through a small buffer and a growing
  // string a 64 KiB body cost more than its encryption.
  auto body = std::make_shared<std::string>();
  const int64_t size = Source->Size();
  if (size > 0) {
    body->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < body->size()) {
      const size_t n = Source->Read(body->data() + got, body->size() - got);
      if (n == 0) break;
      got += n;
    }
    body->resize(got);
  }
  // A stream that knows no size, or grew meanwhile: the rest as it comes.
  body->append(Source->ReadAll());
  return body;
}

struct TqorHTTP2LentBody::TLoan {
  std::string Bytes;
  std::atomic<bool> Back{false};  // the last holder of the body has let go
};

TqorHTTP2LentBody::TqorHTTP2LentBody(TqorStream* Source, bool Shared) {
  // Exactly the plain class: a derived one may read other bytes than it holds.
  if (!Source || Shared || typeid(*Source) != typeid(TqorMemoryStream)) {
    FBody = qorHTTP2BodyOf(Source);
    return;
  }
  FMemory = static_cast<TqorMemoryStream*>(Source);
  FLoan = std::make_shared<TLoan>();
  FMemory->SwapData(FLoan->Bytes);
  FBody = std::shared_ptr<const std::string>(
      &FLoan->Bytes, [loan = FLoan](const std::string*) { loan->Back.store(true, std::memory_order_release); });
}

TqorHTTP2LentBody::~TqorHTTP2LentBody() {
  if (!FMemory) return;
  FBody.reset();
  std::string bytes;
  if (FLoan->Back.load(std::memory_order_acquire))
    bytes.swap(FLoan->Bytes);
  else
    bytes = FLoan->Bytes;  // the sender keeps its bytes
  FMemory->SwapData(bytes);
  FMemory->Seek(0, TqorSeekOrigin::soEnd);
}

TqorHTTP2ConnectionClient::TFields TqorHTTP2ConnectionClient::HeaderFields(Th2Methods Method, const std::string& Path,
                                                                           const TqorHTTP2Request* Record,
                                                                           const std::string* Body) {
  TFields fields;
  if (FEvents->ConnectionEditsHeaders()) {
    TqorStringList lines;
    lines.Add(std::string(":method: ") + qorH2MethodText(Method));
    lines.Add(":scheme: https");
    lines.Add(":path: " + Path);
    lines.Add(":authority: " + FHost);
    if (Body) lines.Add("content-length: " + std::to_string(Body->size()));
    if (Record) {
      for (auto& l : Record->HeaderLines()) lines.Add(std::move(l));
    } else {
      lines.Add("accept: text/html");
    }
    FEvents->OnConnectionBeforeRequest(this, lines);
    fields.Edited = true;
    fields.Own.reserve(lines.Count());
    for (const auto& l : lines) qorHTTP2AddFieldLine(fields.Own, l);
    fields.SharedAt = fields.Own.size();
    return fields;
  }
  // The same fields, built as such; those of the record's values are shared
  // by the requests sent with the same values. The pseudo-fields point into
  // the record, the host and the method's text.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!Path.empty() && (blank(Path.front()) || blank(Path.back()))) {
    fields.Trimmed = true;
    fields.Path = qorTrimBlanks(Path);
  }
  if (Body) fields.Length = std::to_string(Body->size());
  if (!Record) {
    fields.Bare = true;
    return fields;
  }
  fields.Shared = Record->ValueFields();
  Record->AddListFields(fields.Own);
  return fields;
}

void TqorHTTP2ConnectionClient::FieldArrayLocked(Th2Methods Method, const Stream& S) {
  const TFields& f = S.Fields;
  FNva.clear();
  // Names are lower-case already, as the engine would make them on a copy.
  const auto add = [this](std::string_view n, std::string_view v) {
    FNva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  if (!f.Edited) {
    add(":method", qorH2MethodText(Method));
    add(":scheme", "https");
    add(":path", f.Trimmed ? std::string_view(f.Path) : std::string_view(S.Request->URL()));
    add(":authority", FAuthority);
    if (!f.Length.empty()) add("content-length", f.Length);
    if (f.Bare) add("accept", "text/html");
  }
  for (size_t i = 0; i < f.SharedAt; ++i) add(f.Own[i].first, f.Own[i].second);
  if (f.Shared)
    for (const auto& [n, v] : *f.Shared) add(n, v);
  for (size_t i = f.SharedAt; i < f.Own.size(); ++i) add(f.Own[i].first, f.Own[i].second);
}

int32_t TqorHTTP2ConnectionClient::SendRequest(Th2Methods Method, const std::string& Path,
                                               std::unique_ptr<TqorHTTP2Request> Record,
                                               std::shared_ptr<const std::string> Body, TWait Wait,
                                               TqorStream* ResponseContent) {
  const bool bare = !Record;
  auto copy = bare ? std::make_unique<TqorHTTP2Request>() : std::move(Record);
  copy->SetMethod(Method);
  copy->SetURL(Path);
  TFields fields = HeaderFields(Method, Path, bare ? nullptr : copy.get(), Body.get());

  // Alone on the connection, the caller drives the link through its
  // exchange; the drive starts before its frames are queued, so that they
  // are not handed to the I/O thread.
  bool driven = false;
  if (Wait == TWait::Reply) {
    bool alone;
    {
      std::lock_guard lock(FSessionLock);
      alone = FStreams.empty() && FFlushHolds == 0;
    }
    driven = alone && FEvents->ConnectionBeginDrive();
  }
  struct TDrive {
    TqorHTTP2ConnectionEvents* Events;
    bool On;
    ~TDrive() {
      if (On) Events->ConnectionEndDrive();
    }
  } drive{FEvents, driven};
  int32_t id;
  {
    std::lock_guard lock(FSessionLock);
    if (GoingAway()) throw EHTTP2NotSent("The connection is closed.");
    Stream& stream = NewStream();
    const bool hasBody = Body != nullptr;
    stream.Body = std::move(Body);
    stream.Request = std::move(copy);
    stream.Fields = std::move(fields);
    FieldArrayLocked(Method, stream);
    nghttp2_data_provider prd{};
    prd.source.ptr = &stream;
    prd.read_callback = &ReadBody;
    id = nghttp2_submit_request(FSession, nullptr, FNva.data(), FNva.size(), hasBody ? &prd : nullptr, &stream);
    if (id < 0) {
      DropStream(stream);
      throw TqorHTTP2Exception(std::string("Cannot send the request: ") + nghttp2_strerror(id));
    }
    stream.Id = id;
    // The wait slot is armed before the frames leave, so a fast reply
    // cannot arrive before anyone waits for it.
    if (Wait != TWait::None) ArmWaitLocked(id, Wait);
    if (FFlushHolds == 0 || Wait != TWait::None) FlushLocked();
  }
  ReportUnprocessed();
  if (Wait == TWait::Reply) WaitResponse(id, ResponseContent, FReplyTimeout.load(), driven);
  return id;
}
