// Response decoding: the charset parameter of a content type, the charset
// table and the content encodings. Properties: decoded text is valid UTF-8
// whatever the bytes and the charset name; a body we compress (gzip, zlib or
// raw deflate) inflates back to the same bytes; other encodings leave the
// body as it is.

#include <zlib.h>

#include "common/qorCharset.h"
#include "fuzz/fuzz_support.h"
#include "http/qorHTTP2_Classes.h"

namespace {

// Each run decodes a fuzzed body by charset and by content encoding, then compresses the same body
// in three formats and expects the decoder to restore it. ValidUTF8 judges the charset output with
// a strict decoder of its own, and Compress supplies well-formed streams that random bytes would
// rarely form. Neither helper keeps state between runs.
bool ValidUTF8(std::string_view S) {
  size_t i = 0;
  while (i < S.size()) {
    const unsigned char c = S[i];
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 stay outside the range because they could only begin overlong forms of ASCII.
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last byte needed, so a sequence cut off by the end is refused
    // before the loop reads past it.
    if (i + n >= S.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char t = S[i + k];
      if ((t & 0xC0) != 0x80) return false;
      // E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses what the lead byte alone lets through: E0 80 80 is overlong, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 is 0x110000, above the Unicode limit.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// WindowBits also picks the wrapper: above 15 gzip, positive zlib, negative none.
std::string Compress(const std::string& Bytes, int WindowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::Fail("deflateInit2");
  // Room for the worst case lets a single Z_FINISH call complete the stream.
  std::string out(deflateBound(&z, Bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
  z.avail_in = static_cast<uInt>(Bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  const std::string contentType = in.ConsumeRandomLengthString(64);
  const std::string encoding = in.ConsumeRandomLengthString(12);
  const std::string body = in.ConsumeRemainingBytesAsString();

  const std::string charset = qorContentTypeCharset(contentType);
  // An empty charset passes, as find reports it at position 0.
  fuzz::Check(contentType.find(charset) != std::string::npos, "the charset is taken from the content type", charset,
              contentType);
  const std::string text = qorDecodeCharset(body, charset);
  fuzz::Check(ValidUTF8(text), "decoded text is UTF-8", charset, text);
  fuzz::Check(ValidUTF8(qorDecodeCharset(body, contentType)), "decoded text is UTF-8 for any name", contentType);

  // No exception is caught here, so even a corrupt gzip body must not raise one.
  const std::string decoded = qorDecodeContentEncoding(body, encoding);
  if (encoding != "gzip" && encoding != "deflate") fuzz::Check(decoded == body, "unknown encoding leaves the body");

  fuzz::Check(qorDecodeContentEncoding(Compress(body, 16 + MAX_WBITS), "gzip") == body, "gzip round-trip");
  fuzz::Check(qorDecodeContentEncoding(Compress(body, MAX_WBITS), "deflate") == body, "zlib deflate round-trip");
  // Both deflate forms go by one name, so the decoder must tell them apart by the bytes.
  fuzz::Check(qorDecodeContentEncoding(Compress(body, -MAX_WBITS), "deflate") == body, "raw deflate round-trip");
  return 0;
}
