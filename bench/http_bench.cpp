// Request throughput of the HTTP/2 request client against a local server:
// sequential synchronous Post on a warm connection, and PostAsync over one
// connection. Prints "sync_post_rps <n>" and "async_post_rps <n>".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/qorStream.h"
#include "http/qorHTTP_Client.h"

namespace {

std::string ReadBody(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return "{}";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s URL CAFILE BODYFILE SYNC_REQUESTS ASYNC_REQUESTS\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string body = ReadBody(argv[3]);
  const int syncN = std::atoi(argv[4]);
  const int asyncN = std::atoi(argv[5]);

  TqorHTTPClient client;
  client.SetNotifyEvents(neNoSync);
  client.TLSOptions().SetRootCertFile(argv[2]);
  client.Request().SetContentType("application/json");

  // Warm the connection.
  TqorMemoryStream warm(body);
  if (client.Post(url, &warm).empty()) {
    std::fprintf(stderr, "no reply from %s\n", url.c_str());
    return 1;
  }
  int failures = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < syncN; ++i) {
    TqorMemoryStream src(body);
    if (client.Post(url, &src).size() != body.size()) ++failures;
  }
  const double syncS = Seconds(std::chrono::steady_clock::now() - t0);

  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  client.SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
                                const TqorHTTP2ResponseProperty& r) {
    std::lock_guard l(m);
    if (r.Data.size() != body.size()) ++failures;
    if (++done == asyncN) cv.notify_all();
  });
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < asyncN; ++i) {
    TqorMemoryStream src(body);
    client.PostAsync(url, &src);
  }
  bool all;
  {
    std::unique_lock l(m);
    all = cv.wait_for(l, std::chrono::seconds(120), [&] { return done == asyncN; });
  }
  const double asyncS = Seconds(std::chrono::steady_clock::now() - t1);
  if (!all) std::fprintf(stderr, "only %d of %d queued replies arrived\n", done, asyncN);
  if (failures) std::fprintf(stderr, "%d replies had the wrong size\n", failures);
  std::printf("sync_post_rps %.0f\n", syncN / syncS);
  std::printf("async_post_rps %.0f\n", all ? asyncN / asyncS : 0.0);
  return all && failures == 0 ? 0 : 1;
}
