#pragma once
// The sends of the window, kept as JSON lines in the user's data folder:
// one object per send, oldest first in the file, the last 200 kept. It holds
// what was sent and what came back, never a credential.

#include <string>
#include <vector>

struct TqorHistoryEntry {
  std::string Time;     // UTC, "2026-12-20T13:45:07Z"
  std::string Tab;      // "OAuth2" or "Service Account"
  std::string Project;  // the project id as sent
  std::string Target;   // token "...", topic "..." or condition "..."
  std::string Payload;  // the payload as the operator wrote it
  int Status = 0;       // HTTP status of the reply; 0 when none came
  std::string Name;     // the message name of a success
  std::string Error;    // what went wrong otherwise
  bool ValidateOnly = false;

  bool operator==(const TqorHistoryEntry&) const = default;
};

inline constexpr size_t qorHistoryLimit = 200;
inline constexpr const char* qorHistoryFileName = "history.jsonl";

// The entries of the last qorHistoryLimit lines of File, newest first; only
// the file's tail is read. A missing file is an empty history; a line that
// is not an entry is skipped.
std::vector<TqorHistoryEntry> qorReadHistory(const std::string& File);

// Adds Entry as the newest and keeps the last qorHistoryLimit; the file is
// replaced atomically by a new one private to the user (0600, its folder
// 0700 when made; a symbolic link there is replaced, not followed). Raises
// EFCreateError.
void qorAppendHistory(const std::string& File, const TqorHistoryEntry& Entry);

// The current time in the entries' form.
std::string qorHistoryNow();
