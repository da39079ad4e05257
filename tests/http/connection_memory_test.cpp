// The HTTP/2 connection with no socket under it: bytes in, bytes out. A
// server-side engine session is the scripted peer; the owner is a fake that
// keeps what the connection writes and records its events.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qorStream.h"
#include "http/qorHTTP2_Connection.h"

namespace {

// A server engine fed with what the client wrote; it records the frames it
// reads and answers as the test scripts it.
class TScriptedPeer {
 public:
  // A flat copy of one received frame. nghttp2 keeps the frame it passes to a callback valid just
  // for that call, so whatever a test wants later is copied here. A field its frame type does not
  // carry stays at zero or empty.
  struct TFrame {
    uint8_t Type = 0;
    uint8_t Flags = 0;
    int32_t Stream = 0;
    int32_t LastStreamId = 0;  // GOAWAY
    uint32_t ErrorCode = 0;    // GOAWAY, RST_STREAM
    std::string Opaque;        // PING
    std::vector<nghttp2_settings_entry> Settings;
  };
  // Built up over several callbacks: Header fills Fields, DataChunk appends to Body, and FrameRecv
  // sets Ended at END_STREAM. Fields is a map, so a repeated header name keeps its last value.
  struct TRequest {
    std::map<std::string, std::string> Fields;
    std::string Body;
    bool Ended = false;
  };
  // Called once a request has come in whole.
  std::function<void(int32_t Stream)> OnRequest;

  // The peer's SETTINGS is just queued here and leaves with the first Write. The session gets this
  // object as its user pointer, which is how the static callbacks find their way back to it.
  explicit TScriptedPeer(const std::vector<nghttp2_settings_entry>& Settings = {}, bool ManualWindow = false) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &FrameRecv);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &DataChunk);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // With this option the engine sends no WINDOW_UPDATE of its own, so the client's send window
    // grows only when a test submits one.
    if (ManualWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&FSession, cbs, this, opt);
    // The session took its own copy of the options and callbacks when it was created, so both can
    // be freed at once.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, Settings.data(), Settings.size());
  }
  ~TScriptedPeer() { nghttp2_session_del(FSession); }
  // A copy would delete the same session twice, and the engine would go on calling back into the
  // first object.
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  nghttp2_session* Session() { return FSession; }

  // The engine runs the callbacks inside this call, so Frames and Requests are up to date and
  // OnRequest has run when it returns. A partial frame is kept by the engine until the next Read.
  // A negative result is an nghttp2 error code, hence the strerror.
  void Read(const std::string& Bytes) {
    const ssize_t rc = nghttp2_session_mem_recv(FSession, reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    ASSERT_EQ(rc, static_cast<ssize_t>(Bytes.size())) << nghttp2_strerror(static_cast<int>(rc));
  }
  // Drains what the engine has queued. Each returned chunk is valid only until the next mem_send,
  // so it is appended at once; 0 means nothing is left to send. Queued replies take their DATA
  // from ReadBody during this loop.
  std::string Write() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(FSession, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
  }

  void Reply(int32_t Stream, int Status, std::string Body) {
    // The body is stored before the response is submitted, because the engine copies the header
    // fields but not the body: ReadBody fetches that later, when Write runs. The 0 is the offset
    // of the first byte still to send.
    FBodies[Stream] = {std::move(Body), 0};
    const std::string status = std::to_string(Status);
    const std::vector<nghttp2_nv> nva = {Field(":status", status), Field("content-type", "text/plain")};
    nghttp2_data_provider prd{};
    prd.read_callback = &ReadBody;
    ASSERT_EQ(nghttp2_submit_response(FSession, Stream, nva.data(), nva.size(), &prd), 0);
  }
  void Reset(int32_t Stream, uint32_t Code) {
    ASSERT_EQ(nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, Stream, Code), 0);
  }
  // Queues the frame for the next Write. For a server session the id must be 0 or a client's odd
  // stream id, and the engine does not raise it above one it sent earlier; GoAwayFrame builds that
  // case.
  void GoAway(int32_t LastStreamId, uint32_t Code, const std::string& Debug) {
    ASSERT_EQ(nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, LastStreamId, Code,
                                    reinterpret_cast<const uint8_t*>(Debug.data()), Debug.size()),
              0);
  }

  std::vector<TFrame> Frames;
  std::map<int32_t, TRequest> Requests;

  // Searches from the newest frame back and gives null when there is none of this type. The
  // pointer goes into Frames, so a later Read that records another frame may leave it dangling.
  const TFrame* Last(uint8_t Type) const {
    for (auto it = Frames.rbegin(); it != Frames.rend(); ++it)
      if (it->Type == Type) return &*it;
    return nullptr;
  }

 private:
  // nghttp2_nv wants non-const pointers, but with NV_FLAG_NONE the engine copies name and value
  // and does not write to them. The text behind Value must therefore live until the submit call
  // returns, which is why Reply keeps the status string in a local.
  static nghttp2_nv Field(const char* Name, std::string_view Value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(Name)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(Value.data())), strlen(Name), Value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  // The engine calls this when a frame is complete: for HEADERS after its last field went to
  // Header, for DATA after its last piece went to DataChunk. The request is therefore whole when
  // OnRequest runs.
  static int FrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<TScriptedPeer*>(user);
    TFrame fr;
    fr.Type = f->hd.type;
    fr.Flags = f->hd.flags;
    fr.Stream = f->hd.stream_id;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      fr.LastStreamId = f->goaway.last_stream_id;
      fr.ErrorCode = f->goaway.error_code;
    } else if (f->hd.type == NGHTTP2_RST_STREAM) {
      fr.ErrorCode = f->rst_stream.error_code;
    } else if (f->hd.type == NGHTTP2_PING) {
      // A PING payload is eight raw bytes with no terminator, so the length is given.
      fr.Opaque.assign(reinterpret_cast<const char*>(f->ping.opaque_data), 8);
    } else if (f->hd.type == NGHTTP2_SETTINGS) {
      fr.Settings.assign(f->settings.iv, f->settings.iv + f->settings.niv);
    }
    self->Frames.push_back(fr);
    // The type has to be checked along with the flag: END_STREAM and ACK share the same bit, so an
    // acknowledged SETTINGS or PING would otherwise count as the end of a request on stream 0.
    const bool carries = f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA;
    if (carries && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self->Requests[f->hd.stream_id].Ended = true;
      // The hook may call Reply or Reset from inside the receive callback, since these just queue
      // frames. The answer leaves with the next Write.
      if (self->OnRequest) self->OnRequest(f->hd.stream_id);
    }
    return 0;
  }
  static int Header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                    uint8_t, void* user) {
    auto* self = static_cast<TScriptedPeer*>(user);
    self->Requests[f->hd.stream_id].Fields[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  // One body can arrive in many pieces, within a frame and across frames, so it is appended and
  // not assigned.
  static int DataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* user) {
    static_cast<TScriptedPeer*>(user)->Requests[id].Body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  // The engine calls this while Write builds DATA frames. For "created" and a large buffer it
  // copies 7 bytes, moves the offset to 7 and sets EOF, which puts END_STREAM on that frame. An
  // empty body gives 0 bytes with EOF at the first call, so the stream still ends.
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    // Bound by reference, so the advanced offset is still there at the next call for this stream.
    auto& [body, at] = static_cast<TScriptedPeer*>(user)->FBodies[id];
    const size_t n = std::min(length, body.size() - at);
    memcpy(buf, body.data() + at, n);
    at += n;
    if (at == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* FSession = nullptr;
  // By stream: the reply body and how much of it has been handed to the engine. An entry must stay
  // until its last DATA frame is written.
  std::map<int32_t, std::pair<std::string, size_t>> FBodies;
};

// The connection's owner: keeps the bytes for the link and the events.
class TFakeOwner : public TqorHTTP2ConnectionEvents {
 public:
  std::string Out;  // handed out for the link, not yet taken
  // The answer to ConnectionBeginDrive. A test with a synchronous call sets it, so that the caller
  // moves the bytes itself.
  bool Drives = false;
  // One step of that driving. True means the link is still there, false that it is gone; with no
  // function set, ConnectionDriveStep reports false.
  std::function<bool()> DriveStep;

  // Replies that came as events. An awaited reply goes to its caller and does not show up here.
  std::vector<std::shared_ptr<TqorHTTP2StreamResponse>> Responses;
  std::vector<TqorHTTP2GoAwayProperty> GoAways;
  std::vector<TqorHTTP2RSTStreamProperty> Resets;
  std::vector<std::string> Unprocessed;
  struct TEnd {
    TqorHTTP2Ending How;
    std::string Message;
  };
  std::vector<TEnd> Ends;

  // Takes the bytes over and empties the connection's buffer. They still count in QueuedBytes
  // until the test reports them with Written.
  void ConnectionSend(std::string& Bytes) override {
    Out += Bytes;
    Bytes.clear();
  }
  TqorTCPLogIntercept& ConnectionLog() override { return FLog; }
  void OnConnectionStreamResponse(TqorHTTP2ConnectionClient*, std::shared_ptr<TqorHTTP2StreamResponse> R) override {
    Responses.push_back(std::move(R));
  }
  void OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient*, std::shared_ptr<const TqorHTTP2Request>,
                                          std::string) override {}
  void OnConnectionGoAway(TqorHTTP2ConnectionClient*, const TqorHTTP2GoAwayProperty& G) override {
    GoAways.push_back(G);
  }
  void OnConnectionRSTStream(TqorHTTP2ConnectionClient*, const TqorHTTP2RSTStreamProperty& R) override {
    Resets.push_back(R);
  }
  bool OnConnectionPushPromise(TqorHTTP2ConnectionClient*, const TqorHTTP2PushPromiseProperty&) override {
    return true;
  }
  void OnConnectionBeforeRequest(TqorHTTP2ConnectionClient*, TqorStringList&) override {}
  bool ConnectionEditsHeaders() override { return false; }
  void OnConnectionUnprocessed(TqorHTTP2ConnectionClient*, std::vector<std::string>& IDs) override {
    Unprocessed.insert(Unprocessed.end(), IDs.begin(), IDs.end());
  }
  void OnConnectionEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& C, TqorHTTP2Ending How,
                         const std::string& Message, const Exception*) override {
    // As the request client does: the end is recorded, and an ended
    // connection sends nothing more.
    C->SetLastError(Message);
    // These two marks are what StateName shows later: heGraceful reads as "ended gracefully",
    // heFailed as "ended failed", and SetDisconnected adds "disconnected".
    C->SetEnding(How);
    C->SetDisconnected();
    Ends.push_back({How, Message});
  }
  bool ConnectionBeginDrive() override { return Drives; }
  bool ConnectionDriveStep(int) override { return DriveStep && DriveStep(); }

 private:
  TqorTCPLogIntercept FLog;
};

// One connection, its owner and its peer, with the link between them done
// by hand.
class ConnectionInMemory : public ::testing::Test {
 protected:
  // Brings up both ends without passing a byte between them. After Start the client's preface
  // waits in Owner.Out and the peer's SETTINGS in its engine, so a test decides which side is
  // heard first.
  void Open(const std::vector<nghttp2_settings_entry>& PeerSettings = {}, bool ManualWindow = false,
            const TqorHTTP2Settings& Settings = {}) {
    Peer = std::make_unique<TScriptedPeer>(PeerSettings, ManualWindow);
    Conn = std::make_shared<TqorHTTP2ConnectionClient>(&Owner, "push.example", Settings, h2fdOnlyBuffer, false);
    Conn->Start();
    // The comma expression runs Exchange, which returns nothing, and then yields true: the link is
    // still up. ConnectionEnding puts its own step in place of this one.
    Owner.DriveStep = [this] { return Exchange(), true; };
  }
  // The client's bytes to the peer (the link wrote them all).
  void ToPeer() {
    // Out is emptied before Written is called, because Written may hand out more held-back bytes,
    // which land in Out again. The explicit clear is needed as a moved-from string has no
    // guaranteed content.
    const std::string bytes = std::move(Owner.Out);
    Owner.Out.clear();
    if (bytes.empty()) return;
    Peer->Read(bytes);
    // Tells the connection that these bytes have left, which lowers QueuedBytes and may let more
    // output follow. Out can thus be non-empty again when ToPeer returns.
    Conn->Written(bytes.size());
  }
  // The peer's bytes to the client.
  void ToClient() {
    const std::string bytes = Peer->Write();
    if (!bytes.empty()) Conn->Feed(bytes.data(), bytes.size());
  }
  // Both ways until neither side has anything to say (bounded).
  void Exchange() {
    // A round passes the client's bytes, then the peer's. It has settled when the peer has nothing
    // to write and Out is still empty after ToPeer. The limit turns an endless back and forth into
    // a test failure instead of a hang.
    for (int i = 0; i < 64; ++i) {
      ToPeer();
      const std::string bytes = Peer->Write();
      if (bytes.empty() && Owner.Out.empty()) return;
      if (!bytes.empty()) Conn->Feed(bytes.data(), bytes.size());
    }
    FAIL() << "the exchange did not settle";
  }
  // Queues a request without waiting and returns its stream id. An empty body is passed as a null
  // pointer, meaning no body. Throws EHTTP2NotSent once the connection takes no new requests.
  int32_t SendAsync(Th2Methods Method, const std::string& Path, const std::string& ID, std::string Body = {}) {
    auto record = std::make_unique<TqorHTTP2Request>();
    record->SetID(ID);
    record->SetURL(Path);
    auto body = Body.empty() ? nullptr : std::make_shared<const std::string>(std::move(Body));
    return Conn->Send(Method, Path, std::move(record), std::move(body), nullptr);
  }

  // Requests a, b and c on streams 1, 3 and 5, at the peer.
  void SendThree() {
    // The stream numbers hold only on a fresh connection, since client streams count up in odd
    // numbers from 1. Unless a test sets OnRequest, the peer does not answer, so the three streams
    // stay open.
    for (const char* id : {"a", "b", "c"}) SendAsync(h2meGet, std::string("/") + id, id);
    Exchange();
  }

  // Declared first so that it is destroyed last: the connection holds a plain pointer to its
  // owner, and members are destroyed in reverse order.
  TFakeOwner Owner;
  std::unique_ptr<TScriptedPeer> Peer;
  std::shared_ptr<TqorHTTP2ConnectionClient> Conn;
};

// A GOAWAY frame by hand, for one the peer's engine would not send.
std::string GoAwayFrame(int32_t LastStreamId, uint32_t Code) {
  // The nine-byte frame header: payload length 8, type 7 for GOAWAY, no flags, stream 0. The
  // length argument is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  std::string f("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9);
  // The payload is two 32-bit numbers, high byte first: a last stream id of 5 becomes 00 00 00 05.
  // No debug data follows, so 8 bytes is the whole payload.
  for (const uint32_t v : {static_cast<uint32_t>(LastStreamId), Code})
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((v >> shift) & 0xff));
  return f;
}

std::string StateName(const TqorHTTP2ConnectionClient& C) { return TqorHTTP2ConnectionState::Name(C.State().Value()); }

// Turns the list into a map so that the order on the wire does not matter in comparisons. If an id
// came twice, the later value would stand, as it does for a receiver that applies settings in
// order.
std::map<int32_t, uint32_t> SettingsOf(const TScriptedPeer::TFrame& F) {
  std::map<int32_t, uint32_t> out;
  for (const auto& e : F.Settings) out[e.settings_id] = e.value;
  return out;
}

// ------------------------------------------------------------ SETTINGS

struct SettingsCase {
  // Also becomes the suffix of the test's name, so it must be unique in its table and made of
  // letters and digits.
  const char* Name;
  std::function<void(TqorHTTP2Settings&)> Set;
  // The whole set expected on the wire. The maps are compared for equality, so an extra setting
  // fails the test as much as a missing one.
  std::map<int32_t, uint32_t> Sent;
};
// GoogleTest finds this by argument type and prints the name in messages, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const SettingsCase& C, std::ostream* Os) { *Os << C.Name; }

class ConnectionSettings : public ConnectionInMemory, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ConnectionSettings, SendsItsOwnAndAcknowledgesThePeers) {
  TqorHTTP2Settings settings;
  GetParam().Set(settings);
  Open({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 7}}, false, settings);
  EXPECT_FALSE(Conn->PeerSettingsReceived());
  // One way only: the client has not yet read the peer's SETTINGS, so the last SETTINGS the peer
  // holds is the client's own and not its acknowledgement.
  ToPeer();
  const auto* first = Peer->Last(NGHTTP2_SETTINGS);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Peer->Frames.front().Type, NGHTTP2_SETTINGS) << "the preface's SETTINGS comes first";
  EXPECT_EQ(SettingsOf(*first), GetParam().Sent);

  Exchange();
  EXPECT_TRUE(Conn->PeerSettingsReceived());
  EXPECT_EQ(Conn->PeerStreamLimit(), 7u);
  EXPECT_EQ(Conn->PeerMaxConcurrentStreams(), 7u);
  // After the full exchange the newest SETTINGS frame is the client's ACK. The search is repeated
  // because the exchange may have moved the frames in memory.
  const auto* ack = Peer->Last(NGHTTP2_SETTINGS);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->Flags & NGHTTP2_FLAG_ACK) << "the peer's SETTINGS is acknowledged";
  EXPECT_TRUE(Owner.Ends.empty());
}

// The defaults are sent in full, even values a peer would assume anyway, while
// ENABLE_CONNECT_PROTOCOL appears only when set. In the second case each value differs from its
// default, so a setter without effect would show.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionSettings,
                         ::testing::Values(SettingsCase{"Defaults",
                                                        [](TqorHTTP2Settings&) {},
                                                        {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
                                                         {NGHTTP2_SETTINGS_ENABLE_PUSH, 1},
                                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 2147483647},
                                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535},
                                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 2147483647}}},
                                           SettingsCase{"Chosen",
                                                        [](TqorHTTP2Settings& s) {
                                                          s.SetHeaderTableSize(8192);
                                                          s.SetEnablePush(false);
                                                          s.SetMaxConcurrentStreams(100);
                                                          s.SetInitialWindowSize(1 << 20);
                                                          s.SetMaxFrameSize(32768);
                                                          s.SetMaxHeaderListSize(65536);
                                                          s.SetEnableConnectProtocol(true);
                                                        },
                                                        {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 8192},
                                                         {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 32768},
                                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536},
                                                         {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1}}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ConnectionInMemory, APeerWhoseFirstFrameIsNotSettingsFailsTheConnection) {
  // Without an Exchange here the peer's SETTINGS stay in its engine, so the PING built below is
  // the first frame the client reads.
  Open();
  ToPeer();
  // A PING by hand: length 8, type 6, no flags, stream 0.
  const std::string ping(
      "\x00\x00\x08\x06\x00\x00\x00\x00\x00"
      "abcdefgh",
      17);
  try {
    Conn->Feed(ping.data(), ping.size());
    FAIL() << "a first frame other than SETTINGS was taken";
  } catch (const TqorHTTP2Exception& e) {
    EXPECT_STREQ(e.what(), "First frame received must be settings.");
  }
  // Although Feed threw, the GOAWAY that explains the failure was handed to the owner and still
  // has to be carried over.
  ToPeer();
  const auto* goaway = Peer->Last(NGHTTP2_GOAWAY);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->ErrorCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
}

// ------------------------------------------------------------ a request and its reply

TEST_F(ConnectionInMemory, AQueuedRequestGoesOutWholeAndItsReplyIsAnEvent) {
  Open();
  // Settles the SETTINGS of both sides first, so that the exchange below carries just the request
  // and its reply.
  Exchange();
  Peer->OnRequest = [this](int32_t s) { Peer->Reply(s, 201, "created"); };
  const int32_t id = SendAsync(h2mePost, "/v1/send", "req-1", R"({"message":{}})");
  EXPECT_EQ(id, 1);
  // The stream counts as open as soon as Send returns, before a byte has reached the peer.
  EXPECT_EQ(Conn->OpenStreams(), 1u);
  Exchange();

  const auto& req = Peer->Requests.at(1);
  EXPECT_EQ(req.Fields.at(":method"), "POST");
  EXPECT_EQ(req.Fields.at(":path"), "/v1/send");
  EXPECT_EQ(req.Fields.at(":scheme"), "https");
  EXPECT_EQ(req.Fields.at(":authority"), "push.example");
  // The length of the body in bytes: {"message":{}} has 14 characters.
  EXPECT_EQ(req.Fields.at("content-length"), "14");
  EXPECT_EQ(req.Body, R"({"message":{}})");
  EXPECT_TRUE(req.Ended);

  ASSERT_EQ(Owner.Responses.size(), 1u);
  const auto& r = *Owner.Responses[0];
  EXPECT_EQ(r.StreamIdentifier, 1);
  EXPECT_EQ(r.Status(), 201);
  EXPECT_EQ(r.Data, "created");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  ASSERT_TRUE(r.Request);
  EXPECT_EQ(r.Request->ID(), "req-1");
  EXPECT_EQ(Conn->OpenStreams(), 0u);
  EXPECT_EQ(Conn->QueuedBytes(), 0u);
}

TEST_F(ConnectionInMemory, ASynchronousCallerDrivesItsExchangeToTheReply) {
  Open();
  Exchange();
  // There is one thread and no real link, so the blocking Get must move the bytes itself: it is
  // granted the drive and runs DriveStep, here Exchange, until its reply is in.
  Owner.Drives = true;
  Peer->OnRequest = [this](int32_t s) { Peer->Reply(s, 200, "hello"); };
  TqorMemoryStream content;
  TqorHTTP2Request record;
  Conn->Get("/greeting", &content, &record);
  EXPECT_EQ(Conn->Response().Status(), 200);
  EXPECT_EQ(content.DataString(), "hello");
  EXPECT_EQ(Conn->WaitFailure(), "");
  EXPECT_TRUE(Owner.Responses.empty()) << "the awaited reply goes to its caller, not to the events";
  EXPECT_EQ(Peer->Requests.at(1).Fields.at(":method"), "GET");
}

// ------------------------------------------------------------ GOAWAY

struct GoAwayCase {
  const char* Name;
  int32_t LastStreamId;
  uint32_t Code;
  std::vector<std::string> Unprocessed;  // of requests a, b, c on streams 1, 3, 5
  // True if no open stream may finish (last id 0) or if the code is a real error. After NO_ERROR
  // and ENHANCE_YOUR_CALM the streams at or below the last id are allowed to drain.
  bool EndsAtOnce;
};
void PrintTo(const GoAwayCase& C, std::ostream* Os) { *Os << C.Name; }

class ConnectionGoAway : public ConnectionInMemory, public ::testing::WithParamInterface<GoAwayCase> {};

TEST_P(ConnectionGoAway, GivesBackWhatIsAboveTheLastStreamAndEnds) {
  const auto& c = GetParam();
  Open();
  Exchange();
  SendThree();
  ASSERT_EQ(Peer->Requests.size(), 3u);

  Peer->GoAway(c.LastStreamId, c.Code, "bye");
  // One way only, so the checks below see what the GOAWAY alone has done.
  ToClient();
  ASSERT_EQ(Owner.GoAways.size(), 1u);
  EXPECT_EQ(Owner.GoAways[0].LastStreamId, c.LastStreamId);
  EXPECT_EQ(Owner.GoAways[0].ErrorCode, c.Code);
  EXPECT_EQ(Owner.GoAways[0].AdditionalDebugData, "bye");
  // Sorted in a copy, since the order in which requests are given back is not part of what is
  // tested.
  auto unprocessed = Owner.Unprocessed;
  std::sort(unprocessed.begin(), unprocessed.end());
  EXPECT_EQ(unprocessed, c.Unprocessed);
  EXPECT_TRUE(Conn->GoingAway());
  // A connection that has read a GOAWAY refuses new requests at once, so the caller can send them
  // on another connection.
  EXPECT_THROW(SendAsync(h2meGet, "/d", "d"), EHTTP2NotSent);

  if (c.EndsAtOnce) {
    ASSERT_EQ(Owner.Ends.size(), 1u);
  } else {
    EXPECT_TRUE(Owner.Ends.empty()) << "streams at or below the last id may still finish";
    EXPECT_EQ(StateName(*Conn), "going away");
    // In the draining cases the last id is 1, so stream 1 is the one request left. Its reply must
    // still arrive as an event before the connection ends.
    Peer->Reply(1, 200, "a done");
    Exchange();
    ASSERT_EQ(Owner.Responses.size(), 1u);
    EXPECT_EQ(Owner.Responses[0]->Data, "a done");
    ASSERT_EQ(Owner.Ends.size(), 1u) << "the last stream's end closes the connection";
  }
  // This holds for the PROTOCOL_ERROR case too: an end announced by the server's GOAWAY is
  // reported as graceful, whatever its code.
  EXPECT_EQ(Owner.Ends[0].How, heGraceful);
  EXPECT_EQ(Owner.Ends[0].Message, "Connection Closed Gracefully.");
  EXPECT_EQ(StateName(*Conn), "going away, ended gracefully, disconnected");
}

// The ids 1, 3 and 5 carry a, b and c, and what lies above the last id comes back. With 1 that is
// b and c; with 3 it is c alone, while a and b, which the server may have processed, are not given
// back.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionGoAway,
                         ::testing::Values(GoAwayCase{"NoneProcessed", 0, NGHTTP2_NO_ERROR, {"a", "b", "c"}, true},
                                           GoAwayCase{"FirstKept", 1, NGHTTP2_NO_ERROR, {"b", "c"}, false},
                                           GoAwayCase{"CalmDrainsToo", 1, NGHTTP2_ENHANCE_YOUR_CALM, {"b", "c"}, false},
                                           GoAwayCase{"ErrorEndsAtOnce", 3, NGHTTP2_PROTOCOL_ERROR, {"c"}, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A second GOAWAY may lower the last stream id, never raise it.
struct SecondGoAwayCase {
  const char* Name;
  // The last stream ids of the two frames, in the order they are fed.
  int32_t First, Second;
  std::vector<std::string> Unprocessed;  // of a, b, c on streams 1, 3, 5, after both
};
void PrintTo(const SecondGoAwayCase& C, std::ostream* Os) { *Os << C.Name; }

class ConnectionSecondGoAway : public ConnectionInMemory, public ::testing::WithParamInterface<SecondGoAwayCase> {};

TEST_P(ConnectionSecondGoAway, LowersWhatMayFinishOrFailsTheConnection) {
  const auto& c = GetParam();
  Open();
  Exchange();
  SendThree();
  // Fed straight to the client, so the peer's engine knows of no GOAWAY and can still answer
  // stream 1 further down.
  const std::string first = GoAwayFrame(c.First, NGHTTP2_NO_ERROR);
  Conn->Feed(first.data(), first.size());
  EXPECT_TRUE(Owner.Ends.empty());
  const std::string second = GoAwayFrame(c.Second, NGHTTP2_NO_ERROR);
  Conn->Feed(second.data(), second.size());
  // Lowered: 5 gives nothing back, then 1 gives back b and c. Raised: 1 gives back b and c, and
  // the second frame is refused. Either way b and c must come back exactly once, and a not at all.
  auto unprocessed = Owner.Unprocessed;
  std::sort(unprocessed.begin(), unprocessed.end());
  EXPECT_EQ(unprocessed, c.Unprocessed);
  if (c.Second > c.First) {
    // The engine answers the broken rule and the connection ends: failed,
    // naming what the engine sent, never as a graceful close.
    ASSERT_EQ(Owner.Ends.size(), 1u);
    EXPECT_EQ(Owner.Ends[0].How, heFailed);
    EXPECT_NE(Owner.Ends[0].Message.find("HTTP/2 protocol error"), std::string::npos) << Owner.Ends[0].Message;
    EXPECT_NE(Owner.Ends[0].Message.find("PROTOCOL_ERROR"), std::string::npos) << Owner.Ends[0].Message;
    EXPECT_EQ(StateName(*Conn), "going away, ended failed, disconnected");
    EXPECT_TRUE(Conn->State().GoAwayReceived() && Conn->Disconnected() && Conn->Ending() != heNone);
    // The client's own GOAWAY still waits in Out after the end, and the peer has to receive it to
    // learn the reason.
    ToPeer();
    const auto* goaway = Peer->Last(NGHTTP2_GOAWAY);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->ErrorCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    return;
  }
  EXPECT_EQ(StateName(*Conn), "going away");
  ASSERT_EQ(Owner.GoAways.size(), 2u);
  EXPECT_EQ(Owner.GoAways[1].LastStreamId, c.Second);
  EXPECT_TRUE(Owner.Ends.empty()) << "stream 1 may still finish";
  Peer->Reply(1, 200, "a done");
  Exchange();
  ASSERT_EQ(Owner.Responses.size(), 1u);
  ASSERT_EQ(Owner.Ends.size(), 1u);
  EXPECT_EQ(Owner.Ends[0].How, heGraceful);
}

// In both cases stream 1 is at or below the two ids, so the first GOAWAY leaves at least one
// stream open and does not end the connection.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionSecondGoAway,
                         ::testing::Values(SecondGoAwayCase{"Lowered", 5, 1, {"b", "c"}},
                                           SecondGoAwayCase{"Raised", 1, 5, {"b", "c"}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ------------------------------------------------------------ how a connection ends

// A caller waits for its reply (alone on the link, so it drives it) and the
// connection ends under it: what the caller is told, and the state it ends in.
struct EndingCase {
  const char* Name;
  // Run once the request is at the peer (stream S): the peer's answer, or
  // the link's end as the request client reports it. False: the link is gone.
  std::function<bool(TScriptedPeer&, const std::shared_ptr<TqorHTTP2ConnectionClient>&, TFakeOwner&, int32_t S)> Then;
  // The status the caller sees; 0 means that no reply came.
  int Status;
  // Expected both from WaitFailure and as the reason of the response; empty when the reply came.
  std::string Failure;
  // Whether the caller is told that the server did not process the request. That is so only when
  // the GOAWAY's last id is below the request's stream; after a mere link failure it cannot be
  // known.
  bool Unprocessed;
  std::string State;
};
void PrintTo(const EndingCase& C, std::ostream* Os) { *Os << C.Name; }

// The link ends as the request client reports it, then lets go.
bool LinkEnds(const std::shared_ptr<TqorHTTP2ConnectionClient>& C, TFakeOwner& O, TqorHTTP2Ending How,
              const std::string& Message) {
  // With heNone no end is recorded, so the state then reads just "disconnected". The waiter is
  // released in either case, so that the caller does not go on waiting.
  if (How != heNone) O.OnConnectionEnded(C, How, Message, nullptr);
  C->ReleaseWaiter();
  // Passed on through Then and DriveStep, where false stands for a link that is gone.
  return false;
}

class ConnectionEnding : public ConnectionInMemory, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ConnectionEnding, TheWaitingCallerLearnsHowItEnded) {
  const auto& c = GetParam();
  Open();
  Exchange();
  int32_t arrived = 0;
  bool done = false;
  Peer->OnRequest = [&](int32_t s) { arrived = s; };
  Owner.Drives = true;
  // The first Exchange brings the request to the peer, which sets arrived to 1. Then runs in that
  // same step, and if the link is still up a second Exchange delivers the peer's answer. Later
  // steps just pass bytes.
  Owner.DriveStep = [&] {
    Exchange();
    if (!arrived || done) return true;
    // Set before the call so that the scripted ending runs once, however many steps the waiting
    // caller takes.
    done = true;
    if (!c.Then(*Peer, Conn, Owner, arrived)) return false;
    Exchange();
    return true;
  };
  TqorMemoryStream content;
  TqorHTTP2Request record;
  record.SetID("sync");
  // Returns in each case of the table, also when no reply came: the failure is read from the
  // connection afterwards and is not thrown.
  Conn->Get("/wait", &content, &record);
  EXPECT_TRUE(done);
  EXPECT_EQ(Conn->Response().Status(), c.Status);
  EXPECT_EQ(Conn->WaitFailure(), c.Failure);
  EXPECT_EQ(Conn->Response().Reason(), c.Failure);
  EXPECT_EQ(Conn->WaitUnprocessed(), c.Unprocessed);
  EXPECT_EQ(StateName(*Conn), c.State);
  // GoingAway covers more than a received GOAWAY: it also holds when the state is only
  // "disconnected", and it goes with the refusal of new requests checked next.
  EXPECT_TRUE(Conn->GoingAway());
  EXPECT_THROW(SendAsync(h2meGet, "/next", "next"), EHTTP2NotSent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionEnding,
    ::testing::Values(
        EndingCase{"GoAwayAboveIt",
                   [](TScriptedPeer& P, auto&, TFakeOwner&, int32_t) {
                     // The request is on stream 1, above the last id 0, so it comes back as
                     // unprocessed and the connection has nothing left to wait for.
                     P.GoAway(0, NGHTTP2_NO_ERROR, "");
                     return true;
                   },
                   0, "The server closed the connection (GOAWAY)", true, "going away, ended gracefully, disconnected"},
        EndingCase{"GoAwayLetsItFinish",
                   [](TScriptedPeer& P, auto&, TFakeOwner&, int32_t S) {
                     // The last id equals the request's own stream, so the request may finish, and
                     // its reply arrives before the connection ends.
                     P.GoAway(S, NGHTTP2_NO_ERROR, "");
                     P.Reply(S, 200, "done");
                     return true;
                   },
                   200, "", false, "going away, ended gracefully, disconnected"},
        EndingCase{"GoAwayThenTheLinkFails",
                   [](TScriptedPeer& P, auto& C, TFakeOwner& O, int32_t S) {
                     // The GOAWAY is fed by hand, because returning false skips the Exchange that
                     // would have carried it. The caller is then told of the GOAWAY and not of the
                     // later read error, yet the request does not count as unprocessed.
                     P.GoAway(S, NGHTTP2_NO_ERROR, "");
                     const std::string bytes = P.Write();
                     C->Feed(bytes.data(), bytes.size());
                     return LinkEnds(C, O, heFailed, "Read failed: connection reset by peer");
                   },
                   0, "The server closed the connection (GOAWAY)", false, "going away, ended failed, disconnected"},
        EndingCase{"ASecondGoAwayRaisesTheLastId",
                   [](TScriptedPeer& P, auto& C, TFakeOwner&, int32_t S) {
                     P.GoAway(S, NGHTTP2_NO_ERROR, "");
                     // The first frame comes from the peer's engine with last id 1, the second is
                     // built by hand with 3. Both go in with one Feed, so the engine meets the
                     // raised id while the caller is still waiting.
                     std::string bytes = P.Write() + GoAwayFrame(S + 2, NGHTTP2_NO_ERROR);
                     C->Feed(bytes.data(), bytes.size());
                     return true;
                   },
                   0,
                   "The connection closed before the reply came (HTTP/2 protocol error: the server broke a rule of "
                   "the protocol (GOAWAY: invalid last_stream_id); the connection was closed with GOAWAY "
                   "PROTOCOL_ERROR. The server or a proxy on the way is at fault; try again, or report it to its "
                   "operator.)",
                   false, "going away, ended failed, disconnected"},
        EndingCase{"TheLinkFails",
                   [](TScriptedPeer&, auto& C, TFakeOwner& O, int32_t) {
                     // No GOAWAY came, so the message of the failed link is quoted in parentheses.
                     // After a graceful end the text stands without one.
                     return LinkEnds(C, O, heFailed, "Read failed: connection reset by peer");
                   },
                   0, "The connection closed before the reply came (Read failed: connection reset by peer)", false,
                   "ended failed, disconnected"},
        EndingCase{"ThePeerCloses",
                   [](TScriptedPeer&, auto& C, TFakeOwner& O, int32_t) {
                     return LinkEnds(C, O, heGraceful, "Connection Closed Gracefully.");
                   },
                   0, "The connection closed before the reply came", false, "ended gracefully, disconnected"},
        EndingCase{"TheOwnerLetsGo",
                   [](TScriptedPeer&, auto& C, TFakeOwner& O, int32_t) { return LinkEnds(C, O, heNone, ""); }, 0,
                   "The connection closed before the reply came", false, "disconnected"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ConnectionInMemory, OnceLetGoItSendsNothingMoreButStillReadsAGoAway) {
  Open();
  Exchange();
  SendThree();
  ASSERT_EQ(Conn->OpenStreams(), 3u);
  // As the request client marks it when a send fails, before its close.
  Conn->SetDisconnected();
  EXPECT_EQ(StateName(*Conn), "disconnected");
  EXPECT_TRUE(Conn->GoingAway());
  EXPECT_EQ(Conn->Ending(), heNone);
  EXPECT_THROW(SendAsync(h2meGet, "/d", "d"), EHTTP2NotSent);
  // Ping, GoAway and CancelRequest do nothing here and raise no error, in contrast to Send, which
  // must tell its caller that the request did not go out.
  Conn->Ping();
  Conn->GoAway(NGHTTP2_NO_ERROR, "bye");
  Conn->CancelRequest("a");
  { TqorHTTP2ConnectionClient::TFlushBatch batch(*Conn); }
  EXPECT_TRUE(Owner.Out.empty()) << "nothing more is sent on a connection let go";
  // No PING went out, so none is timed as waiting for its ACK.
  EXPECT_EQ(Conn->PingSentTick(), 0);

  // A read under way still comes in, and gives back what was not processed.
  Peer->GoAway(1, NGHTTP2_NO_ERROR, "");
  // The last id is 1, so b and c come back while a stays with the connection. The state gains
  // "going away" but no ending.
  ToClient();
  auto unprocessed = Owner.Unprocessed;
  std::sort(unprocessed.begin(), unprocessed.end());
  EXPECT_EQ(unprocessed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(StateName(*Conn), "going away, disconnected");
  EXPECT_TRUE(Owner.Ends.empty()) << "its end is the owner's to report";
}

// ------------------------------------------------------------ RST_STREAM

TEST_F(ConnectionInMemory, AResetStreamIsAnEventAndNoReply) {
  Open();
  Exchange();
  // The reset is queued while the peer reads the request and reaches the client within the same
  // Exchange.
  Peer->OnRequest = [this](int32_t s) { Peer->Reset(s, NGHTTP2_REFUSED_STREAM); };
  SendAsync(h2meGet, "/refused", "r");
  Exchange();
  ASSERT_EQ(Owner.Resets.size(), 1u);
  EXPECT_EQ(Owner.Resets[0].StreamId, 1);
  EXPECT_EQ(Owner.Resets[0].ErrorCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_TRUE(Owner.Responses.empty());
  EXPECT_EQ(Conn->OpenStreams(), 0u);
  EXPECT_TRUE(Owner.Ends.empty()) << "a reset ends the stream, not the connection";
}

TEST_F(ConnectionInMemory, AWaitingCallerLearnsItsStreamWasReset) {
  Open();
  Exchange();
  Owner.Drives = true;
  Peer->OnRequest = [this](int32_t s) { Peer->Reset(s, NGHTTP2_INTERNAL_ERROR); };
  TqorMemoryStream content;
  TqorHTTP2Request record;
  Conn->Get("/broken", &content, &record);
  EXPECT_EQ(Conn->Response().Status(), 0);
  // The code is shown as a number: INTERNAL_ERROR is 2 in HTTP/2.
  EXPECT_EQ(Conn->WaitFailure(), "The server reset the stream (code 2)");
  EXPECT_FALSE(Conn->WaitUnprocessed());
}

TEST_F(ConnectionInMemory, CancellingARequestResetsItsStream) {
  Open();
  Exchange();
  SendAsync(h2meGet, "/slow", "slow-1");
  SendAsync(h2meGet, "/other", "other");
  Exchange();
  // The ID is the caller's own name for the request; the connection has to find the stream behind
  // it. "slow-1" was sent first, so that is stream 1.
  Conn->CancelRequest("slow-1");
  Conn->CancelRequest("unknown");
  ToPeer();
  const auto* rst = Peer->Last(NGHTTP2_RST_STREAM);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->Stream, 1);
  EXPECT_EQ(rst->ErrorCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  int resets = 0;
  // The comparison adds 1 for each RST_STREAM frame and 0 for the others.
  for (const auto& f : Peer->Frames) resets += f.Type == NGHTTP2_RST_STREAM;
  EXPECT_EQ(resets, 1) << "an unknown ID resets nothing";
}

// ------------------------------------------------------------ PING

TEST_F(ConnectionInMemory, PingsAreAnsweredAndOursAreTimedUntilTheirAck) {
  Open();
  Exchange();
  const uint8_t opaque[8] = {'p', 'e', 'e', 'r', 'p', 'i', 'n', 'g'};
  ASSERT_EQ(nghttp2_submit_ping(Peer->Session(), NGHTTP2_FLAG_NONE, opaque), 0);
  // Reading the PING makes the client write its ACK, which ToPeer then carries back. The ACK must
  // repeat the same eight bytes, as the sender matches it by them.
  ToClient();
  ToPeer();
  const auto* ack = Peer->Last(NGHTTP2_PING);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->Flags & NGHTTP2_FLAG_ACK);
  EXPECT_EQ(ack->Opaque, "peerping");

  // Answering the peer's PING does not start the timing. The tick is 0 unless a PING of the
  // client's own awaits its ACK.
  EXPECT_EQ(Conn->PingSentTick(), 0);
  Conn->Ping();
  EXPECT_NE(Conn->PingSentTick(), 0);
  ToPeer();
  const auto* ours = Peer->Last(NGHTTP2_PING);
  ASSERT_NE(ours, nullptr);
  EXPECT_FALSE(ours->Flags & NGHTTP2_FLAG_ACK);
  ToClient();  // the engine's automatic ACK
  EXPECT_EQ(Conn->PingSentTick(), 0);
}

// ------------------------------------------------------------ flow control

TEST_F(ConnectionInMemory, ABodyWaitsForThePeersWindow) {
  // The small window applies to each stream, and manual updates keep the engine from widening it
  // unasked. The connection's own window of 65535 is far above the 1000 bytes sent, so the
  // stream's window is the one limit at work.
  Open({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 100}}, true);
  // The client must have read the window of 100 before it sends; until then it would count with
  // the protocol's default of 65535.
  Exchange();
  const std::string body(1000, 'x');
  SendAsync(h2mePost, "/big", "big", body);
  Exchange();
  EXPECT_EQ(Peer->Requests.at(1).Body, body.substr(0, 100)) << "no more than the stream's window";
  EXPECT_FALSE(Peer->Requests.at(1).Ended);

  // Adds 400 to a window that is used up: 100 + 400 = 500 bytes have then arrived. The next 500
  // complete the 1000, and END_STREAM comes with them.
  ASSERT_EQ(nghttp2_submit_window_update(Peer->Session(), NGHTTP2_FLAG_NONE, 1, 400), 0);
  Exchange();
  EXPECT_EQ(Peer->Requests.at(1).Body.size(), 500u);
  ASSERT_EQ(nghttp2_submit_window_update(Peer->Session(), NGHTTP2_FLAG_NONE, 1, 500), 0);
  Exchange();
  EXPECT_EQ(Peer->Requests.at(1).Body, body);
  EXPECT_TRUE(Peer->Requests.at(1).Ended);
}

TEST_F(ConnectionInMemory, OutputStopsAtTheBoundUntilTheLinkHasWritten) {
  constexpr uint32_t kWide = 1u << 30;
  Open({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWide}});
  // Stream 0 is the connection's own window, which SETTINGS cannot change, so it is widened
  // separately. With both windows this wide, the output bound is what holds the body back.
  ASSERT_EQ(nghttp2_submit_window_update(Peer->Session(), NGHTTP2_FLAG_NONE, 0, kWide), 0);
  Exchange();
  const size_t bound = TqorHTTP2ConnectionClient::kOutputBound;
  // Five times the bound, so that the body cannot leave in one go and the connection has to top up
  // repeatedly.
  const std::string body(5 * bound, 'y');
  SendAsync(h2mePost, "/bulk", "bulk", body);
  // Nothing written yet: the connection holds the rest back.
  const size_t first = Owner.Out.size();
  EXPECT_GE(first, bound);
  EXPECT_LE(first, bound + 16384 + 9) << "at most one frame past the bound";
  EXPECT_EQ(Conn->QueuedBytes(), first);
  // A report of zero bytes frees no room, so it must not draw out more data.
  Conn->Written(0);
  EXPECT_EQ(Owner.Out.size(), first) << "nothing more until the link drains";
  // The link wrote a part: the connection tops up to the bound, no further.
  Peer->Read(Owner.Out.substr(0, 16384));
  Owner.Out.erase(0, 16384);
  Conn->Written(16384);
  // Without a top-up the count would be exactly first - 16384, so a larger number proves that more
  // was handed out.
  EXPECT_GT(Conn->QueuedBytes(), first - 16384);
  EXPECT_LE(Conn->QueuedBytes(), bound + 16384 + 9);
  // Every byte handed out and not yet reported as written is counted, no more and no less.
  EXPECT_EQ(Conn->QueuedBytes(), Owner.Out.size());

  int rounds = 0;
  // Each ToPeer takes what is waiting, and its Written call draws out the next portion. The limit
  // of 64 keeps a stalled transfer from looping forever.
  while (!Peer->Requests[1].Ended && rounds < 64) {
    ToPeer();
    ++rounds;
  }
  // About one bound leaves per round, so a body of five bounds done in fewer rounds would mean
  // that the bound was not kept.
  EXPECT_GE(rounds, 5);
  EXPECT_EQ(Peer->Requests.at(1).Body, body);
  EXPECT_GE(Conn->PeakQueuedBytes(), bound);
  EXPECT_EQ(Conn->QueuedBytes(), 0u);
}

}  // namespace
