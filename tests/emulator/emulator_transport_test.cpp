// The emulator's transport, in process with a scripted service, seen by
// clients we did not write: curl, h2load and Python's h2 client.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "emu_script_service.h"
#include "emulator/emuServer.h"
#include "emulator/emuTLS.h"
#include "support/test_support.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// HTTP/2 error codes as they appear in RST_STREAM and GOAWAY frames. The client reports the bare
// number, so the tests compare against these.
constexpr int kRefusedStream = 7, kCancel = 8, kEnhanceYourCalm = 11;

// One emulator per test, on its own directory, service and certificates. Member order matters:
// destruction runs backwards, so Server goes before the Service it was started with and before the
// directory that holds its key files.
struct Running {
  TempDir Dir;
  ScriptService Service;
  std::unique_ptr<emu::emuServer> Server;
  std::string CA;

  // Tune sees the options after the defaults are set and before the server is built, so a test can
  // override any of them, the two threads included. The server is listening and started when the
  // constructor returns, so Port() and ControlPort() can be used at once.
  explicit Running(const std::function<void(emu::emuServerOptions&)>& Tune = {}) {
    // Both names are needed: URL() connects to localhost, while the h2load test connects to
    // 127.0.0.1.
    const auto files = emu::emuMakeCertificates(Dir.Path() / "state", {"localhost", "127.0.0.1"});
    CA = files.CAFile;
    emu::emuServerOptions o;
    o.CertFile = files.CertFile;
    o.KeyFile = files.KeyFile;
    o.Threads = 2;
    if (Tune) Tune(o);
    Server = std::make_unique<emu::emuServer>(o);
    Server->Listen();
    Server->Start(Service);
  }
  std::string Port() const { return std::to_string(Server->Port()); }
  std::string URL(const std::string& Path) const { return "https://localhost:" + Port() + Path; }

  // The Python h2 client's report of one scenario: Flags go before the
  // port, Rest after the CA file.
  json Client(const std::string& Scenario, std::vector<std::string> Rest = {}, std::vector<std::string> Flags = {},
              const std::string& Deadline = "10") const {
    // The order is fixed: the deadline comes before the scenario, then the scenario's flags, the
    // port, the CA file and last the scenario's own arguments. For "alpn" with one offer the tail
    // is: alpn, port, CA, offer.
    std::vector<std::string> argv = {PeerPython(), PELLUCAST_EMU_CLIENT, "--deadline", Deadline, Scenario};
    argv.insert(argv.end(), Flags.begin(), Flags.end());
    argv.push_back(Port());
    argv.push_back(CA);
    argv.insert(argv.end(), Rest.begin(), Rest.end());
    std::string out;
    const int rc = RunProgram(argv, &out);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so compile
    // only in void functions. The failure is recorded and the parse below still runs.
    EXPECT_EQ(rc, 0) << out;
    // json::parse throws on empty input, so a client that printed nothing yields an empty object
    // instead. Output that is not JSON still throws.
    return json::parse(out.empty() ? "{}" : out);
  }
};

// Copies the events of one kind and keeps the order in which the client reported them. Tests rely
// on that order to tell which reply came first.
std::vector<json> Events(const json& Report, const std::string& Kind) {
  std::vector<json> out;
  for (const auto& e : Report["events"])
    if (e["event"] == Kind) out.push_back(e);
  return out;
}

// Position of the first event matching Pred, or -1.
int IndexOf(const json& Report, const std::function<bool(const json&)>& Pred) {
  for (size_t i = 0; i < Report["events"].size(); ++i)
    if (Pred(Report["events"][i])) return static_cast<int>(i);
  // Being below every real index, -1 also makes an "after" comparison fail when the event never
  // came.
  return -1;
}

// ---- curl, both protocols ----

struct CurlCase {
  const char* Name;
  std::vector<std::string> Flags;
  std::string Path;
  int Status;
  std::string HttpVersion;  // as curl's %{http_version}
  std::string Protocol;     // as the service saw it
  // Empty means the default reply, "ok " followed by the path, as in "ok /reply/200".
  std::string Body;         // expected reply body
};

class CurlCases : public testing::TestWithParam<CurlCase> {};

// Checks one request from both ends: what curl printed, and what the service recorded about the
// same request.
TEST_P(CurlCases, ReplyAndRecordAgree) {
  const auto& c = GetParam();
  Running s;
  const std::string sent = "{\"message\":{\"token\":\"t1\"}}";
  // --data-binary makes the request a POST and sends the bytes unchanged, which the comparison
  // with the recorded body needs. The -w text puts status and version on a line of their own after
  // the body.
  std::vector<std::string> argv = {"curl",          "-sS", "--max-time", "20",
                                   "--cacert",      s.CA,  "-H",         "content-type: application/json",
                                   "--data-binary", sent,  "-w",         "\n%{http_code} %{http_version}"};
  argv.insert(argv.end(), c.Flags.begin(), c.Flags.end());
  argv.push_back(s.URL(c.Path));
  std::string out;
  ASSERT_EQ(RunProgram(argv, &out), 0) << out;
  // The last newline is the one from -w, so a body may hold newlines itself. For case H2 the
  // output is "ok /reply/200", a newline, then "200 2".
  const size_t nl = out.rfind('\n');
  EXPECT_EQ(out.substr(0, nl), c.Body.empty() ? "ok " + c.Path : c.Body);
  EXPECT_EQ(out.substr(nl + 1), std::to_string(c.Status) + " " + c.HttpVersion);
  const auto rec = s.Service.Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Protocol, c.Protocol);
  EXPECT_EQ(rec[0].Method, "POST");
  EXPECT_EQ(rec[0].Path, c.Path);
  EXPECT_EQ(rec[0].Authority, "localhost:" + s.Port());
  EXPECT_EQ(rec[0].Body, sent);
  // Stream numbers exist only in HTTP/2, where a client's requests start at 1. A record from
  // HTTP/1.1 carries 0.
  EXPECT_EQ(rec[0].Stream != 0, c.Protocol == "h2");
  // Only the prefix is compared, since the client's port differs from run to run. rfind with
  // position 0 matches at the start or not at all.
  EXPECT_EQ(rec[0].PeerAddress.rfind("127.0.0.1:", 0), 0u) << rec[0].PeerAddress;
  const bool hasType = std::any_of(rec[0].Headers.begin(), rec[0].Headers.end(), [](const auto& H) {
    return H.first == "content-type" && H.second == "application/json";
  });
  EXPECT_TRUE(hasType);
}

// In H1Chunked the extra header makes curl send the body in chunks, and the service must still
// record the plain JSON, with no chunk sizes in it. The trickle cases expect the same ten bytes
// whatever the piece size, so splitting a reply must not lose or reorder data.
INSTANTIATE_TEST_SUITE_P(
    Emulator, CurlCases,
    testing::Values(CurlCase{"H2", {"--http2"}, "/reply/200", 200, "2", "h2", ""},
                    CurlCase{"H1", {"--http1.1"}, "/reply/200", 200, "1.1", "http/1.1", ""},
                    CurlCase{"H2Status", {"--http2"}, "/reply/503", 503, "2", "h2", ""},
                    CurlCase{"H1Status", {"--http1.1"}, "/reply/429", 429, "1.1", "http/1.1", ""},
                    CurlCase{"H1Chunked",
                             {"--http1.1", "-H", "transfer-encoding: chunked"},
                             "/echo",
                             200,
                             "1.1",
                             "http/1.1",
                             "{\"message\":{\"token\":\"t1\"}}"},
                    CurlCase{"H2Trickle", {"--http2"}, "/trickle/3/5", 200, "2", "h2", "0123456789"},
                    CurlCase{"H1Trickle", {"--http1.1"}, "/trickle/4/5", 200, "1.1", "http/1.1", "0123456789"},
                    CurlCase{"H1Held", {"--http1.1"}, "/hold/50", 200, "1.1", "http/1.1", ""}),
    ByCaseName());

// Both URLs go to a single curl process, which reuses a connection if the server leaves it open.
// Equal Connection values in the two records prove that it did. A fresh server for each protocol
// keeps the record count at two.
TEST(EmulatorTransport, CurlKeepsItsConnectionForTheNextRequest) {
  for (const std::string proto : {"--http2", "--http1.1"}) {
    Running s;
    std::string out;
    // curl joins repeated -d options with "&" and applies the result to both URLs, so each request
    // posts "{}&{}". The bodies are not compared here.
    ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "20", proto, "--cacert", s.CA, "-d", "{}", s.URL("/a"), "-d",
                          "{}", s.URL("/b")},
                         &out),
              0)
        << out;
    const auto rec = s.Service.Records();
    ASSERT_EQ(rec.size(), 2u) << proto;
    EXPECT_EQ(rec[0].Connection, rec[1].Connection) << proto;
  }
}

// ---- ALPN ----

struct AlpnCase {
  const char* Name;
  std::string Offer;
  std::string Chosen;  // "" for none
};
class AlpnCases : public testing::TestWithParam<AlpnCase> {};

// The client reports null when no protocol was agreed, which is mapped to "" to match Chosen. In
// each case without h2 the connection must still work and be served as HTTP/1.1, even if ALPN
// settled on nothing.
TEST_P(AlpnCases, ChoosesHttp2OnlyWhenOffered) {
  const auto& c = GetParam();
  Running s;
  const json r = s.Client("alpn", {c.Offer});
  EXPECT_EQ(r["alpn"].is_null() ? "" : r["alpn"].get<std::string>(), c.Chosen);
  if (c.Chosen != "h2") {
    EXPECT_EQ(r["reply"].get<std::string>().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.dump();
    const auto rec = s.Service.Records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].Protocol, "http/1.1");
  }
}

// Http1First shows that the server's preference decides and not the order of the offer: h2 wins
// though it is listed second. Unknown and None show that a missing match does not fail the
// handshake.
INSTANTIATE_TEST_SUITE_P(Emulator, AlpnCases,
                         testing::Values(AlpnCase{"Both", "h2,http/1.1", "h2"},
                                         AlpnCase{"Http1First", "http/1.1,h2", "h2"}, AlpnCase{"OnlyH2", "h2", "h2"},
                                         AlpnCase{"OnlyHttp1", "http/1.1", "http/1.1"},
                                         AlpnCase{"Unknown", "spdy/3,foo", ""}, AlpnCase{"None", "", ""}),
                         ByCaseName());

// ---- HTTP/1.1 framing, written by hand ----

struct RawCase {
  const char* Name;
  // Line ends are written here as backslash sequences, which pass through the command line as
  // plain text. The strings in InOrder are compared with the reply itself, so they use real CR and
  // LF.
  std::string Bytes;
  std::vector<std::string> InOrder;  // must appear in the reply, in this order
  std::string RecordedBody;          // the last record's body, when set
};
class RawCases : public testing::TestWithParam<RawCase> {};

// Sends hand-written bytes and checks three things: the expected pieces of the reply in order,
// that the server closed the connection, and, where given, the body the service decoded.
TEST_P(RawCases, Http1Framing) {
  const auto& c = GetParam();
  Running s;
  const json r = s.Client("h1raw", {c.Bytes});
  const std::string reply = r["reply"];
  size_t at = 0;
  for (const auto& want : c.InOrder) {
    // Each search starts behind the previous match. After "HTTP/1.1 200 OK" at byte 0 the next one
    // begins at byte 15, so a piece that appears only earlier does not count.
    const size_t f = reply.find(want, at);
    ASSERT_NE(f, std::string::npos) << "\"" << want << "\" missing after byte " << at << " in:\n" << reply;
    at = f + want.size();
  }
  // Checked for every case, so each needs something that makes the server close: "Connection:
  // close", HTTP/1.0, a malformed request or a reset.
  EXPECT_TRUE(r["closed"].get<bool>()) << "the server did not close: " << reply;
  if (!c.RecordedBody.empty()) {
    const auto rec = s.Service.Records();
    // Must stop the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back().Body, c.RecordedBody);
  }
}

const std::string kHost = "Host: localhost\\r\\n";
// ChunkedBody sends chunks of 3 and 2 bytes, the second with an extension, plus a trailer: five
// body bytes, hence "content-length: 5". In ExpectContinue the |PAUSE| marker is not part of the
// body, which is just "xyz". A request with both a length and chunked coding is refused, as its
// end would be ambiguous. ResetClosesHttp1 lists no reply text: HTTP/1.1 cannot reset a single
// stream, so the action shows up as a closed connection.
INSTANTIATE_TEST_SUITE_P(
    Emulator, RawCases,
    testing::Values(
        // A held first reply still goes out before the second.
        RawCase{"PipelinedInOrder",
                "POST /hold/200 HTTP/1.1\\r\\n" + kHost + "Content-Length: 2\\r\\n\\r\\n{}" +
                    "POST /reply/201 HTTP/1.1\\r\\n" + kHost + "Content-Length: 0\\r\\nConnection: close\\r\\n\\r\\n",
                {"HTTP/1.1 200 OK", "ok /hold/200", "HTTP/1.1 201 ", "connection: close", "ok /reply/201"},
                ""},
        RawCase{"ChunkedBody",
                "POST /echo HTTP/1.1\\r\\n" + kHost +
                    "Transfer-Encoding: chunked\\r\\nConnection: "
                    "close\\r\\n\\r\\n3\\r\\nabc\\r\\n2;x=y\\r\\nde\\r\\n0\\r\\n"
                    "Trailer-A: 1\\r\\n\\r\\n",
                {"HTTP/1.1 200 OK", "content-length: 5", "\r\n\r\nabcde"},
                "abcde"},
        RawCase{"ExpectContinue",
                "POST /echo HTTP/1.1\\r\\n" + kHost +
                    "Content-Length: 3\\r\\nExpect: 100-continue\\r\\nConnection: close\\r\\n\\r\\n|PAUSE|xyz",
                {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", "xyz"},
                "xyz"},
        RawCase{"Http10ClosesAfterReply",
                "POST /reply/200 HTTP/1.0\\r\\n" + kHost + "Content-Length: 1\\r\\n\\r\\nz",
                {"HTTP/1.1 200 OK", "connection: close", "ok /reply/200"},
                "z"},
        RawCase{"GarbageIs400", "GARBAGE\\r\\n\\r\\n", {"HTTP/1.1 400 Bad Request", "connection: close"}, ""},
        RawCase{"LengthAndChunkedIs400",
                "POST /echo HTTP/1.1\\r\\n" + kHost +
                    "Content-Length: 3\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nabc\\r\\n0\\r\\n\\r\\n",
                {"HTTP/1.1 400 Bad Request"},
                ""},
        RawCase{"ResetClosesHttp1", "POST /rst/8 HTTP/1.1\\r\\n" + kHost + "Content-Length: 0\\r\\n\\r\\n", {}, ""}),
    ByCaseName());

// ---- HTTP/2 actions ----

TEST(EmulatorTransport, HeldReplyDoesNotHoldTheOthers) {
  // With and without a server latency, a later request with a shorter hold
  // is answered first on the same connection.
  for (const auto latency : {0ms, 100ms}) {
    // With a latency of 100 ms the jitter is 50 ms, so even a delay of 150 ms leaves the second
    // reply well ahead of the 400 ms hold.
    Running s([&](emu::emuServerOptions& O) {
      O.Latency = latency;
      O.Jitter = latency / 2;
    });
    // Client streams are numbered 1, 3, 5 and so on in the order of the paths, so the held request
    // is stream 1 and the quick one stream 3.
    const json r = s.Client("requests", {"/hold/400", "/reply/201"});
    const auto responses = Events(r, "response");
    ASSERT_EQ(responses.size(), 2u) << r.dump();
    EXPECT_EQ(responses[0]["stream"], 3) << r.dump();
    EXPECT_EQ(responses[0]["status"], 201);
    EXPECT_EQ(responses[1]["stream"], 1);
    EXPECT_FALSE(responses[1]["date"].get<std::string>().empty());
    const auto rec = s.Service.Records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].Stream, 1);  // the service saw them as they came
    EXPECT_EQ(rec[1].Stream, 3);
  }
}

TEST(EmulatorTransport, ResetNeverAndTrickleLeaveTheConnectionServing) {
  Running s;
  // The four paths become streams 1, 3, 5 and 7. The client stops after three finished streams,
  // the reset counting as one, because /never would otherwise keep it waiting until its deadline.
  const json r = s.Client("requests", {"/rst/8", "/never", "/trickle/3/10", "/reply/200"}, {"--stop-after", "3"});
  const auto resets = Events(r, "reset");
  ASSERT_EQ(resets.size(), 1u) << r.dump();
  EXPECT_EQ(resets[0]["stream"], 1);
  EXPECT_EQ(resets[0]["code"], kCancel);
  // Keyed by stream because the order in which the trickle and the plain reply finish is not part
  // of the test.
  std::map<int, json> byStream;
  for (const auto& e : Events(r, "response")) byStream[e["stream"]] = e;
  ASSERT_EQ(byStream.size(), 2u) << r.dump();  // /never (stream 3) stays silent
  EXPECT_EQ(byStream[5]["body"], "0123456789");
  // Ten bytes in pieces of three make 3+3+3+1, four frames. More are allowed, since a stream may
  // end with an empty DATA frame.
  EXPECT_GE(byStream[5]["data_frames"], 4) << "a trickle of 3 bytes at a time";
  EXPECT_EQ(byStream[7]["status"], 200);
  EXPECT_EQ(s.Service.Records().size(), 4u);
}

TEST(EmulatorTransport, DropClosesWithoutReply) {
  Running s;
  // The request after the drop came in the same read: it is not taken.
  const json r = s.Client("requests", {"/hold/300", "/drop", "/reply/200"}, {"--until-closed"});
  // The held reply on stream 1 is lost with the connection, and no GOAWAY announces the close.
  EXPECT_TRUE(Events(r, "response").empty()) << r.dump();
  EXPECT_TRUE(Events(r, "goaway").empty()) << r.dump();
  EXPECT_EQ(Events(r, "closed").size(), 1u) << r.dump();
  const auto rec = s.Service.Records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].Path, "/drop");
}

TEST(EmulatorTransport, GoAwayActionAnswersTheStreamsItCovers) {
  Running s;
  // The held request is stream 1 and the one asking for the GOAWAY is stream 3. With -1 as the
  // last stream, the frame names stream 1, so stream 3 itself gets no reply.
  const json r = s.Client("requests", {"/hold/300", "/goaway/0/-1"}, {"--until-closed"});
  const int away = IndexOf(r, [](const json& E) { return E["event"] == "goaway"; });
  ASSERT_GE(away, 0) << r.dump();
  EXPECT_EQ(r["events"][away]["last"], 1);  // the streams before the one that asked
  EXPECT_EQ(r["events"][away]["code"], 0);
  const auto responses = Events(r, "response");
  ASSERT_EQ(responses.size(), 1u) << r.dump();
  EXPECT_EQ(responses[0]["stream"], 1);
  // The covered stream is answered after the GOAWAY. If no response came, IndexOf gives -1 and
  // this fails as well.
  EXPECT_GT(IndexOf(r, [](const json& E) { return E["event"] == "response"; }), away);
  EXPECT_EQ(r["events"].back()["event"], "closed") << r.dump();
}

TEST(EmulatorTransport, GracefulGoAwayOnDemandAnswersOpenStreams) {
  // The notice period must be shorter than the 500 ms holds below, so that all three streams are
  // still open when the final GOAWAY is sent.
  Running s([](emu::emuServerOptions& O) { O.GoAwayNotice = 100ms; });
  const std::string control = std::to_string(s.Server->ControlPort()) + ":/goaway";
  const json r =
      s.Client("requests", {"/hold/500", "/hold/500", "/hold/500"}, {"--until-closed", "--control", control});
  const auto aways = Events(r, "goaway");
  ASSERT_EQ(aways.size(), 2u) << r.dump();
  // 2^31-1 is the highest stream number HTTP/2 allows, so this first frame excludes no stream and
  // requests already under way are still taken.
  EXPECT_EQ(aways[0]["last"], 2147483647);  // the notice
  EXPECT_EQ(aways[1]["last"], 5);           // the final one names the last stream taken
  for (const auto& a : aways) EXPECT_EQ(a["code"], 0);
  const auto responses = Events(r, "response");
  ASSERT_EQ(responses.size(), 3u) << r.dump();
  for (const auto& e : responses) EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(r["events"].back()["event"], "closed");
}

// ---- connection rules ----

struct StreamLimitCase {
  const char* Name;
  bool WaitSettings;
};
class StreamLimitCases : public testing::TestWithParam<StreamLimitCase> {};

// Three silent requests occupy streams 1, 3 and 5 for good, so the fourth, stream 7, is over the
// limit of 3. --ignore-limit makes the client send it anyway, and the refusal is the one finished
// stream that --stop-after waits for.
TEST_P(StreamLimitCases, StreamsAboveTheLimitAreRefused) {
  Running s([](emu::emuServerOptions& O) { O.MaxStreams = 3; });
  std::vector<std::string> flags = {"--ignore-limit", "--stop-after", "1"};
  if (GetParam().WaitSettings) flags.push_back("--wait-settings");
  const json r = s.Client("requests", {"/never", "/never", "/never", "/never"}, flags);
  // The advertised limit is compared only when the client waited for the server's SETTINGS.
  // Without the wait the requests may go out first, and the server must hold to its limit all the
  // same.
  if (GetParam().WaitSettings) {
    EXPECT_EQ(r["max_concurrent_streams"], 3);
  }
  const auto resets = Events(r, "reset");
  ASSERT_EQ(resets.size(), 1u) << r.dump();
  EXPECT_EQ(resets[0]["stream"], 7);
  EXPECT_EQ(resets[0]["code"], kRefusedStream);
  EXPECT_EQ(s.Service.Records().size(), 3u) << "the refused stream reached the service";
}

INSTANTIATE_TEST_SUITE_P(Emulator, StreamLimitCases,
                         testing::Values(StreamLimitCase{"BeforeSettingsAck", false},
                                         StreamLimitCase{"AfterSettingsAck", true}),
                         ByCaseName());

TEST(EmulatorTransport, AdvertisesOneHundredStreamsByDefault) {
  Running s;
  // The wait ensures that the server's SETTINGS have arrived before the report is written.
  const json r = s.Client("requests", {"/reply/200"}, {"--wait-settings"});
  EXPECT_EQ(r["max_concurrent_streams"], 100);
}

struct PingCase {
  const char* Name;
  std::chrono::milliseconds MinInterval;
  bool OpenStream;
  int Pings;
  int Acks;   // answered before the end
  bool Calm;  // ended with GOAWAY ENHANCE_YOUR_CALM "too_many_pings"
};
class PingCases : public testing::TestWithParam<PingCase> {};

// Sends a number of PINGs in a row, with or without an open stream, and checks how many were
// answered and whether the server ended the connection.
TEST_P(PingCases, TooManyPings) {
  const auto& c = GetParam();
  Running s([&](emu::emuServerOptions& O) {
    O.MinPingInterval = c.MinInterval;
    O.PingStrikes = 2;
  });
  // Both branches are spelled out as vectors because the conditional operator needs a common type,
  // which bare braces do not give.
  const json r = s.Client("pings", {std::to_string(c.Pings)},
                          c.OpenStream ? std::vector<std::string>{"--open-stream"} : std::vector<std::string>{});
  EXPECT_EQ(r["acks"], c.Acks) << r.dump();
  const auto aways = Events(r, "goaway");
  if (c.Calm) {
    ASSERT_EQ(aways.size(), 1u) << r.dump();
    EXPECT_EQ(aways[0]["code"], kEnhanceYourCalm);
    EXPECT_EQ(aways[0]["debug"], "too_many_pings");
    EXPECT_EQ(r["events"].back()["event"], "closed");
  } else {
    EXPECT_TRUE(aways.empty()) << r.dump();
  }
}

// Five minutes as the minimum makes every PING after the first too early. Of six, the first is
// free, the second and third are strikes, and the fourth is answered and brings the GOAWAY, so
// there are 4 acks. An open stream or a zero interval means no strikes, and all six are answered.
INSTANTIATE_TEST_SUITE_P(Emulator, PingCases,
                         testing::Values(  // the first PING, two strikes and the last straw are answered
                             PingCase{"RapidWithoutStreams", 300000ms, false, 6, 4, true},
                             PingCase{"RapidWithAnOpenStream", 300000ms, true, 6, 6, false},
                             PingCase{"NoMinimumInterval", 0ms, false, 6, 6, false}),
                         ByCaseName());

TEST(EmulatorTransport, IdleConnectionsAreClosed) {
  // 300 ms is far below the client's own bound of 10 seconds, so a close seen in the reports comes
  // from the server.
  Running s([](emu::emuServerOptions& O) { O.IdleTimeout = 300ms; });
  const json h2 = s.Client("idle", {"/reply/200"});
  const auto aways = Events(h2, "goaway");
  ASSERT_EQ(aways.size(), 1u) << h2.dump();
  EXPECT_EQ(aways[0]["code"], 0);
  // The GOAWAY names the one stream that was served, so the client knows its request was handled.
  EXPECT_EQ(aways[0]["last"], 1);
  EXPECT_EQ(h2["events"].back()["event"], "closed");
  EXPECT_EQ(Events(h2, "response").size(), 1u);
  // HTTP/1.1 keep-alive: closed without a word.
  const json h1 = s.Client("h1raw", {"POST /reply/200 HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 0\\r\\n\\r\\n"});
  // The request is HTTP/1.1 and asks for no close, so only the idle timer can have ended this
  // connection.
  EXPECT_TRUE(h1["closed"].get<bool>()) << h1.dump();
  EXPECT_EQ(h1["reply"].get<std::string>().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(EmulatorTransport, NeverReplyKeepsTheConnectionFromIdling) {
  // An unanswered stream counts as activity. The client stays for 1.5 seconds, more than seven
  // idle periods of 200 ms, and its last event must be its own deadline and not a close.
  Running s([](emu::emuServerOptions& O) { O.IdleTimeout = 200ms; });
  // The client stops at its own bound while the server keeps the stream.
  const json r = s.Client("idle", {"/never"}, {}, "1.5");
  EXPECT_TRUE(Events(r, "goaway").empty()) << r.dump();
  EXPECT_EQ(r["events"].back()["event"], "deadline");
}

// ---- h2load: every reply checked ----

TEST(EmulatorTransport, H2loadEveryReplyAnswered) {
  struct Case {
    std::vector<std::string> Flags;
    std::string Protocol;
    int Requests, Connections;
  };
  // The h2 case runs up to 20 streams at a time on each of 4 connections; the HTTP/1.1 case
  // spreads 600 requests over 3.
  for (const auto& c : {Case{{"-m", "20"}, "h2", 3000, 4}, Case{{"--h1"}, "http/1.1", 600, 3}}) {
    Running s;
    // timeout ends a hung run with a non-zero exit code, which the check on RunProgram turns into
    // a failure. The -d option takes a file to post; the CA file serves only as a body that is at
    // hand.
    std::vector<std::string> argv = {
        "timeout", "60", "h2load", "-n", std::to_string(c.Requests), "-c", std::to_string(c.Connections), "-d", s.CA};
    argv.insert(argv.end(), c.Flags.begin(), c.Flags.end());
    argv.push_back("https://127.0.0.1:" + s.Port() + "/reply/200");
    std::string out;
    ASSERT_EQ(RunProgram(argv, &out), 0) << out;
    EXPECT_NE(out.find("status codes: " + std::to_string(c.Requests) + " 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos)
        << out;
    const auto rec = s.Service.Records();
    ASSERT_EQ(rec.size(), static_cast<size_t>(c.Requests));
    std::set<uint64_t> conns;
    for (const auto& r : rec) {
      conns.insert(r.Connection);
      EXPECT_EQ(r.Protocol, c.Protocol);
    }
    // As many distinct connections as h2load was told to open: had the server closed one early and
    // h2load reconnected, there would be more.
    EXPECT_EQ(conns.size(), static_cast<size_t>(c.Connections));
  }
}

TEST(EmulatorTransport, NothingKeptPerStreamOnAnOpenConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says nothing here";
#endif
  Running s([](emu::emuServerOptions& O) { O.Threads = 1; });
  // Must come before the first request. The service lives in this process too, and its records
  // would count as growth.
  s.Service.SetKeepRecords(false);
  constexpr int n = 20000;
  // A bound for a loaded machine: 21,000 requests from a Python client.
  const json r = s.Client("many", {std::to_string(n), std::to_string(s.Server->ControlPort())}, {}, "120");
  // Has to stop the test: growth measured over fewer streams would say nothing against a bound
  // computed from n.
  ASSERT_EQ(r["answered"], n) << r.dump();
  // Signed on purpose, as resident memory can also shrink. A negative result passes.
  const long long grown = r["heap_after"].get<long long>() - r["heap_before"].get<long long>();
  // A closed stream nghttp2 kept would cost some hundred bytes each.
  EXPECT_LT(grown, n * 20) << "resident memory grew " << grown << " bytes over " << n << " streams";
}

// ---- control port ----

TEST(EmulatorTransport, ControlPortReachesTheService) {
  Running s;
  std::string out;
  // curl takes the last --max-time given, so this run ends after 1 second and not 20.
  ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "20", "--cacert", s.CA, "--http2", "-d", "{}", s.URL("/never"),
                        "--max-time", "1"},
                       &out),
            28);  // curl's own time-out on the silent stream, which keeps the connection open meanwhile
  // The control port speaks plain HTTP, so no CA file is passed.
  ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "20",
                        "http://127.0.0.1:" + std::to_string(s.Server->ControlPort()) + "/connections"},
                       &out),
            0);
  const json j = json::parse(out);
  // Counts connections accepted so far, not open ones: the first curl has already exited. The
  // control request itself is not included.
  EXPECT_EQ(j["accepted"], 1);
  // The value that Running sets by default.
  EXPECT_EQ(j["threads"], 2);
  EXPECT_TRUE(j.contains("h2"));
}

TEST(EmulatorTransport, DurationsAndLatency) {
  EXPECT_EQ(emu::emuParseDuration("250ms"), 250ms);
  EXPECT_EQ(emu::emuParseDuration("3s"), 3000ms);
  EXPECT_EQ(emu::emuParseDuration("2m"), 120000ms);
  EXPECT_EQ(emu::emuParseDuration("0"), 0ms);
  // A unit is required for everything but "0". Signs, inner spaces, a unit without a number and
  // unknown units such as "d" must throw and not be read as some other duration.
  for (const char* bad : {"", "50", "-1s", "5 s", "s", "1d"})
    EXPECT_THROW(emu::emuParseDuration(bad), std::exception) << bad;
  // The two escapes are the UTF-8 bytes of the plus-minus sign. The literal is split because a hex
  // escape takes in all hex digits that follow, so "\xB1" directly before "10" would be read as
  // one oversized escape.
  EXPECT_EQ(emu::emuParseLatency("50ms\xC2\xB1"
                                 "10ms"),
            std::make_pair(50ms, 10ms));
  EXPECT_EQ(emu::emuParseLatency("50ms+-10ms"), std::make_pair(50ms, 10ms));
  // Without a plus-minus part the jitter is zero.
  EXPECT_EQ(emu::emuParseLatency("1s"), std::make_pair(1000ms, 0ms));
}

}  // namespace
