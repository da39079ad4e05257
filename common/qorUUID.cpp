#include "common/qorUUID.h"

#include <openssl/rand.h>

#include <cstdio>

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
  unsigned char b[16];
  NewUUIDBytes(b);
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02X", c);
    out += hex;
  }
  return out;
}

std::string qorNewUUIDText() {
  const std::string h = qorNewUUIDHex();
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20) + "}";
}
