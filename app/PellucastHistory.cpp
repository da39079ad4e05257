#include "app/PellucastHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/qorBase_Classes.h"
#include "common/qorFile.h"

namespace {

using TJSON = nlohmann::ordered_json;

TJSON ToJSON(const TqorHistoryEntry& E) {
  TJSON j = {{"time", E.Time},     {"tab", E.Tab},         {"project", E.Project},
             {"target", E.Target}, {"payload", E.Payload}, {"status", E.Status}};
  // Absent optional members read back as empty or false, so leaving them out loses nothing.
  if (!E.Name.empty()) j["name"] = E.Name;
  if (!E.Error.empty()) j["error"] = E.Error;
  if (E.ValidateOnly) j["validate_only"] = true;
  return j;
}

bool FromJSON(const std::string& Line, TqorHistoryEntry& E) {
  // A failed parse yields a discarded value, which is no object, instead of raising.
  const TJSON j = TJSON::parse(Line, nullptr, false);
  // A string payload is what makes a line an entry; any other member that is missing or of the
  // wrong type gets its default.
  if (!j.is_object() || !j.contains("payload") || !j["payload"].is_string()) return false;
  const auto text = [&j](const char* member) {
    const auto it = j.find(member);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  E.Time = text("time");
  E.Tab = text("tab");
  E.Project = text("project");
  E.Target = text("target");
  E.Payload = text("payload");
  E.Name = text("name");
  E.Error = text("error");
  const auto status = j.find("status");
  E.Status = status != j.end() && status->is_number_integer() ? status->get<int>() : 0;
  const auto validate = j.find("validate_only");
  E.ValidateOnly = validate != j.end() && validate->is_boolean() && validate->get<bool>();
  return true;
}

// The last Count lines of File, oldest first. Read from the end, so that a
// file grown large by hand costs no more than its tail; at most MaxBytes are
// read, and a line cut by that bound is dropped.
std::vector<std::string> LastLines(const std::string& File, size_t Count, size_t MaxBytes) {
  std::vector<std::string> lines;
  TqorFileHandle fd(::open(File.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return lines;
    throw EFOpenError(qorFormat("Cannot open file \"%s\". %s", File.c_str(), std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EFOpenError(qorFormat("Cannot open file \"%s\". %s", File.c_str(), "Not a regular file"));
  const auto size = static_cast<size_t>(st.st_size);
  const size_t limit = std::min(size, MaxBytes);
  std::string tail;
  size_t newlines = 0;
  constexpr size_t kBlock = 64 * 1024;
  // One newline more than Count: the line before the first kept one has ended.
  while (tail.size() < limit && newlines <= Count) {
    const size_t n = std::min(kBlock, limit - tail.size());
    std::string block(n, '\0');
    const off_t at = static_cast<off_t>(size - tail.size() - n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd.Fd(), block.data() + got, n - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw EFOpenError(qorFormat("Cannot open file \"%s\". %s", File.c_str(), std::strerror(errno)));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    block.resize(got);
    newlines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    tail.insert(0, block);
    if (got < n) break;
  }
  // A first line that may be cut (the file goes on before it) is not an entry.
  size_t start = 0;
  if (tail.size() < size) {
    const size_t nl = tail.find('\n');
    start = nl == std::string::npos ? tail.size() : nl + 1;
  }
  std::istringstream in(tail.substr(start));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (lines.size() > Count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(Count));
  return lines;
}

// Entries are small (a payload FCM takes is at most 4 KiB); this leaves
// ample room for 200 of them.
constexpr size_t kTailBytes = 16 * 1024 * 1024;

}  // namespace

std::vector<TqorHistoryEntry> qorReadHistory(const std::string& File) {
  std::vector<TqorHistoryEntry> entries;
  const std::vector<std::string> lines = LastLines(File, qorHistoryLimit, kTailBytes);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    TqorHistoryEntry e;
    if (FromJSON(*it, e)) entries.push_back(std::move(e));
  }
  return entries;
}

void qorAppendHistory(const std::string& File, const TqorHistoryEntry& Entry) {
  const std::filesystem::path folder = std::filesystem::path(File).parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    // Made private to the user; the write below reports a folder it could not make.
    if (std::filesystem::create_directories(folder, ignored)) ::chmod(folder.c_str(), 0700);
  }
  const std::vector<std::string> lines = LastLines(File, qorHistoryLimit - 1, kTailBytes);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  text += ToJSON(Entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  qorWritePrivateFileAtomic(File, text);
}

std::string qorHistoryNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}
