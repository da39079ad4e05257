#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct TqorFCMBulkAttempt {
  uint64_t Serial = 0;  // 0: the entry is free
  int Slot = -1;        // -1: its slot got its result meanwhile (deadline)
  int Link = 0;
  uint64_t Generation = 0;
  int32_t Stream = 0;
  uint64_t TokenGeneration = 0;
  int64_t SentMs = 0;  // when it went out; 0 while staged
};
// The attempts in flight, in reused entries: a serial names its entry in
// its low bits and is never reused, so a late report of an earlier
// attempt finds nothing. No allocation per attempt.
class TqorFCMBulkAttempts {
 public:
  uint64_t Add(TqorFCMBulkAttempt A) {
    size_t i;
    if (!FFree.empty()) {
      i = FFree.back();
      FFree.pop_back();
    } else {
      i = FEntries.size();
      FEntries.emplace_back();
    }
    A.Serial = (++FSequence << kIndexBits) | i;
    FEntries[i] = A;
    ++FCount;
    return A.Serial;
  }
  TqorFCMBulkAttempt* Find(uint64_t Serial) {
    const size_t i = Serial & kIndexMask;
    if (Serial == 0 || i >= FEntries.size() || FEntries[i].Serial != Serial) return nullptr;
    return &FEntries[i];
  }
  void Erase(uint64_t Serial) {
    if (TqorFCMBulkAttempt* a = Find(Serial)) {
      a->Serial = 0;
      FFree.push_back(Serial & kIndexMask);
      --FCount;
    }
  }
  bool Empty() const { return FCount == 0; }
  void Clear() {
    FEntries.clear();
    FFree.clear();
    FCount = 0;
  }
  template <class F>
  void ForEach(F Visit) {
    for (auto& a : FEntries)
      if (a.Serial != 0) Visit(a);
  }

 private:
  static constexpr int kIndexBits = 24;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  std::vector<TqorFCMBulkAttempt> FEntries;
  std::vector<size_t> FFree;
  size_t FCount = 0;
  uint64_t FSequence = 0;
};
// A connection's streams in flight (stream id, attempt serial): a few
// hundred at most, so a flat vector beats a node per stream.
class TqorFCMBulkStreams {
 public:
  using TEntry = std::pair<int32_t, uint64_t>;
  const uint64_t* Find(int32_t Stream) const {
    for (const auto& e : FEntries)
      if (e.first == Stream) return &e.second;
    return nullptr;
  }
  void Set(int32_t Stream, uint64_t Serial) {
    for (auto& e : FEntries)
      if (e.first == Stream) {
        e.second = Serial;
        return;
      }
    FEntries.emplace_back(Stream, Serial);
  }
  void Erase(int32_t Stream) {
    for (auto& e : FEntries)
      if (e.first == Stream) {
        e = FEntries.back();
        FEntries.pop_back();
        return;
      }
  }
  bool empty() const { return FEntries.empty(); }
  size_t size() const { return FEntries.size(); }
  void clear() { FEntries.clear(); }
  std::vector<TEntry>::const_iterator begin() const { return FEntries.begin(); }
  std::vector<TEntry>::const_iterator end() const { return FEntries.end(); }

 private:
  std::vector<TEntry> FEntries;
};
