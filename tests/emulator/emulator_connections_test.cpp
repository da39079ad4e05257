// The emulator program's connection records, against clients we did not
// write (h2load, curl): how many connections were open over time and how
// many streams each carried, counted from what the server recorded; and the
// handshake a new connection pays with --handshake-latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/emulator_program.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// The most connections open at once, from their opened_ms/closed_ms (a
// connection still open counts to the end).
int PeakOpen(const json& Connections) {
  std::vector<std::pair<int64_t, int>> edges;
  for (const auto& c : Connections) {
    edges.emplace_back(c["opened_ms"].get<int64_t>(), 1);
    if (!c["closed_ms"].is_null()) edges.emplace_back(c["closed_ms"].get<int64_t>(), -1);
  }
  std::sort(edges.begin(), edges.end());  // a close before an open at the same ms
  int open = 0, peak = 0;
  for (const auto& [_, d] : edges) peak = std::max(peak, open += d);
  return peak;
}

// Every connection closed (bounded wait: clients close as they exit, the server notes it in its loop).
json ClosedConnections(const EmulatorProgram& E, size_t Expected) {
  json r;
  for (int i = 0; i < 200; ++i) {
    r = E.Control("GET", "/connections/records")["connections"];
    const bool done = r.size() >= Expected &&
                      std::all_of(r.begin(), r.end(), [](const json& C) { return !C["closed_ms"].is_null(); });
    if (done) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return r;
}

std::string Bearer(const EmulatorProgram& E) { return E.Control("POST", "/access-tokens", {})["access_token"]; }

TEST(EmulatorConnections, H2loadConnectionsAndTheirStreamsAsRecorded) {
  // The latency keeps each connection open for several rounds, so all four overlap.
  EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, {"--accept-any-token", "--latency", "30ms"});
  TempDir d;
  WriteFile(d.File("body.json"), R"({"message":{"token":"dev-1"}})");
  std::string out;
  const int rc = RunProgram({"timeout", "60", "h2load", "-n", "200", "-c", "4", "-m", "10", "-d", d.File("body.json"),
                             "-H", "authorization: Bearer " + Bearer(e), "-H", "content-type: application/json",
                             e.Base() + "/v1/projects/p/messages:send"},
                            &out);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NE(out.find("200 succeeded"), std::string::npos) << out;
  const json conns = ClosedConnections(e, 4);
  ASSERT_EQ(conns.size(), 4u) << conns.dump();
  int streams = 0;
  for (const auto& c : conns) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["protocol"], "h2");
    EXPECT_EQ(c["streams"], 50);  // h2load shares the requests evenly
    EXPECT_EQ(c["peak_streams"], 10);
    EXPECT_EQ(c["refused"], 0);
    EXPECT_EQ(c["closed_by"], "client");
    EXPECT_LE(c["opened_ms"].get<int64_t>(), c["ready_ms"].get<int64_t>());
    EXPECT_LE(c["ready_ms"].get<int64_t>(), c["closed_ms"].get<int64_t>());
    streams += c["streams"].get<int>();
  }
  EXPECT_EQ(streams, 200);
  EXPECT_EQ(PeakOpen(conns), 4);
  EXPECT_EQ(e.Control("GET", "/connections/records")["peak_open"], 4);
  // Each request's record lies within the life of the connection it names.
  const auto sends = e.Sends();
  ASSERT_EQ(sends.size(), 200u);
  for (const auto& s : sends) {
    const auto c =
        std::find_if(conns.begin(), conns.end(), [&](const json& C) { return C["connection"] == s["connection"]; });
    ASSERT_NE(c, conns.end()) << s.dump();
    EXPECT_GE(s["ms"].get<int64_t>(), (*c)["ready_ms"].get<int64_t>());
    EXPECT_LE(s["ms"].get<int64_t>(), (*c)["closed_ms"].get<int64_t>());
  }
  // Those of a later run alone, by number; a reset forgets the closed ones.
  const json later =
      e.Control("GET", "/connections/records?since=" + std::to_string(conns[1]["connection"].get<int>()));
  ASSERT_EQ(later["connections"].size(), 2u) << later.dump();
  EXPECT_EQ(later["connections"][0]["connection"], conns[2]["connection"]);
  e.Control("POST", "/reset");
  const json reset = e.Control("GET", "/connections/records");
  EXPECT_TRUE(reset["connections"].empty()) << reset.dump();
  EXPECT_EQ(reset["peak_open"], 0);
}

TEST(EmulatorConnections, CurlParallelOverHttp1ReusesWhatItOpened) {
  // Three transfers at a time, each held long enough that the first three
  // need a connection each; the next three reuse them.
  EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, {"--accept-any-token", "--latency", "200ms"});
  std::string out;
  ASSERT_EQ(RunProgram({"curl", "-sS", "--no-progress-meter", "--max-time", "30", "--cacert", e.CAFile(), "--http1.1",
                        "--parallel", "--parallel-immediate", "--parallel-max", "3", "-H",
                        "authorization: Bearer " + Bearer(e), "-d", R"({"message":{"token":"dev-1"}})",
                        e.Base() + "/v1/projects/p/messages:send?n=[1-6]"},
                       &out),
            0)
      << out;
  size_t names = 0;
  for (size_t at = out.find("\"name\""); at != std::string::npos; at = out.find("\"name\"", at + 1)) ++names;
  EXPECT_EQ(names, 6u) << out;  // every send answered
  const json conns = ClosedConnections(e, 3);
  ASSERT_EQ(conns.size(), 3u) << conns.dump();
  int streams = 0;
  for (const auto& c : conns) {
    EXPECT_EQ(c["protocol"], "http/1.1") << c.dump();
    streams += c["streams"].get<int>();
  }
  EXPECT_EQ(streams, 6);
  EXPECT_EQ(PeakOpen(conns), 3);
}

TEST(EmulatorConnections, HandshakeLatencyMakesOpeningCostARoundTrip) {
  // curl's time to the end of TLS is at least the held first flight; without
  // the option the same latency holds only replies.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "replies only");
    std::vector<std::string> args = {"--accept-any-token", "--latency", "300ms"};
    if (held) args.push_back("--handshake-latency");
    EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, args);
    std::string out;
    ASSERT_EQ(
        RunProgram({"curl", "-sS", "--max-time", "30", "--cacert", e.CAFile(), "--http2", "-H",
                    "authorization: Bearer " + Bearer(e), "-d", R"({"message":{"token":"dev-1"}})", "-o", "/dev/null",
                    "-w", "%{http_code} %{time_appconnect} %{time_total}", e.Base() + "/v1/projects/p/messages:send"},
                   &out),
        0)
        << out;
    double connect = 0, total = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "200 %lf %lf", &connect, &total), 2) << out;
    EXPECT_GE(total, 0.3) << out;  // the reply is held either way
    const json c = ClosedConnections(e, 1).at(0);
    const int64_t handshake = c["ready_ms"].get<int64_t>() - c["opened_ms"].get<int64_t>();
    if (held) {
      EXPECT_GE(connect, 0.3) << out;
      EXPECT_GE(handshake, 300) << c.dump();
      EXPECT_TRUE(e.Control("GET", "/connections")["handshake_latency"].get<bool>());
    } else {
      EXPECT_FALSE(e.Control("GET", "/connections")["handshake_latency"].get<bool>());
      // Turned on at run time, it holds the next connection's handshake.
      e.Control("POST", "/latency", {{"ms", 300}, {"handshake", true}});
      ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "30", "--cacert", e.CAFile(), "-o", "/dev/null", "-w",
                            "%{time_appconnect}", e.Base() + "/nothing"},
                           &out),
                0)
          << out;
      EXPECT_GE(std::stod(out), 0.3) << out;
    }
  }
}

}  // namespace
