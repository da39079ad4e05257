#include "common/qorRankedMutex.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

namespace {

struct THeld {
  const void* Lock;
  int Rank;
  const char* Name;
  int Count;  // a recursive mutex taken again
};

// Trivially destructible: a lock taken while the thread's statics are torn
// down still finds it.
constexpr int kMostHeld = 32;
thread_local THeld tHeld[kMostHeld];
thread_local int tCount = 0;

[[noreturn]] void Fail(const char* What, const char* Name, int Rank, const THeld& Held) {
  std::fprintf(stderr, "Lock order broken: %s %s (rank %d) while holding %s (rank %d)\n", What, Name, Rank, Held.Name,
               Held.Rank);
  std::fflush(stderr);
  std::abort();
}

// With PELLUCAST_LOCK_PAIRS naming a file, each nesting seen (held -> taken)
// is appended to it once per process: the lock-order notes are read off it.
void NotePair(const char* Held, const char* Taking) {
  static const char* const path = std::getenv("PELLUCAST_LOCK_PAIRS");
  if (!path) return;
  static std::mutex lock;
  static auto* seen = new std::set<std::pair<std::string, std::string>>;  // outlives the statics
  std::lock_guard l(lock);
  if (!seen->emplace(Held, Taking).second) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s -> %s\n", Held, Taking);
    std::fclose(f);
  }
}

}  // namespace

namespace qorLockRanks {

void CheckOrder(const void* Lock, int Rank, const char* Name, bool Recursive) {
  for (int i = 0; i < tCount; ++i) {
    const THeld& h = tHeld[i];
    if (h.Lock == Lock) {
      if (Recursive) return;
      Fail("taking again", Name, Rank, h);
    }
    if (h.Rank >= Rank) Fail("taking", Name, Rank, h);
  }
  for (int i = 0; i < tCount; ++i) NotePair(tHeld[i].Name, Name);
}

void NoteTaken(const void* Lock, int Rank, const char* Name) {
  for (int i = tCount - 1; i >= 0; --i) {
    if (tHeld[i].Lock == Lock) {
      ++tHeld[i].Count;
      return;
    }
  }
  if (tCount == kMostHeld) {
    std::fprintf(stderr, "Lock order: more than %d locks held at once, taking %s\n", kMostHeld, Name);
    std::abort();
  }
  tHeld[tCount++] = {Lock, Rank, Name, 1};
}

void NoteReleased(const void* Lock) {
  for (int i = tCount - 1; i >= 0; --i) {
    if (tHeld[i].Lock != Lock) continue;
    if (--tHeld[i].Count > 0) return;
    // Released out of order (a unique_lock let go early): keep the rest.
    for (int j = i; j + 1 < tCount; ++j) tHeld[j] = tHeld[j + 1];
    --tCount;
    return;
  }
}

}  // namespace qorLockRanks
