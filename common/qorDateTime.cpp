/*
 * Reads the current time and converts between system time points, Unix seconds and day counts held
 * as doubles. The wall-clock functions go through qorClockNow, so a clock installed with
 * qorSetClock shifts them together; qorTickCountMs reads the steady clock and is unaffected.
 * ToDays is the shared step that turns a time point into days, with the local offset for qorNow
 * and zero for qorNowUTC.
 */
#include "common/qorDateTime.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace {
std::mutex gClockLock;
TqorClockFunction gClock;
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as days since 1899-12-30
}  // namespace

void qorSetClock(TqorClockFunction Clock) {
  std::lock_guard lock(gClockLock);
  gClock = std::move(Clock);
}

std::chrono::system_clock::time_point qorClockNow() {
  {
    std::lock_guard lock(gClockLock);
    // The replacement runs while the lock is held, so it must not call qorSetClock or qorClockNow
    // itself.
    if (gClock) return gClock();
  }
  return std::chrono::system_clock::now();
}

TDateTime qorUnixToDateTime(int64_t UnixSeconds) {
  // 43200 seconds, half a day, gives 25569.5.
  return static_cast<double>(kUnixEpochDays) + static_cast<double>(UnixSeconds) / 86400.0;
}

int64_t qorDateTimeToUnix(TDateTime Value) {
  // Rounds instead of truncating, because a second is not an exact fraction of a day in a double
  // and could otherwise come back one too low.
  return static_cast<int64_t>(std::llround((Value - static_cast<double>(kUnixEpochDays)) * 86400.0));
}

static TDateTime ToDays(std::chrono::system_clock::time_point T, int OffsetMinutes) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(T.time_since_epoch()).count();
  return static_cast<double>(kUnixEpochDays) + (static_cast<double>(ms) + OffsetMinutes * 60000.0) / MSecsPerDay;
}

int qorUTCOffsetMinutes(std::chrono::system_clock::time_point At) {
  const std::time_t t = std::chrono::system_clock::to_time_t(At);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

TDateTime qorNow() {
  // One reading serves both the value and its offset, so they cannot fall on different sides of a
  // daylight-saving change.
  const auto now = qorClockNow();
  return ToDays(now, qorUTCOffsetMinutes(now));
}

TDateTime qorNowUTC() { return ToDays(qorClockNow(), 0); }

int64_t qorUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(qorClockNow().time_since_epoch()).count();
}

TDateTime qorIncMilliSecond(TDateTime Value, int64_t Milliseconds) {
  return Value + static_cast<double>(Milliseconds) / MSecsPerDay;
}

std::string qorHTTPDate(TDateTime UTCValue) {
  const std::time_t t = static_cast<std::time_t>(qorDateTimeToUnix(UTCValue));
  std::tm g{};
  gmtime_r(&t, &g);
  // Fixed English names, because strftime would follow the process locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string qorLocalDateTimeText() {
  const std::time_t t = std::chrono::system_clock::to_time_t(qorClockNow());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

int64_t qorTickCountMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
