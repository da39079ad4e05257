// Tokens signed per second of user CPU time on one thread, through the JWT
// client's Sign (claim texts, base64url and the signature), for HS256, RS256
// and ES256. The loop runs for SECONDS of wall time and the count is divided
// by the thread's user CPU time, as `openssl speed` does, so that the two
// figures are alike on a loaded machine.
//
// Usage: jwt_sign_bench RSA_KEY_PEM EC_P256_KEY_PEM SECONDS [ALG ...]
// (ALG is HS256, RS256 or ES256; all three when none is named)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jwt/qorHTTP_JWT_Client.h"

namespace {

std::string ReadAll(const char* Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double UserCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

// A signed token is three non-empty base64url parts.
bool LooksSigned(const std::string& T) {
  const size_t a = T.find('.');
  const size_t b = a == std::string::npos ? a : T.find('.', a + 1);
  return a != std::string::npos && a > 0 && b != std::string::npos && b > a + 1 && b + 1 < T.size() &&
         T.find('.', b + 1) == std::string::npos;
}

// Throws when a token comes out malformed, so a broken Sign cannot post a figure.
double TokensPerSecond(TqorHTTPComponentClient_JWT& Client, double Seconds) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i) Client.Sign();  // warm-up: key parsed, code and caches hot
  const auto start = clock::now();
  const double cpu0 = UserCPUSeconds();
  const auto end = start + std::chrono::duration<double>(Seconds);
  long count = 0;
  auto now = start;
  do {
    if (!LooksSigned(Client.Sign())) throw std::runtime_error("token " + std::to_string(count) + " is not signed");
    ++count;
    now = clock::now();
  } while (now < end);
  const double cpu = UserCPUSeconds() - cpu0;
  if (cpu <= 0) return 0;
  return static_cast<double>(count) / cpu;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RSA_KEY_PEM EC_P256_KEY_PEM SECONDS [ALG ...]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  std::vector<TqorHTTP_JWT_Algorithm> algs;
  for (int i = 4; i < argc; ++i) algs.push_back(GetJWTAlgorithmFromName(argv[i]));
  if (algs.empty()) algs = {jwtHS256, jwtRS256, jwtES256};
  TqorHTTPComponentClient_JWT client;
  auto& o = client.JWTOptions();
  o.Payload().Setiss("bench@project.iam.example");
  o.Payload().Setaud("https://oauth2.example/token");
  o.Payload().AddKeyValue("scope", "https://www.example/auth/firebase.messaging");
  o.SetRefreshTokenAfter(1800);
  o.Algorithms().HS().SetSecret("a shared secret of some length for the benchmark");
  o.Algorithms().RS().PrivateKey().SetText(ReadAll(argv[1]));
  o.Algorithms().ES().PrivateKey().SetText(ReadAll(argv[2]));
  try {
    for (auto alg : algs) {
      o.Header().Setalg(alg);
      std::printf("%s tokens/s: %.1f\n", GetJWTAlgorithmName(alg).c_str(), TokensPerSecond(client, seconds));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jwt_sign_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
