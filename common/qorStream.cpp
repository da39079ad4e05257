/*
 * Drains a stream through its virtual Read, and keeps an in-memory stream as one string and a
 * position that reading, writing and seeking share.
 */
#include "common/qorStream.h"

#include <algorithm>
#include <cstring>

std::string TqorStream::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    const size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

size_t TqorMemoryStream::Read(void* Buffer, size_t Count) {
  if (FPosition >= FData.size()) return 0;
  const size_t n = std::min(Count, FData.size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

size_t TqorMemoryStream::Write(const void* Buffer, size_t Count) {
  // Seek may leave the position past the end; zeros fill the gap first, or the subtraction below
  // would wrap around.
  if (FPosition > FData.size()) FData.resize(FPosition, '\0');
  // With 10 bytes held, position 8 and Count 5, 2 bytes are overwritten and 3 appended.
  const size_t overlap = std::min(Count, FData.size() - FPosition);
  std::memcpy(FData.data() + FPosition, Buffer, overlap);
  FData.append(static_cast<const char*>(Buffer) + overlap, Count - overlap);
  FPosition += Count;
  return Count;
}

int64_t TqorMemoryStream::Seek(int64_t Offset, TqorSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TqorSeekOrigin::soCurrent)
    base = static_cast<int64_t>(FPosition);
  else if (Origin == TqorSeekOrigin::soEnd)
    base = static_cast<int64_t>(FData.size());
  const int64_t target = std::max<int64_t>(0, base + Offset);
  FPosition = static_cast<size_t>(target);
  return target;
}
