// SendMessage against a Google stand-in: the time of the first send (token
// exchange included), then sends with the token cached. Every reply must name
// a message of the project; prints
//   first_send_ms <ms>
//   ok=<n> failed=<m> seconds=<wall of the cached sends>
// and exits 0 only when every reply was right.
// Usage: google_bench <base URL> <CA file> <account key PEM> <account email>
//        <payload file> <sends> <token file>
// The access token is written (mode 0600) to <token file> so that h2load can
// send the same requests with the same bearer token.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "google/qorHTTP.h"

namespace {

class EmulatedFCMClient : public TqorHTTPGoogleCloud_FCM_Client {
 public:
  std::string Base, Roots;
  using TqorHTTP_Google_Cloud_Client::JWTToken;

 protected:
  std::string GetFCMBaseURL() const override { return Base; }
  std::string GetJWTTokenURL() const override { return Base + "/token"; }
  std::string GetJWTTokenAudience() const override { return qorGoogleJWTTokenURL; }
  std::string GetRootCertFile() const override { return Roots; }
};

std::string Slurp(const char* Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: google_bench <base> <ca> <key> <email> <payload> <sends> <token file>\n";
    return 2;
  }
  EmulatedFCMClient c;
  c.Base = argv[1];
  c.Roots = argv[2];
  c.GoogleCloudOptions().SetAuthentication(gcaJWT);
  c.GoogleCloudOptions().JWT().PrivateKey().SetText(Slurp(argv[3]));
  c.GoogleCloudOptions().JWT().SetClientEmail(argv[4]);
  c.GoogleCloudOptions().JWT().SetSubject("bench@example.com");
  const std::string payload = Slurp(argv[5]);
  const int sends = std::atoi(argv[6]);

  using clock = std::chrono::steady_clock;
  try {
    auto t0 = clock::now();
    std::string reply = c.SendMessage("demo-project", payload);
    const double first = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    const std::string want = "{\"name\": \"projects/demo-project/messages/";
    auto good = [&](const std::string& r) { return r.compare(0, want.size(), want) == 0 && r.back() == '}'; };
    if (!good(reply)) {
      std::cerr << "google_bench: first send got \"" << reply.substr(0, 200) << "\", expected " << want << "...}\n";
      return 1;
    }
    {
      const mode_t old = umask(077);
      std::ofstream(argv[7]) << c.JWTToken();
      umask(old);
    }
    int ok = 0, bad = 0;
    t0 = clock::now();
    for (int i = 0; i < sends; ++i) {
      reply = c.SendMessage("demo-project", payload);
      if (good(reply))
        ++ok;
      else if (++bad <= 3)
        std::cerr << "google_bench: send " << i << " got \"" << reply.substr(0, 200) << "\"\n";
    }
    const double secs = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("first_send_ms %.1f\n", first);
    std::printf("ok=%d failed=%d seconds=%.4f\n", ok, sends - ok, secs);
    if (ok != sends) return 1;
  } catch (const std::exception& E) {
    std::cerr << "google_bench: " << E.what() << "\n";
    return 1;
  }
  return 0;
}
