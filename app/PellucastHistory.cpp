/*
 * Keeps the list of sends in a text file, one JSON object per line. Appending reads the lines
 * already there, drops the oldest beyond the limit and rewrites the whole file with the new entry
 * last. Reading walks the same lines from the end, so the newest entry comes first.
 */
#include "app/PellucastHistory.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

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

std::vector<std::string> Lines(const std::string& File) {
  std::vector<std::string> lines;
  const auto bytes = qorReadWholeFileIfExists(File);
  if (!bytes) return lines;
  std::istringstream in(*bytes);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<TqorHistoryEntry> qorReadHistory(const std::string& File) {
  std::vector<TqorHistoryEntry> entries;
  const std::vector<std::string> lines = Lines(File);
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
  std::vector<std::string> lines = Lines(File);
  const size_t keep = qorHistoryLimit - 1;
  // Leaves room for the new entry: of 200 lines the oldest goes and 199 stay. Lines are counted
  // and copied as raw text, so one that does not parse also takes a place.
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Without indent the object stays on one line, line breaks in the payload being escaped; invalid
  // UTF-8 becomes a replacement character instead of raising.
  text += ToJSON(Entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  qorWriteFileAtomic(File, text, 0600);
}

std::string qorHistoryNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}
