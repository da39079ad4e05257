/*
 * Copies option sets, works out how long a heartbeat ping may stay unanswered, and switches the
 * traffic log. Each Assign copies fields only from a source of its own class or one derived from
 * it, and hands others to TqorPersistent::Assign. The log needs its file name before it is
 * switched on; FLock guards the name and the switching, while Active and Stat go straight to
 * FFile.
 */
#include "http/qorTCP_Options.h"

#include <algorithm>

// ---------------------------------------------------------------- options

void TqorTCPKeepAlive::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPKeepAlive*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FTime = s->FTime;
  FInterval = s->FInterval;
}

void TqorTCPHeartBeat_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPHeartBeat_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FInterval = s->FInterval;
  FHeartBeatType = s->FHeartBeatType;
}

// Intervals below 5, zero and negative included, count as 5: 2 gives 5000 ms, 60 gives 60000.
// Casting before multiplying keeps large intervals from overflowing int.
int64_t qorUnansweredPingLimitMs(const TqorTCPHeartBeat_Options& HeartBeat) {
  // Long enough that a busy peer or machine is not taken for a dead one.
  return static_cast<int64_t>(std::max(HeartBeat.Interval(), 5)) * 1000;
}

void TqorTCPWatchDog_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPWatchDog_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FInterval = s->FInterval;
  FAttempts = s->FAttempts;
}

void TqorTCPThrottle_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPThrottle_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FBitsPerSec = s->FBitsPerSec;
}

// ---------------------------------------------------------------- traffic log

TqorTCPLogIntercept::~TqorTCPLogIntercept() = default;

void TqorTCPLogIntercept::SetFileName(const std::string& Value) {
  std::lock_guard lock(FLock);
  // A name given while the file is open is dropped silently.
  if (!FFile.IsOpen()) FFileName = Value;
}

std::string TqorTCPLogIntercept::FileName() const {
  std::lock_guard lock(FLock);
  return FFileName;
}

bool TqorTCPLogIntercept::Active() const { return FFile.IsOpen(); }

// Without a file name, switching on does nothing.
void TqorTCPLogIntercept::SetActive(bool Value) {
  std::lock_guard lock(FLock);
  if (!Value)
    FFile.Close();
  else if (!FFileName.empty())
    FFile.Open(FFileName);
}

void TqorTCPLogIntercept::Stat(const std::string& Text) { FFile.WriteLine("Stat " + Text); }
