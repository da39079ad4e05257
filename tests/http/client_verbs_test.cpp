// The request client's verbs against the python3-h2 peer: what the peer
// received, and what the caller gets back.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/qorBase_Classes.h"
#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"

namespace {

// Each Base64 character adds six bits to val, and bits, starting at -8, reaches zero or more once
// a whole byte is ready. For "eHl6", 'e' (30) gives bits = -2, then 'H' (7) gives bits = 4 and
// 1927 >> 4 = 120, which is 'x'; the other two characters yield 'y' and 'z'. Empty input gives an
// empty string.
std::string B64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    // Padding ends the data. Other characters outside the alphabet, such as line breaks, are
    // skipped on the line after the lookup instead of being treated as errors.
    if (c == '=') break;
    const auto p = chars.find(c);
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      // Bits already written stay in the upper part of val, so the mask is what keeps them out of
      // the next byte.
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Returns a vector of pairs, not a map, so that order and repeated names survive for comparison.
// The request must hold a "headers" array of [name, value] pairs: operator[] on a const json
// object does not create a missing key.
std::vector<std::pair<std::string, std::string>> Headers(const nlohmann::json& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : req["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

using ClientVerbs = H2PeerSuite;

TEST_F(ClientVerbs, PostSendsPseudoHeadersTableLinesAndBody) {
  TqorMemoryStream body(R"({"a":1})");
  // With the position at 3, a client that sent from there would send four bytes. The
  // content-length of 7 and the full body below show that the whole stream goes out.
  body.SetPosition(3);  // the position plays no part
  Client->Request().SetContentType("application/json");
  Client->Request().SetCharSet("utf-8");
  // The name is given in mixed case but expected as "x-custom", since HTTP/2 field names are
  // lowercase on the wire.
  Client->Request().CustomHeaders().Add("X-Custom: one");
  const std::string reply = Client->Post(Peer->URL("/echo?x=1"), &body);
  auto rec = nlohmann::json::parse(reply);
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/echo?x=1");
  EXPECT_EQ(rec["scheme"], "https");
  EXPECT_EQ(rec["authority"], "localhost");
  EXPECT_EQ(rec["content_length"], "7");
  // A body follows, so the HEADERS frame must not carry the end-of-stream flag; a DATA frame does
  // that later.
  EXPECT_FALSE(rec["end_stream_on_headers"].get<bool>());
  EXPECT_EQ(B64Decode(rec["body_b64"]), R"({"a":1})");
  const auto h = Headers(rec);
  // The complete list is compared in order, so a new default field or a moved line fails here. The
  // accept and user-agent values were not set above and are therefore the request record's
  // defaults.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {":method", "POST"},
      {":scheme", "https"},
      {":path", "/echo?x=1"},
      {":authority", "localhost"},
      {"content-length", "7"},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"content-type", "application/json; charset=utf-8"},
      {"user-agent", "Mozilla/5.0 (Qorvane 2024.9.0)"},
      {"x-custom", "one"}};
  EXPECT_EQ(h, expected);
  ASSERT_NE(Client->Response(), nullptr);
  EXPECT_EQ(Client->Response()->Status(), 200);
}

// One row per verb. Call hides the differing signatures behind one shape, and its stream argument
// is null for the verbs without a body, whose lambdas ignore it.
struct VerbCase {
  const char* Name;
  const char* Method;
  bool HasBody;
  std::function<std::string(TqorHTTPClient&, const std::string&, TqorStream*)> Call;
};

TEST_F(ClientVerbs, EveryTextVerbSendsItsMethodAndEndStreamWhereItBelongs) {
  const std::vector<VerbCase> cases = {
      {"Get", "GET", false, [](auto& c, auto& u, auto*) { return c.Get(u); }},
      {"Delete", "DELETE", false, [](auto& c, auto& u, auto*) { return c.Delete(u); }},
      {"Options", "OPTIONS", false, [](auto& c, auto& u, auto*) { return c.Options(u); }},
      {"Trace", "TRACE", false, [](auto& c, auto& u, auto*) { return c.Trace(u); }},
      // CONNECT goes out with :scheme and :path like every other method.
      {"Connect", "CONNECT", false, [](auto& c, auto& u, auto*) { return c.Connect(u); }},
      {"Put", "PUT", true, [](auto& c, auto& u, auto* s) { return c.Put(u, s); }},
      {"Patch", "PATCH", true, [](auto& c, auto& u, auto* s) { return c.Patch(u, s); }},
      {"Post", "POST", true, [](auto& c, auto& u, auto* s) { return c.Post(u, s); }},
  };
  for (const auto& vc : cases) {
    SCOPED_TRACE(vc.Name);
    // The verb's name is part of both the payload and the path, so a body or record left over from
    // an earlier round cannot pass for this one.
    TqorMemoryStream body("payload-" + std::string(vc.Name));
    const std::string path = std::string("/echo?verb=") + vc.Name;
    const std::string reply = vc.Call(*Client, Peer->URL(path), vc.HasBody ? &body : nullptr);
    ASSERT_FALSE(reply.empty());
    auto rec = nlohmann::json::parse(reply);
    EXPECT_EQ(rec["method"], vc.Method);
    // Without a body the HEADERS frame itself ends the stream. With one, the flag must be absent
    // there, or the peer would take the request as finished before the data.
    EXPECT_EQ(rec["end_stream_on_headers"].get<bool>(), !vc.HasBody);
    if (vc.HasBody) {
      EXPECT_EQ(rec["content_length"], std::to_string(body.Size()));
      EXPECT_EQ(B64Decode(rec["body_b64"]), body.DataString());
    } else {
      // A null stream means no body at all: neither a content-length field nor a DATA frame,
      // unlike an empty stream, which sends both.
      EXPECT_TRUE(rec["content_length"].is_null());
      EXPECT_TRUE(rec["data_frames"].empty());
    }
  }
}

TEST_F(ClientVerbs, StreamFormsWriteTheBodyAndLeaveThePositionAtZero) {
  TqorMemoryStream out;
  Client->Get(Peer->URL("/status/201"), &out);
  // The position has to be back at the start, because the ReadAll that follows reads on from there
  // without a rewind by the caller.
  EXPECT_EQ(out.Position(), 0);
  EXPECT_EQ(out.ReadAll(), "status 201");
  // The response keeps its own copy of the text besides the caller's stream. It is rewound here
  // before reading, so nothing is assumed about where its position was left.
  Client->Response()->Content().SetPosition(0);
  EXPECT_EQ(Client->Response()->Content().ReadAll(), "status 201");
  TqorMemoryStream src("xyz"), out2;
  Client->Put(Peer->URL("/echo?form=stream"), &src, &out2);
  EXPECT_EQ(out2.Position(), 0);
  auto rec = nlohmann::json::parse(out2.ReadAll());
  EXPECT_EQ(rec["method"], "PUT");
  EXPECT_EQ(B64Decode(rec["body_b64"]), "xyz");
}

// An empty stream is still a body. The length is announced as 0 and the stream is ended by a DATA
// frame of size 0, so the peer records the frame list [0] and not an empty list.
TEST_F(ClientVerbs, EmptySourceSendsContentLengthZeroAndOneEmptyDataFrame) {
  TqorMemoryStream empty;
  auto rec = nlohmann::json::parse(Client->Post(Peer->URL("/echo?empty"), &empty));
  EXPECT_EQ(rec["content_length"], "0");
  EXPECT_FALSE(rec["end_stream_on_headers"].get<bool>());
  EXPECT_EQ(rec["data_frames"], nlohmann::json::array({0}));
}

TEST_F(ClientVerbs, RequestRecordLinesFollowTheTableOrder) {
  auto& r = Client->Request();
  r.SetAccept("a/b");
  r.SetAcceptCharSet("utf-8");
  r.SetAcceptEncoding("identity");
  r.SetAcceptLanguage("de");
  r.SetCacheControl("no-cache");
  r.SetContentType("text/plain");
  r.SetContentDisposition("inline");
  r.SetContentVersion("1");
  r.SetDate(qorNow());
  r.SetETag("\"e\"");
  r.SetExpires(qorNow() + 1);
  r.SetFrom("me@example.org");
  // This value goes out under another name: the expected list has "if-modified-since" and no
  // "last-modified".
  r.SetLastModified(qorNow() - 1);
  r.SetReferer("https://example.org/");
  r.SetUserAgent("ua/1");
  r.SetBasicAuthentication(true);
  r.SetUsername("user");
  r.SetPassword("pass");
  r.AddCookie("a", "1");
  r.AddCookie("b", "2");
  // The blanks on both sides of the value are dropped before sending, so the peer must see just
  // "trimmed".
  r.CustomHeaders().Add("X-Last:   trimmed  ");
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?table")));
  // The names are kept in a vector to check order and repeats; the map beside it is for looking up
  // values and would hide a duplicate field.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (auto& [n, v] : Headers(rec)) {
    names.push_back(n);
    values[n] = v;
  }
  const std::vector<std::string> expected = {":method",
                                             ":scheme",
                                             ":path",
                                             ":authority",
                                             "accept",
                                             "accept-charset",
                                             "accept-encoding",
                                             "accept-language",
                                             "cache-control",
                                             "content-type",
                                             "content-disposition",
                                             "content-version",
                                             "date",
                                             "etag",
                                             "expires",
                                             "from",
                                             "if-modified-since",
                                             "referer",
                                             "user-agent",
                                             "authorization",
                                             "cookie",
                                             "x-last"};
  EXPECT_EQ(names, expected);
  // This is the Base64 form of "user:pass"; the client joins the two parts with a colon and puts
  // the scheme name in front.
  EXPECT_EQ(values["authorization"], "Basic dXNlcjpwYXNz");
  // Two cookies share one field, joined by a semicolon without a blank, in the order they were
  // added.
  EXPECT_EQ(values["cookie"], "a=1;b=2");
  EXPECT_EQ(values["x-last"], "trimmed");
  EXPECT_EQ(values["content-type"], "text/plain");
  EXPECT_TRUE(values["date"].ends_with(" GMT")) << values["date"];
  // The HTTP date form has a fixed width of 29 characters, so a day or hour without its leading
  // zero would change the size.
  EXPECT_EQ(values["date"].size(), std::string("Sun, 06 Nov 1994 08:49:37 GMT").size());
}

TEST_F(ClientVerbs, EachRequestGoesOutWithTheRecordAsItIsThenAndReportsIt) {
  // Records that repeat share their values and their fields: a change, and
  // a change back, must still reach the next request, queued or not.
  std::mutex m;
  // Filled by the response handler and read by the test body, so both sides take m around each
  // access.
  std::vector<std::pair<std::string, std::string>> reported;  // user agent, ID
  Client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty&) {
    // An event may come without a request record, so a null Request is stored as "?" and then
    // fails the comparisons below instead of crashing.
    std::lock_guard l(m);
    reported.emplace_back(r.Request ? r.Request->UserAgent() : "?", r.Request ? r.Request->ID() : "?");
  });
  // A missing field yields "(none)", which matches none of the agents, so its absence shows up as
  // a plain mismatch.
  const auto agentOf = [](const nlohmann::json& rec) {
    for (auto& [n, v] : Headers(rec))
      if (n == "user-agent") return v;
    return std::string("(none)");
  };
  // Rounds 0 and 2 carry equal records, as do 1 and 3. A client that reuses a stored header block
  // must notice both the change and the change back.
  const char* const agents[] = {"one", "two", "one", "two"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Client->Request().SetUserAgent(agents[i]);
    EXPECT_EQ(agentOf(nlohmann::json::parse(Client->Get(Peer->URL("/echo?agent=" + std::to_string(i))))), agents[i]);
    const std::string path = "/echo?queued-agent=" + std::to_string(i);
    Client->GetAsync(Peer->URL(path));
    auto rec = Peer->WaitRequest(path);
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(agentOf(rec), agents[i]);
    // The count must be exactly i + 1 although each round makes two requests: the blocking Get
    // raises no response event, the queued one does. After round 0 there is one entry, after round
    // 1 there are two.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(m);
      return reported.size() == static_cast<size_t>(i + 1);
    }));
    std::lock_guard l(m);
    EXPECT_EQ(reported.back().first, agents[i]);
    EXPECT_EQ(reported.back().second.size(), 32u) << reported.back().second;
  }
  std::lock_guard l(m);
  // Both entries were sent with agent "one", yet each request has its own ID, so sharing equal
  // values must not extend to the ID.
  EXPECT_NE(reported[0].second, reported[2].second);
}

TEST_F(ClientVerbs, CharSetWithoutContentTypeSendsNoContentTypeAndBearerGoesOut) {
  Client->Request().SetCharSet("utf-8");
  Client->Request().SetBearerAuthentication(true);
  Client->Request().SetBearerToken("tok");
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?ct")));
  bool sawContentType = false;
  std::string auth;
  for (auto& [n, v] : Headers(rec)) {
    // The flag is carried along with || so that a later field cannot reset it once a content-type
    // has been seen.
    sawContentType = sawContentType || n == "content-type";
    if (n == "authorization") auth = v;
  }
  EXPECT_FALSE(sawContentType);
  // The caller sets the bare token; the word "Bearer" and the blank are added by the client.
  EXPECT_EQ(auth, "Bearer tok");
}

TEST_F(ClientVerbs, AnUneditedHeaderListGoesOutAsWithoutABeforeRequestHandler) {
  // The values are chosen to be awkward for a trip through "name: value" lines and back: outer
  // blanks, a line with no colon, and a value that contains colons itself.
  auto& r = Client->Request();
  r.SetAccept(" a/b ");
  r.SetContentType("application/json");
  r.SetCharSet("utf-8");
  r.CustomHeaders().Add("X-Last:   trimmed  ");
  r.CustomHeaders().Add("a line without a colon");
  r.CustomHeaders().Add("X-Colons: a:b:c");
  std::vector<std::vector<std::pair<std::string, std::string>>> sent;
  // The first round runs without a handler and the second with one that leaves the list alone. The
  // order matters, since the handler stays set once it is installed.
  for (const bool handler : {false, true}) {
    if (handler) Client->SetOnHTTP2BeforeRequest([](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {});
    TqorMemoryStream body("{}");
    sent.push_back(Headers(nlohmann::json::parse(Client->Post(Peer->URL("/echo?same"), &body))));
  }
  // Without this check two empty lists would be equal and the comparison would prove nothing.
  ASSERT_FALSE(sent[0].empty());
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(ClientVerbs, TheBeforeRequestHandlerMayEditTheHeaderList) {
  std::vector<std::string> seen;
  Client->SetOnHTTP2BeforeRequest(
      [&](TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) {
        EXPECT_EQ(Sender, Client.get());
        EXPECT_NE(Connection, nullptr);
        // The lines are saved before any edit, so the checks on seen show what the client offered.
        // In here Headers is the parameter, which hides the helper function of that name.
        seen = Headers.Lines();
        // The changed list is built apart and assigned at the end, because removing lines from
        // Headers while looping over it would disturb the loop.
        TqorStringList edited;
        for (const auto& l : Headers)
          if (l.rfind("user-agent:", 0) != 0) edited.Add(l);
        edited.Add("X-Added: yes");
        Headers.Assign(edited);
      });
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?edit")));
  // Guards the index 3 used below; an ASSERT leaves the test before an access past the end of
  // seen.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], ":method: GET");
  EXPECT_EQ(seen[3], ":authority: localhost");
  const auto h = Headers(rec);
  // Added lines go out after the existing ones, and the name given as "X-Added" reaches the peer
  // in lowercase.
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"x-added", "yes"}));
  for (const auto& [n, v] : h) EXPECT_NE(n, "user-agent");
}

// An error status raises no exception. The caller gets the reply's text as usual and has to look
// at Status() to tell a failure from a success.
TEST_F(ClientVerbs, ErrorStatusesComeBackAsTextWithTheirStatus) {
  struct Case {
    std::string Path;
    std::string Body;
    int Status;
  };
  const std::vector<Case> cases = {{"/status/500", "status 500", 500},
                                   {"/status/404", "status 404", 404},
                                   {"/auth401", "unauthorized", 401},
                                   {"/nowhere", "not found", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TqorMemoryStream body("{}");
    EXPECT_EQ(Client->Post(Peer->URL(c.Path), &body), c.Body);
    ASSERT_NE(Client->Response(), nullptr);
    EXPECT_EQ(Client->Response()->Status(), c.Status);
  }
}

TEST_F(ClientVerbs, BodiesAreDecodedByTheirCharset) {
  struct Case {
    const char* Charset;
    // The expected text is UTF-8 whatever the charset on the wire. Characters a charset cannot
    // hold appear as one '?' each: us-ascii loses four of them, while iso-8859-1 keeps the two
    // German letters and loses the euro sign and the check mark.
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"utf-8", "Grüße, €uro ✓"},
      {"utf-16le", "Grüße, €uro ✓"},
      {"utf-16be", "Grüße, €uro ✓"},
      {"utf-7", "Grüße, €uro ✓"},
      {"us-ascii", "Gr??e, ?uro ?"},
      {"iso-8859-1", "Grüße, ?uro ?"},
      // No charset: byte for byte, no UTF-8 default.
      {"none", "Grüße, ?uro ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Charset);
    EXPECT_EQ(Client->Get(Peer->URL(std::string("/text/") + c.Charset)), c.Expected);
  }
  // UTF-8 bytes without a charset parameter come back as characters 0..255.
  Client->Get(Peer->URL("/text/utf-8"));
  EXPECT_EQ(Client->Response()->CharSet(), "utf-8");
}

TEST_F(ClientVerbs, LargeBodiesPassFlowControl) {
  const std::string body = Client->Get(Peer->URL("/big/300000"));
  // The size is checked with ASSERT because substr(299990) throws if the text is shorter than
  // that.
  ASSERT_EQ(body.size(), 300000u);
  EXPECT_EQ(body.substr(0, 12), "012345678901");
  // The digits repeat every ten bytes and 299990 is a multiple of ten, so the tail starts at '0'
  // again; a lost or doubled byte before it would shift the pattern.
  EXPECT_EQ(body.substr(299990), "0123456789");
  // And the other way: a body beyond the initial windows.
  std::string big(200000, 'x');
  // Every seventh byte gets a letter that depends on its index (0 'a', 7 'h', 14 'o'), so chunks
  // sent in the wrong order do not go unnoticed as they would in a run of equal bytes.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  TqorMemoryStream src(big);
  auto rec = nlohmann::json::parse(Client->Post(Peer->URL("/echo?bigpost"), &src));
  EXPECT_EQ(rec["content_length"], "200000");
  EXPECT_EQ(B64Decode(rec["body_b64"]), big);
}

TEST_F(ClientVerbs, BodiesOfEverySizeLeaveWholeInFramesWithinTheFrameLimit) {
  // Around the frame size (16384) and the peer's initial window (65535),
  // sent one at a time and all queued at once: the body arrives byte for
  // byte, cut into frames of at most the frame size.
  const size_t sizes[] = {1, 16383, 16384, 16385, 65535, 65536, 65537, 3 * 16384 + 5, 140000};
  const auto bodyOf = [](size_t Size) {
    std::string b(Size, '.');
    // The size shifts the pattern, so bodies of neighbouring sizes differ from the first byte on:
    // 16384 starts with 'e' and 16385 with 'f'. That exposes bytes mixed up between queued
    // requests.
    for (size_t i = 0; i < Size; ++i) b[i] = static_cast<char>('a' + (i * 7 + Size) % 26);
    return b;
  };
  // A failing ASSERT in here leaves just this lambda, so the loops that call it go on to the next
  // size.
  const auto check = [&](const nlohmann::json& rec, const std::string& body) {
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(rec["content_length"], std::to_string(body.size()));
    EXPECT_EQ(B64Decode(rec["body_b64"]), body);
    size_t sum = 0;
    for (auto& f : rec["data_frames"]) {
      EXPECT_LE(f.get<size_t>(), 16384u);
      sum += f.get<size_t>();
    }
    // The frame limit alone would also hold for missing frames; the sum shows that the frame sizes
    // add up to the full body.
    EXPECT_EQ(sum, body.size());
  };
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = bodyOf(size);
    TqorMemoryStream src(body);
    check(nlohmann::json::parse(Client->Post(Peer->URL("/echo?size=" + std::to_string(size)), &src)), body);
    // Sending leaves the source's position at its end, unlike reply streams, which are handed back
    // at position 0.
    EXPECT_EQ(src.Position(), static_cast<int64_t>(size));
  }
  for (size_t size : sizes) {
    // This stream is destroyed at the end of each round, while its request may still be queued, so
    // PostAsync must not depend on it after returning.
    TqorMemoryStream src(bodyOf(size));
    Client->PostAsync(Peer->URL("/echo?queued-size=" + std::to_string(size)), &src);
  }
  // Checking is a separate loop so that all the bodies are queued before the first wait; checking
  // inside the loop above would send them one by one.
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    check(Peer->WaitRequest("/echo?queued-size=" + std::to_string(size)), bodyOf(size));
  }
}

TEST_F(ClientVerbs, ABodyStillUnsentWhenTheReplyComesIsSentWholeAfterTheCallerDropsIt) {
  // The peer answers on the headers and gives no window back for the body
  // until another request comes: the call returns with most of it unsent.
  std::string big(200000, '.');
  // At 200000 bytes the body is far beyond a window of 65535, so most of it cannot leave before
  // the peer grants more room.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  auto src = std::make_unique<TqorMemoryStream>(big);
  EXPECT_EQ(Client->Post(Peer->URL("/early"), src.get()), "early");
  EXPECT_EQ(src->DataString(), big);
  // The position stands at the end although most bytes are not yet on the wire, so it tells the
  // caller nothing about how much was sent.
  EXPECT_EQ(src->Position(), static_cast<int64_t>(big.size()));
  // The source is changed and then destroyed while frames are outstanding. The rest of the body
  // can match big only if the client holds the bytes itself.
  src->Clear();
  src->WriteString("changed afterwards");
  src.reset();
  // This request makes the peer give window back, so it has to come before the wait for the
  // "/early" record below.
  EXPECT_EQ(nlohmann::json::parse(Client->Get(Peer->URL("/release-early")))["path"], "/release-early");
  const auto rec = Peer->WaitRequest("/early");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(B64Decode(rec["body_b64"]), big);
}

TEST_F(ClientVerbs, AStreamThatIsBothBodyAndReplyTargetGetsTheReplyAfterTheBody) {
  TqorMemoryStream both(R"({"b":2})");
  // Sending leaves the position behind the 7 bytes of the body and the reply is written from
  // there, so the stream ends up as body followed by reply.
  Client->Post(Peer->URL("/echo?both"), &both, &both);
  const std::string& data = both.DataString();
  ASSERT_EQ(data.rfind(R"({"b":2})", 0), 0u) << data;
  // Skips the 7 characters of the request body; what remains must be the peer's JSON on its own.
  auto rec = nlohmann::json::parse(data.substr(7));
  EXPECT_EQ(B64Decode(rec["body_b64"]), R"({"b":2})");
  ASSERT_NE(Client->Response(), nullptr);
  // With a shared stream the response's content is not the reply alone: it equals the whole
  // stream, request body included.
  EXPECT_EQ(Client->Response()->Content().DataString(), data);
}

TEST_F(ClientVerbs, CallsToTheSameHostShareOneConnectionAndAnotherHostSwitches) {
  auto first = nlohmann::json::parse(Client->Get(Peer->URL("/echo?share=1")));
  auto second = nlohmann::json::parse(Client->Get(Peer->URL("/echo?share=2")));
  // The peer labels each record with its connection, so equal values mean that the second call
  // opened no new one.
  EXPECT_EQ(first["conn"], second["conn"]);
  auto before = Client->HTTP2Connection();
  // 127.0.0.1 is another host by text: the client disconnects and connects anew.
  auto third = nlohmann::json::parse(Client->Get(Peer->URL("/echo?share=3", "127.0.0.1")));
  EXPECT_NE(third["conn"], second["conn"]);
  EXPECT_EQ(third["authority"], "127.0.0.1");
  EXPECT_NE(Client->HTTP2Connection(), before);
  EXPECT_EQ(Client->Host(), "127.0.0.1");
}

TEST_F(ClientVerbs, URLFormsDecidePathAuthorityAndScheme) {
  struct Case {
    std::string URL;
    std::string Path;
  };
  // The port is needed to reach the peer but is not part of the authority sent, which stays plain
  // "localhost".
  const std::string hp = "localhost:" + std::to_string(Peer->Port());
  // An "http" URL still goes out with scheme "https". The second row shows that double and
  // trailing slashes are kept as given.
  const std::vector<Case> cases = {{"http://" + hp + "/echo?s=http", "/echo?s=http"},
                                   {"https://" + hp + "/echo//x/", "/echo//x/"},
                                   {"https://" + hp + "/echo/a/b?x=1", "/echo/a/b?x=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    Client->Get(c.URL);
    // The peer's record is looked up by path instead of parsing the reply, so the check does not
    // depend on what the peer answers for these paths.
    auto rec = Peer->WaitRequest(c.Path);
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(rec["scheme"], "https");
    EXPECT_EQ(rec["authority"], "localhost");
  }
  // Ending right after the host sends "/" (the peer answers 404 there).
  EXPECT_EQ(Client->Get("https://" + hp), "not found");
  EXPECT_FALSE(Peer->WaitRequest("/").is_null());
}

TEST_F(ClientVerbs, AURLWithoutAuthorityRaisesCannotConnectWhenNotConnected) {
  // Written as try and catch to compare the message as well as the type. No call came before, so
  // there is no open connection whose host could stand in for the missing one.
  try {
    Client->Get("no-authority");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to server.");
  }
  // A port that is not a number fails on conversion, with a different exception type from the
  // failed connect above.
  EXPECT_THROW(Client->Get("https://localhost:notaport/x"), EConvertError);
}

TEST_F(ClientVerbs, ARedirectEndsTheWaitWithTheFollowUpReply) {
  const std::string reply = Client->Get(Peer->URL("/redirect"));
  ASSERT_FALSE(reply.empty());
  auto rec = nlohmann::json::parse(reply);
  // The path and status belong to the second request, so the caller does not see the redirect's
  // own reply.
  EXPECT_EQ(rec["path"], "/echo");
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(Client->Response()->Status(), 200);
}

TEST_F(ClientVerbs, AResetStreamReleasesTheWaiterAtOnceAndRaisesRSTStream) {
  std::mutex m;
  std::vector<TqorHTTP2RSTStreamProperty> seen;
  Client->SetOnHTTP2RSTStream([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RSTStreamProperty& p) {
    std::lock_guard l(m);
    seen.push_back(p);
  });
  const auto start = std::chrono::steady_clock::now();
  // A reset gives empty text, not an exception; the reason reaches the caller through the event.
  EXPECT_EQ(Client->Get(Peer->URL("/rst/8")), "");
  // Well below the 10000 ms reply limit, so the wait was ended by the reset and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The event may arrive after Get has returned, hence the wait. The lock is taken inside the
  // predicate so that the handler can get in between polls.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return !seen.empty();
  }));
  std::lock_guard l(m);
  EXPECT_EQ(seen[0].ErrorCode, 8u);
  EXPECT_EQ(seen[0].ErrorDescription, "cancel");
}

TEST_F(ClientVerbs, NoReplyWithinTheLimitGivesEmptyTextAndALateReplyGoesToNoOne) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client->Get(Peer->URL("/slow/10600")), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::milliseconds(12000));  // slack for loaded CI machines
  const std::string within = "No reply from localhost:" + std::to_string(Peer->Port()) + " within 10 s.";
  EXPECT_EQ(Client->NoReplyReason(), within);
  ASSERT_NE(Client->Response(), nullptr);
  EXPECT_EQ(Client->Response()->Status(), 0);
  EXPECT_EQ(Client->Response()->Reason(), within);
  // The next call waits for its own stream only, though the late reply comes in meanwhile.
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/slow/900?own")));
  EXPECT_EQ(rec["path"], "/slow/900?own");
  EXPECT_EQ(Client->NoReplyReason(), "");
}

TEST_F(ClientVerbs, GoAwayEndsTheWaitRaisesItsEventsAndTheNextCallReconnects) {
  std::mutex m;
  std::vector<TqorHTTP2GoAwayProperty> goaways;
  int disconnects = 0;
  Client->SetOnHTTP2GoAway([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2GoAwayProperty& g) {
    std::lock_guard l(m);
    goaways.push_back(g);
  });
  Client->SetOnHTTP2Disconnect([&](TqorPersistent*, TqorHTTP2ConnectionClient*) {
    std::lock_guard l(m);
    ++disconnects;
  });
  auto first = nlohmann::json::parse(Client->Get(Peer->URL("/echo?before-goaway")));
  // The server never takes it: each GOAWAY names a last stream below it, so
  // it goes again on a new connection, a bounded number of times.
  EXPECT_EQ(Client->Get(Peer->URL("/goaway/11")), "");
  EXPECT_EQ(Client->NoReplyReason(), "The server closed the connection (GOAWAY)");
  size_t tries = 0;
  for (auto& j : Peer->Lines())
    if (j["event"] == "request" && j["path"] == "/goaway/11") ++tries;
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 5u);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return disconnects == static_cast<int>(tries);
  }));
  {
    std::lock_guard l(m);
    ASSERT_EQ(goaways.size(), tries);
    for (const auto& g : goaways) {
      EXPECT_EQ(g.ErrorCode, 11u);
      EXPECT_EQ(g.ErrorDescription, "enhance your calm");
    }
    EXPECT_EQ(goaways[0].LastStreamId, 1);
  }
  // The client answered with its own GOAWAY.
  EXPECT_FALSE(
      Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "goaway" && j["conn"] == first["conn"]; })
          .is_null());
  EXPECT_EQ(Client->HTTP2Connection(), nullptr);
  auto next = nlohmann::json::parse(Client->Get(Peer->URL("/echo?after-goaway")));
  EXPECT_NE(next["conn"], first["conn"]);
}

TEST_F(ClientVerbs, APeerDropReleasesTheWaiterAndTheNextCallStartsWithAnEmptyResponse) {
  std::mutex m;
  std::vector<std::string> errors;
  int disconnects = 0;
  Client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  Client->SetOnHTTP2Disconnect([&](TqorPersistent*, TqorHTTP2ConnectionClient*) {
    std::lock_guard l(m);
    ++disconnects;
  });
  auto first = nlohmann::json::parse(Client->Get(Peer->URL("/echo?before-drop")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client->Get(Peer->URL("/drop")), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The waiter can be released before the client has let go of the connection, so the state checks
  // below come after this wait.
  ASSERT_TRUE(WaitUntil([&] { return Client->HTTP2Connection() == nullptr; }));
  EXPECT_FALSE(Client->Active());
  EXPECT_EQ(Client->Response(), nullptr);
  {
    // A closed socket is "Connection Closed Gracefully.": no exception event.
    std::lock_guard l(m);
    // The text after << is evaluated just when the check fails, so errors[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(disconnects, 1);
  }
  auto next = nlohmann::json::parse(Client->Get(Peer->URL("/echo?after-drop")));
  EXPECT_NE(next["conn"], first["conn"]);
}

TEST_F(ClientVerbs, PushPromisesAreOfferedAndCanBeRefused) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "accept");
    // Each round gets its own client, so handlers and connection from the accepting round do not
    // reach into the refusing one.
    auto client = NewClient(Peer->CA->CAFile());
    std::mutex m;
    std::vector<TqorHTTP2PushPromiseProperty> promises;
    std::vector<std::pair<std::string, bool>> pushedBodies;
    client->SetOnHTTP2PushPromise(
        [&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2PushPromiseProperty& p, bool& Cancel) {
          std::lock_guard l(m);
          promises.push_back(p);
          // The handler answers through this reference: true refuses the push, false lets the
          // pushed reply come in.
          Cancel = cancel;
        });
    client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                   const TqorHTTP2ResponseProperty& resp) {
      std::lock_guard l(m);
      // Joins the path and the body of the reply into one string, here "/pushed pushed body", and
      // keeps the flag that marks it as pushed.
      pushedBodies.emplace_back(r.URL + " " + resp.Data, resp.PushPromise);
    });
    auto rec = nlohmann::json::parse(client->Get(Peer->URL(cancel ? "/push?cancel" : "/push?accept")));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(m);
      return !promises.empty();
    }));
    {
      std::lock_guard l(m);
      const auto& h = promises[0].Headers;
      // Promised headers are "name=value" lines, so the pseudo-field is matched as ":path=/pushed"
      // and not with a colon and a blank.
      EXPECT_NE(std::find(h.begin(), h.end(), ":path=/pushed"), h.end());
    }
    if (cancel) {
      // Matching on connection and promised stream ties the reset to this very push and not to
      // another reset in the peer's log.
      auto rst = Peer->WaitFor([&](const nlohmann::json& j) {
        return j["event"] == "rst" && j["conn"] == rec["conn"] && j["stream"] == promises[0].PromisedStreamId;
      });
      ASSERT_FALSE(rst.is_null());
      // In HTTP/2, error code 7 is REFUSED_STREAM, as opposed to 8, CANCEL, in the reset case
      // above.
      EXPECT_EQ(rst["error_code"], 7);
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(m);
        return !pushedBodies.empty();
      }));
      std::lock_guard l(m);
      EXPECT_EQ(pushedBodies[0].first, "/pushed pushed body");
      EXPECT_TRUE(pushedBodies[0].second);
    }
  }
}

TEST_F(ClientVerbs, PingAndCloseReachThePeer) {
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?ping")));
  Client->Ping();
  EXPECT_FALSE(Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "ping" && j["conn"] == rec["conn"]; })
                   .is_null());
  // The code and the text travel in the GOAWAY frame, so the peer must report both unchanged.
  Client->Close(2, "bye now");
  auto g = Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "goaway" && j["conn"] == rec["conn"]; });
  ASSERT_FALSE(g.is_null());
  EXPECT_EQ(g["error_code"], 2);
  EXPECT_EQ(g["debug_data"], "bye now");
  EXPECT_TRUE(WaitUntil([&] { return Client->HTTP2Connection() == nullptr; }));
}

TEST_F(ClientVerbs, ClientSettingsGoOutOnEachConnection) {
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?settings")));
  auto s = Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "settings" && j["conn"] == rec["conn"]; });
  ASSERT_FALSE(s.is_null());
  const auto& v = s["settings"];
  EXPECT_EQ(v["HEADER_TABLE_SIZE"], 4096);
  EXPECT_EQ(v["ENABLE_PUSH"], 1);
  // This is 2^31 - 1, the largest value of a signed 32-bit integer.
  EXPECT_EQ(v["MAX_CONCURRENT_STREAMS"], 2147483647);
  // This is the window the client grants for replies, so the reply of 300000 bytes above can
  // arrive in full only if the client keeps giving window back.
  EXPECT_EQ(v["INITIAL_WINDOW_SIZE"], 65535);
  EXPECT_EQ(v["MAX_FRAME_SIZE"], 16384);
  EXPECT_EQ(v["MAX_HEADER_LIST_SIZE"], 2147483647);
}

TEST_F(ClientVerbs, ReplyFieldsReachTheRecordAndTheEventAsLinesInArrivalOrder) {
  // The reply's fields as the peer sent them, one "name=value" line each,
  // with the status and charset taken from them; a redirect is followed.
  struct Case {
    std::string Path;
    std::vector<std::string> Lines;  // the content-length line is checked apart
    int Status;
    std::string Charset;
  };
  const std::vector<Case> cases = {
      {"/gzip", {":status=200", "content-type=application/json; charset=utf-8", "content-encoding=gzip"}, 200, "utf-8"},
      {"/status/404", {":status=404", "content-type=text/plain; charset=utf-8"}, 404, "utf-8"},
      {"/text/none", {":status=200", "content-type=text/plain"}, 200, ""},
      {"/redirect", {":status=200", "content-type=application/json; charset=utf-8"}, 200, "utf-8"},
  };
  std::mutex m;
  std::map<std::string, TqorHTTP2ResponseProperty> reported;  // by the URL asked for
  Client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty& resp) {
    std::lock_guard l(m);
    // The key is the URL of the request that was answered. After a redirect that is the
    // follow-up's URL, not the one first asked for.
    reported[r.URL] = resp;
  });
  // The peer's length varies, so the last line is checked by form alone: the prefix
  // "content-length=" is 15 characters long, and from index 15 on there must be at least one
  // character and nothing but digits.
  const auto check = [](const std::vector<std::string>& got, const Case& c) {
    ASSERT_EQ(got.size(), c.Lines.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), c.Lines);
    EXPECT_TRUE(got.back().starts_with("content-length=") && got.back().size() > 15 &&
                got.back().find_first_not_of("0123456789", 15) == std::string::npos)
        << got.back();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    Client->Get(Peer->URL(c.Path));
    const TqorHTTP2Response* r = Client->Response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Status(), c.Status);
    EXPECT_EQ(r->CharSet(), c.Charset);
    check(r->Headers().Lines(), c);

    // The event for a redirect is filed under "/echo"; waiting for "/redirect" would time out.
    const std::string queued = c.Path == "/redirect" ? "/echo" : c.Path;
    Client->GetAsync(Peer->URL(c.Path));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(m);
      return reported.count(queued) == 1;
    }));
    std::lock_guard l(m);
    const auto& resp = reported[queued];
    EXPECT_EQ(resp.Status, c.Status);
    EXPECT_EQ(resp.Charset, c.Charset);
    check(resp.Headers, c);
    // With gzip the content-length counts the encoded bytes, so it is not compared with the size
    // of Data.
    if (c.Path != "/gzip") {
      EXPECT_EQ(resp.Headers.back(), "content-length=" + std::to_string(resp.Data.size()));
    }
    // Cleared for the next case, so that its wait cannot be satisfied by an entry from this one.
    reported.clear();
  }
}

TEST_F(ClientVerbs, TheConnectionsOwnVerbsSendTrimmedPathsAndABareRequestAcceptsHTML) {
  // The connection's verbs without a record send only the pseudo-fields, the
  // length and "accept: text/html"; blanks around a path are not sent.
  Client->Get(Peer->URL("/echo?open"));
  auto conn = Client->HTTP2Connection();
  ASSERT_NE(conn, nullptr);
  struct Case {
    std::string Path;
    bool Record;
    std::string Sent;
  };
  const std::vector<Case> cases = {
      {" \t/echo?bare-blanks\t ", false, "/echo?bare-blanks"},
      {"/echo?bare", false, "/echo?bare"},
      {"  /echo?record-blanks", true, "/echo?record-blanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TqorHTTP2Request record;
    record.SetUserAgent("agent");
    TqorMemoryStream body("12345");
    TqorMemoryStream reply;
    // A null record selects the bare form. Both forms get the same body and reply stream, so the
    // fields differ through the record alone.
    conn->Post(c.Path, &body, c.Record ? &record : nullptr, &reply);
    // The lookup uses the trimmed path, so blanks that were sent along would leave it without a
    // match.
    auto rec = Peer->WaitRequest(c.Sent);
    ASSERT_FALSE(rec.is_null());
    std::vector<std::pair<std::string, std::string>> expected = {{":method", "POST"},
                                                                 {":scheme", "https"},
                                                                 {":path", c.Sent},
                                                                 {":authority", "localhost"},
                                                                 {"content-length", "5"}};
    if (c.Record) {
      // The record above sets no accept, so the expected value is read from a fresh one and
      // follows the default if that changes.
      expected.emplace_back("accept", TqorHTTP2Request().Accept());
      expected.emplace_back("user-agent", "agent");
    } else {
      expected.emplace_back("accept", "text/html");
    }
    EXPECT_EQ(Headers(rec), expected);
    EXPECT_EQ(B64Decode(rec["body_b64"]), "12345");
  }
}

}  // namespace
