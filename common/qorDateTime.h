#pragma once
// Date-time values as days (a double) since 1899-12-30, the clock, and the
// text forms used by logs and HTTP.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;

// The wall clock. Tests may replace it; nullptr restores the system clock.
using TqorClockFunction = std::function<std::chrono::system_clock::time_point()>;
void qorSetClock(TqorClockFunction Clock);
std::chrono::system_clock::time_point qorClockNow();

// Local wall-clock "now" as days.
TDateTime qorNow();
// UTC "now" as days. Expiries are kept and compared in UTC so that a
// daylight-saving change does not move them.
TDateTime qorNowUTC();
// Seconds since 1970-01-01 UTC.
int64_t qorUnixNow();
// Offset of local time from UTC at the given moment, in minutes (east positive).
int qorUTCOffsetMinutes(std::chrono::system_clock::time_point At);

TDateTime qorUnixToDateTime(int64_t UnixSeconds);
int64_t qorDateTimeToUnix(TDateTime Value);
TDateTime qorIncMilliSecond(TDateTime Value, int64_t Milliseconds);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC date-time.
std::string qorHTTPDate(TDateTime UTCValue);
// The short date and long time of the local clock: "2026-12-20 14:03:07".
std::string qorLocalDateTimeText();

// A steady millisecond tick that never jumps.
int64_t qorTickCountMs();
