#pragma once
// The traffic-log writer every component shares: readable lines ending in
// CR LF, each appended with one write to a file only its owner can read, and
// the masking of what goes into them (common/qorMask.h holds the one list of
// secret names). Callers pass text that holds no secrets, or mask it here.

#include <string>
#include <string_view>

#include "common/qorRankedMutex.h"

class TqorTrafficLog {
 public:
  TqorTrafficLog() = default;
  ~TqorTrafficLog();
  TqorTrafficLog(const TqorTrafficLog&) = delete;
  TqorTrafficLog& operator=(const TqorTrafficLog&) = delete;

  // Opens FileName for appending, created 0600 when missing. An open log
  // stays on its file. False, with errno set, when it cannot be opened.
  bool Open(const std::string& FileName);
  void Close();
  bool IsOpen() const;

  // Kind + " " + local date-time + ": " + Text; line ends at the end of Text
  // are dropped. Nothing is written while the log is closed.
  void Write(std::string_view Kind, std::string_view Text);
  // Text as a line of its own, without a time.
  void WriteLine(std::string_view Text);

  // One line appended to FileName, which is opened and closed again; a file
  // that cannot be opened is passed over (a log never fails the work).
  static void Append(const std::string& FileName, std::string_view Kind, std::string_view Text);

 private:
  mutable TqorRankedMutex FLock{kqorLeafLockRank, "TqorTrafficLog::FLock"};
  int FFile = -1;
};

// "Kind date-time: Text" as Write puts it, without the line end.
std::string qorTrafficLogLine(std::string_view Kind, std::string_view Text);

// Text for the traffic log with every secret value (common/qorMask.h: JSON
// members, form fields, Bearer and Basic credentials) replaced by "***";
// control characters appear as \xHH.
std::string qorMaskLogText(const std::string& Text);
// "name: value" for the log, the value masked for authorization fields.
std::string qorMaskLogHeader(const std::string& Name, const std::string& Value);
