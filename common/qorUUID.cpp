#include "common/qorUUID.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/qorBase_Classes.h"

void qorRandomBytes(void* Buffer, size_t Count) {
  if (RAND_bytes(static_cast<unsigned char*>(Buffer), static_cast<int>(Count)) != 1)
    throw Exception("The random number generator failed.");
}

static void SetVersionBits(unsigned char* b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

static void NewUUIDBytes(unsigned char (&b)[16]) {
  qorRandomBytes(b, sizeof b);
  SetVersionBits(b);
}

static void HexInto(const unsigned char* b, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Written in place: a formatted print per byte cost more than the rest of
  // queueing a request.
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
}

static std::string HexOf(const unsigned char* b) {
  std::string out(32, '0');
  HexInto(b, out.data());
  return out;
}

std::string qorNewUUIDHex() {
  unsigned char b[16];
  NewUUIDBytes(b);
  return HexOf(b);
}

namespace {

// Bumped in a forked child, so its pools start afresh instead of repeating
// the parent's sequence.
std::atomic<unsigned> gForkGeneration{0};

unsigned ForkGeneration() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1); });
    return true;
  }();
  (void)registered;
  return gForkGeneration.load(std::memory_order_relaxed);
}

// xoshiro256**: fast, 256 bits of state seeded by the strong generator.
struct TIdentifierSource {
  uint64_t S[4] = {};
  unsigned Generation = 0;
  bool Seeded = false;

  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    const uint64_t result = Rotl(S[1] * 5, 7) * 9;
    const uint64_t t = S[1] << 17;
    S[2] ^= S[0];
    S[3] ^= S[1];
    S[1] ^= S[2];
    S[0] ^= S[3];
    S[2] ^= t;
    S[3] = Rotl(S[3], 45);
    return result;
  }
  void Seed(unsigned Gen) {
    do qorRandomBytes(S, sizeof S);
    while ((S[0] | S[1] | S[2] | S[3]) == 0);
    Generation = Gen;
    Seeded = true;
  }
};

}  // namespace

void qorNewIdentifierUUIDHex(char (&Out)[32]) {
  // Identifiers need to be unique, not unpredictable: a generator per thread
  // seeded from the strong one, instead of a call of that (and of getpid)
  // per identifier.
  thread_local TIdentifierSource source;
  const unsigned gen = ForkGeneration();
  if (!source.Seeded || source.Generation != gen) source.Seed(gen);
  unsigned char b[16];
  const uint64_t hi = source.Next(), lo = source.Next();
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  SetVersionBits(b);
  HexInto(b, Out);
}

std::string qorNewIdentifierUUIDHex() {
  std::string out(32, '0');
  qorNewIdentifierUUIDHex(*reinterpret_cast<char(*)[32]>(out.data()));
  return out;
}

std::string qorNewUUIDText() {
  const std::string h = qorNewUUIDHex();
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20) + "}";
}
