#pragma once
// Byte streams: request bodies and response targets.

#include <cstdint>
#include <string>
#include <string_view>

enum class TqorSeekOrigin { soBeginning, soCurrent, soEnd };

class TqorStream {
 public:
  virtual ~TqorStream() = default;
  virtual size_t Read(void* Buffer, size_t Count) = 0;
  virtual size_t Write(const void* Buffer, size_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TqorSeekOrigin Origin) = 0;
  virtual int64_t Size() const = 0;
  int64_t Position() { return Seek(0, TqorSeekOrigin::soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, TqorSeekOrigin::soBeginning); }
  // Reads everything from the current position to the end.
  std::string ReadAll();
  void WriteString(std::string_view Bytes) { Write(Bytes.data(), Bytes.size()); }
};

class TqorMemoryStream : public TqorStream {
 public:
  TqorMemoryStream() = default;
  explicit TqorMemoryStream(std::string Bytes) : FData(std::move(Bytes)) {}
  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TqorSeekOrigin Origin) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  const std::string& DataString() const { return FData; }
  // Exchanges the bytes with Other; the position stays as it is.
  void SwapData(std::string& Other) { FData.swap(Other); }
  void Clear() {
    FData.clear();
    FPosition = 0;
  }

 private:
  std::string FData;
  size_t FPosition = 0;
};
