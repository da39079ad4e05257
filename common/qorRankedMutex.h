#pragma once
// Mutexes that carry a rank and a name. A thread takes ranked mutexes in
// rising rank only: with that rule no two threads can wait for each other.
// Debug and sanitizer builds check it: taking a mutex whose rank is not above
// every rank the thread holds aborts with both names. Release builds keep a
// plain mutex and no check.
//
// A mutex only ever tried (try_lock) cannot close a wait cycle, so a try is
// not checked; once taken it counts as held for what is locked under it.
// Condition variables wait through TqorRankedLock on a TqorRankedCondition,
// which are the plain types in release builds.

#include <condition_variable>
#include <mutex>

#if !defined(NDEBUG) || defined(PELLUCAST_LOCK_RANKS)
#define PELLUCAST_CHECK_LOCK_RANKS 1
#else
#define PELLUCAST_CHECK_LOCK_RANKS 0
#endif

// The rank of common/'s own locks that nest nothing (the traffic-log
// writer's): after every rank of the layers above.
constexpr int kqorLeafLockRank = 1000;

namespace qorLockRanks {
// Before the calling thread waits for Lock: aborts when it holds Lock
// already (Recursive: allowed) or a lock of the same or a higher rank.
void CheckOrder(const void* Lock, int Rank, const char* Name, bool Recursive);
// The calling thread has taken Lock / let it go.
void NoteTaken(const void* Lock, int Rank, const char* Name);
void NoteReleased(const void* Lock);
}  // namespace qorLockRanks

// The checked mutex, in every build (its test uses it directly).
template <class M, bool Recursive>
class TqorCheckedMutexOf {
 public:
  constexpr TqorCheckedMutexOf(int Rank, const char* Name) noexcept : FRank(Rank), FName(Name) {}
  TqorCheckedMutexOf(const TqorCheckedMutexOf&) = delete;
  TqorCheckedMutexOf& operator=(const TqorCheckedMutexOf&) = delete;

  void lock() {
    qorLockRanks::CheckOrder(this, FRank, FName, Recursive);
    FMutex.lock();
    qorLockRanks::NoteTaken(this, FRank, FName);
  }
  bool try_lock() {
    if (!FMutex.try_lock()) return false;
    qorLockRanks::NoteTaken(this, FRank, FName);
    return true;
  }
  void unlock() {
    qorLockRanks::NoteReleased(this);
    FMutex.unlock();
  }
  int Rank() const { return FRank; }
  const char* Name() const { return FName; }

 private:
  M FMutex;
  const int FRank;
  const char* const FName;
};
using TqorCheckedMutex = TqorCheckedMutexOf<std::mutex, false>;
using TqorCheckedRecursiveMutex = TqorCheckedMutexOf<std::recursive_mutex, true>;

#if PELLUCAST_CHECK_LOCK_RANKS
using TqorRankedMutex = TqorCheckedMutex;
using TqorRankedRecursiveMutex = TqorCheckedRecursiveMutex;
using TqorRankedLock = std::unique_lock<TqorRankedMutex>;
using TqorRankedCondition = std::condition_variable_any;
#else
class TqorRankedMutex : public std::mutex {
 public:
  constexpr TqorRankedMutex(int, const char*) noexcept {}
};
class TqorRankedRecursiveMutex : public std::recursive_mutex {
 public:
  TqorRankedRecursiveMutex(int, const char*) noexcept {}
};
using TqorRankedLock = std::unique_lock<std::mutex>;
using TqorRankedCondition = std::condition_variable;
#endif
