#include "common/qorUUID.h"

#include <openssl/rand.h>

#include "common/qorBase_Classes.h"

void qorRandomBytes(void* Buffer, size_t Count) {
  if (RAND_bytes(static_cast<unsigned char*>(Buffer), static_cast<int>(Count)) != 1)
    throw Exception("The random number generator failed.");
}

static void NewUUIDBytes(unsigned char (&b)[16]) {
  qorRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string qorNewUUIDHex() {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned char b[16];
  NewUUIDBytes(b);
  // Written in place: a formatted print per byte cost more than the rest of
  // queueing a request.
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return out;
}

std::string qorNewUUIDText() {
  const std::string h = qorNewUUIDHex();
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20) + "}";
}
