// Requests through the HTTP/2 request client against a local server, one mode
// per process so that the process's CPU time is the mode's alone:
//   sync   sequential synchronous Post on one connection
//   async  PostAsync of every request at once over one connection
// Every reply is checked: status 200 and a body that starts with the expected
// prefix and ends with "}". With a token template, "@TOKEN@" in the body is
// replaced by a token of its own for each request (fixed width, so every body
// has the same size). Prints one line
//   ok=<n> failed=<m> seconds=<wall>
// and exits 0 only when every reply was right; the first wrong replies are
// described on stderr.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/qorStream.h"
#include "http/qorHTTP_Client.h"

namespace {

const char* const kUsage =
    "usage: http_bench sync|async URL CAFILE BODYFILE COUNT REPLY_PREFIX [BEARER]\n"
    "  BODYFILE may hold @TOKEN@, replaced per request by a token of its own\n";

bool ReadFile(const char* Path, std::string& Out) {
  FILE* f = std::fopen(Path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) Out.append(buf, n);
  std::fclose(f);
  return true;
}

// The body of request I: the template with its token filled in.
class TBodies {
 public:
  explicit TBodies(std::string Template) : FTemplate(std::move(Template)), FAt(FTemplate.find("@TOKEN@")) {}
  std::string Body(int I) const {
    if (FAt == std::string::npos) return FTemplate;
    char tok[32];
    std::snprintf(tok, sizeof tok, "bench-token-%08d", I);
    std::string s = FTemplate;
    s.replace(FAt, 7, tok);
    return s;
  }

 private:
  std::string FTemplate;
  size_t FAt;
};

class TChecker {
 public:
  explicit TChecker(std::string Prefix) : FPrefix(std::move(Prefix)) {}
  // Thread-safe: counts the reply and describes the first few wrong ones.
  void Check(int Status, const std::string& Body) {
    const bool good = Status == 200 && Body.size() > FPrefix.size() && Body.compare(0, FPrefix.size(), FPrefix) == 0 &&
                      Body.back() == '}';
    std::lock_guard l(FLock);
    if (good) {
      ++FOk;
      return;
    }
    if (++FFailed <= 3)
      std::fprintf(stderr, "http_bench: wrong reply: status %d, body \"%.120s\" (expected 200 and \"%s...}\")\n",
                   Status, Body.c_str(), FPrefix.c_str());
  }
  int Ok() const {
    std::lock_guard l(FLock);
    return FOk;
  }
  int Failed() const {
    std::lock_guard l(FLock);
    return FFailed;
  }

 private:
  mutable std::mutex FLock;
  std::string FPrefix;
  int FOk = 0;
  int FFailed = 0;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || (std::strcmp(argv[1], "sync") != 0 && std::strcmp(argv[1], "async") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool async = std::strcmp(argv[1], "async") == 0;
  const std::string url = argv[2];
  std::string bodyTemplate;
  if (!ReadFile(argv[4], bodyTemplate)) {
    std::fprintf(stderr, "http_bench: cannot read body file %s\n", argv[4]);
    return 2;
  }
  const int count = std::atoi(argv[5]);
  if (count <= 0) {
    std::fprintf(stderr, "http_bench: COUNT must be a positive number, not \"%s\"\n", argv[5]);
    return 2;
  }
  const TBodies bodies(bodyTemplate);
  TChecker checker(argv[6]);

  TqorHTTPClient client;
  client.SetNotifyEvents(neNoSync);
  client.TLSOptions().SetRootCertFile(argv[3]);
  client.Request().SetContentType("application/json");
  if (argc > 7) client.Request().CustomHeaders().Add(std::string("Authorization: Bearer ") + argv[7]);

  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  bool all = true;
  const auto t0 = std::chrono::steady_clock::now();
  if (!async) {
    for (int i = 0; i < count; ++i) {
      TqorMemoryStream src(bodies.Body(i));
      const std::string reply = client.Post(url, &src);
      const TqorHTTP2Response* r = client.Response();
      checker.Check(r ? r->Status() : 0, reply);
    }
  } else {
    client.SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
                                  const TqorHTTP2ResponseProperty& r) {
      checker.Check(r.Status, r.Data);
      std::lock_guard l(m);
      if (++done == count) cv.notify_all();
    });
    for (int i = 0; i < count; ++i) {
      TqorMemoryStream src(bodies.Body(i));
      client.PostAsync(url, &src);
    }
    std::unique_lock l(m);
    all = cv.wait_for(l, std::chrono::seconds(300), [&] { return done == count; });
    if (!all) std::fprintf(stderr, "http_bench: only %d of %d queued replies arrived within 300 s\n", done, count);
  }
  const double secs = Seconds(std::chrono::steady_clock::now() - t0);
  const int ok = checker.Ok();
  const int failed = count - ok;
  std::printf("ok=%d failed=%d seconds=%.4f\n", ok, failed, secs);
  return all && failed == 0 ? 0 : 1;
}
