#pragma once
// Reading the JSON-lines records the peers write.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

// The complete lines of a JSON-lines record file (none when it is missing).
inline std::vector<nlohmann::json> ReadJSONLines(const std::string& Path) {
  std::vector<nlohmann::json> out;
  std::string text;
  try {
    text = ReadFile(Path);
  } catch (...) {
    return out;
  }
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return out;
}
