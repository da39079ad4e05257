/*
 * Turns bytes into Base64 text and back. The encoders share one routine and differ only in the
 * alphabet and padding they hand it. The decoder reads the standard alphabet alone and answers
 * nullopt for text that is not in canonical form, so callers must test the result before using it.
 */
#include "common/qorBase64.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const unsigned char* P, size_t N, const char* Alphabet, bool Pad) {
  std::string out;
  out.reserve((N + 2) / 3 * 4);
  for (size_t i = 0; i < N; i += 3) {
    // Bytes missing from the last group count as zero bits: the single byte 0x4D gives 0x4D0000,
    // digits 19 and 16, hence "TQ" and then "==" when padding is on.
    const uint32_t b = (uint32_t{P[i]} << 16) | (i + 1 < N ? uint32_t{P[i + 1]} << 8 : 0) | (i + 2 < N ? P[i + 2] : 0);
    out += Alphabet[(b >> 18) & 63];
    out += Alphabet[(b >> 12) & 63];
    if (i + 1 < N)
      out += Alphabet[(b >> 6) & 63];
    else if (Pad)
      out += '=';
    if (i + 2 < N)
      out += Alphabet[b & 63];
    else if (Pad)
      out += '=';
  }
  return out;
}
}  // namespace

std::string qorBase64Encode(const unsigned char* Data, size_t Size) { return Encode(Data, Size, kStandard, true); }

std::string qorBase64Encode(std::string_view Bytes) {
  return qorBase64Encode(reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size());
}

std::string qorBase64URLEncode(const unsigned char* Data, size_t Size) { return Encode(Data, Size, kURL, false); }

std::optional<std::vector<unsigned char>> qorBase64Decode(std::string_view S) {
  if (S.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(S.size() / 4 * 3);
  for (size_t i = 0; i < S.size(); i += 4) {
    uint32_t b = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = S[i + k];
      uint32_t v = 0;
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to the alphabet lookup and is refused.
      if (c == '=' && i + 4 == S.size() && k >= 2) {
        ++pad;
      } else {
        if (pad) return std::nullopt;  // data after padding
        // strchr also finds the terminating null, which would pass as digit 64, so a zero byte is
        // ruled out first.
        const char* at = c ? std::strchr(kStandard, c) : nullptr;
        if (!at) return std::nullopt;
        v = static_cast<uint32_t>(at - kStandard);
      }
      b = (b << 6) | v;
    }
    // Non-canonical: bits set beyond the last whole byte.
    if ((pad == 1 && (b & 0xFF)) || (pad == 2 && (b & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<unsigned char>(b >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(b >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(b));
  }
  return out;
}
