// SendMessage against the Google emulator: the time of the first send (token
// exchange included), then sends per second with the token cached.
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
    if (reply.find("\"name\"") == std::string::npos) {
      std::cerr << "first send failed: " << reply << "\n";
      return 1;
    }
    {
      const mode_t old = umask(077);
      std::ofstream(argv[7]) << c.JWTToken();
      umask(old);
    }
    int ok = 0;
    t0 = clock::now();
    for (int i = 0; i < sends; ++i)
      if (c.SendMessage("demo-project", payload).find("\"name\"") != std::string::npos) ++ok;
    const double secs = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("first_send_ms %.1f\n", first);
    std::printf("sends_ok %d of %d\n", ok, sends);
    std::printf("send_message_rps %.0f\n", sends / secs);
  } catch (const std::exception& E) {
    std::cerr << "google_bench: " << E.what() << "\n";
    return 1;
  }
  return 0;
}
