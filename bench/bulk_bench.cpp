// Sends --count messages, each to its own token, through the bulk sender to
// FCM's host (which the benchmark maps to its stand-in) and prints one line:
// sent=<n> failed=<m> seconds=<wall> connections=<most at once>
// p50_ms=<latency> p99_ms=<latency>. Exit status 0 only when every reply was
// a 2xx naming the message.
//
// bulk_bench --key-file F --project P --count N [--connections C]
//            [--max-connections M] [--streams S] [--ca-file F]
// --connections alone is a fixed count; neither: the sender's defaults
// (one to start with, more as the load needs them).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "google/qorHTTP_Google_Bulk.h"

namespace {

// The FCM client with the run's trust anchors.
class BenchFCMClient : public TqorHTTP_Google_Cloud_FCM_Client {
 public:
  std::string Roots;

 protected:
  std::string GetRootCertFile() const override { return Roots; }
};

[[noreturn]] void Usage(const char* Why) {
  std::fprintf(stderr,
               "bulk_bench: %s\nusage: bulk_bench --key-file F --project P --count N [--connections C] "
               "[--max-connections M] [--streams S] [--ca-file F]\n",
               Why);
  std::exit(2);
}

long Number(const char* Flag, const std::string& Text) {
  char* end = nullptr;
  const long v = std::strtol(Text.c_str(), &end, 10);
  if (Text.empty() || *end != '\0' || v <= 0) Usage((std::string(Flag) + " wants a positive number").c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, project, caFile;
  long count = 0, connections = 0, maxConnections = 0, streams = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage((flag + " wants a value").c_str());
    const std::string value = argv[++i];
    if (flag == "--key-file")
      keyFile = value;
    else if (flag == "--project")
      project = value;
    else if (flag == "--ca-file")
      caFile = value;
    else if (flag == "--count")
      count = Number("--count", value);
    else if (flag == "--connections")
      connections = Number("--connections", value);
    else if (flag == "--max-connections")
      maxConnections = Number("--max-connections", value);
    else if (flag == "--streams")
      streams = Number("--streams", value);
    else
      Usage(("unknown flag " + flag).c_str());
  }
  if (keyFile.empty() || project.empty() || count == 0) Usage("--key-file, --project and --count are needed");

  try {
    BenchFCMClient credentials;
    credentials.Roots = caFile;
    credentials.LoadSettingsFromFile(keyFile);
    auto& jwt = credentials.GoogleCloudOptions().JWT();
    credentials.GoogleCloudOptions().SetAuthentication(gcaJWT);
    // The exchange route, as the SDKs take it: one access token for all.
    jwt.SetSubject(jwt.ClientEmail());

    TqorHTTP_Google_FCM_Bulk bulk;
    bulk.SetCredentials(&credentials);
    bulk.SetProject(project);
    if (connections > 0) {
      bulk.BulkOptions().SetConnections(static_cast<int>(connections));
      bulk.BulkOptions().SetMaxConnections(static_cast<int>(connections));
    }
    if (maxConnections > 0) bulk.BulkOptions().SetMaxConnections(static_cast<int>(maxConnections));
    bulk.BulkOptions().SetStreamsPerConnection(static_cast<int>(streams));
    long shown = 0;
    bulk.SetOnResult([&shown](TqorPersistent*, const TqorFCMBulkResult& R) {
      if (R.Kind != fbkSent && shown++ < 5)
        std::fprintf(stderr, "bulk_bench: message %llu %s (HTTP %d): %s\n", static_cast<unsigned long long>(R.Index),
                     qorFCMBulkKindText(R.Kind), R.Status, R.Message.c_str());
    });
    long next = 0;
    // The body with its token's eight digits written in: the harness costs
    // next to nothing, so the CPU figure is the sender's.
    const std::string body =
        "{\"message\":{\"token\":\"bench-token-00000000\",\"notification\":{\"title\":\"Bench\","
        "\"body\":\"A message of about one hundred ninety bytes\"},\"data\":{\"k1\":\"v1\","
        "\"k2\":\"v2\"},\"android\":{\"priority\":\"high\"}}}";
    const size_t digits = body.find("00000000");
    const TqorFCMBulkSummary s = bulk.Send([&](std::string& Body) {
      if (next == count) return false;
      Body.assign(body);
      for (long v = next++, d = 7; d >= 0; --d, v /= 10)
        Body[digits + static_cast<size_t>(d)] = static_cast<char>('0' + v % 10);
      return true;
    });
    const uint64_t failed = s.Inputs - s.Sent;
    std::printf("sent=%llu failed=%llu seconds=%.3f connections=%d p50_ms=%.2f p99_ms=%.2f\n",
                static_cast<unsigned long long>(s.Sent), static_cast<unsigned long long>(failed), s.Seconds,
                s.PeakConnections, s.LatencyP50Ms, s.LatencyP99Ms);
    return s.Sent == static_cast<uint64_t>(count) && failed == 0 ? 0 : 1;
  } catch (const EConnectError& e) {
    std::fprintf(stderr, "bulk_bench: %s %s\n", e.what(), e.Details().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bulk_bench: %s\n", e.what());
  }
  std::printf("sent=0 failed=%ld seconds=0\n", count);
  return 1;
}
