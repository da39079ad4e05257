/*
 * Writes timestamped lines to a traffic log, either through an object that keeps its file open or
 * by a single append that opens and closes it. The object's descriptor is -1 while closed and is
 * guarded by its lock. Masking is a separate step for the caller, done by the two functions at the
 * end.
 */
#include "common/qorTrafficLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/qorDateTime.h"
#include "common/qorMask.h"

namespace {

int OpenForAppend(const std::string& FileName) {
  return ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The whole line in one call where the system allows it: with O_APPEND the
// lines of several writers sharing the file stay whole.
void WriteAll(int File, const std::string& Line) {
  size_t done = 0;
  while (done < Line.size()) {
    const ssize_t n = ::write(File, Line.data() + done, Line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up quietly, so a full disk costs log lines and raises no error.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string_view WithoutLineEnds(std::string_view Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
  return Text;
}

}  // namespace

std::string qorTrafficLogLine(std::string_view Kind, std::string_view Text) {
  std::string line(Kind);
  line += ' ';
  line += qorLocalDateTimeText();
  line += ": ";
  line += WithoutLineEnds(Text);
  return line;
}

TqorTrafficLog::~TqorTrafficLog() { Close(); }

bool TqorTrafficLog::Open(const std::string& FileName) {
  std::lock_guard lock(FLock);
  // An open log keeps its current file, even if FileName differs.
  if (FFile >= 0) return true;
  FFile = OpenForAppend(FileName);
  return FFile >= 0;
}

void TqorTrafficLog::Close() {
  std::lock_guard lock(FLock);
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

bool TqorTrafficLog::IsOpen() const {
  std::lock_guard lock(FLock);
  return FFile >= 0;
}

void TqorTrafficLog::Write(std::string_view Kind, std::string_view Text) {
  {
    // Skips the formatting when closed. The lock is released because WriteLine takes it again, and
    // checks again since Close may come in between.
    std::lock_guard lock(FLock);
    if (FFile < 0) return;
  }
  WriteLine(qorTrafficLogLine(Kind, Text));
}

void TqorTrafficLog::WriteLine(std::string_view Text) {
  std::lock_guard lock(FLock);
  if (FFile < 0) return;
  std::string line(Text);
  // Added before writing, so that text and line end go out in one call.
  line += "\r\n";
  WriteAll(FFile, line);
}

void TqorTrafficLog::Append(const std::string& FileName, std::string_view Kind, std::string_view Text) {
  const int file = OpenForAppend(FileName);
  if (file < 0) return;
  WriteAll(file, qorTrafficLogLine(Kind, Text) + "\r\n");
  ::close(file);
}

// Masks before escaping, so the masking sees the original characters.
std::string qorMaskLogText(const std::string& Text) { return qorEscapeControls(qorMaskText(Text)); }

std::string qorMaskLogHeader(const std::string& Name, const std::string& Value) {
  return Name + ": " + qorEscapeControls(qorMaskHeaderValue(Name, Value, true));
}
