#include "common/qorUUID.h"

#include <openssl/rand.h>
#include <unistd.h>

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

static std::string HexOf(const unsigned char* b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Written in place: a formatted print per byte cost more than the rest of
  // queueing a request.
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return out;
}

std::string qorNewUUIDHex() {
  unsigned char b[16];
  NewUUIDBytes(b);
  return HexOf(b);
}

std::string qorNewIdentifierUUIDHex() {
  // One call of the generator per 256 identifiers; a forked child draws its
  // own rather than repeat its parent's.
  struct TPool {
    unsigned char Bytes[256 * 16];
    size_t Next = sizeof Bytes;
    pid_t Owner = 0;
  };
  thread_local TPool pool;
  const pid_t pid = ::getpid();
  if (pool.Next == sizeof pool.Bytes || pool.Owner != pid) {
    qorRandomBytes(pool.Bytes, sizeof pool.Bytes);
    pool.Next = 0;
    pool.Owner = pid;
  }
  unsigned char* b = pool.Bytes + pool.Next;
  pool.Next += 16;
  SetVersionBits(b);
  return HexOf(b);
}

std::string qorNewUUIDText() {
  const std::string h = qorNewUUIDHex();
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20) + "}";
}
