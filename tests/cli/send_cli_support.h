#pragma once
// Runs the real pellucast-send as a child process: arguments, environment,
// standard input from a file, standard output and error read through pipes
// (or error on a pseudo-terminal), all waits bounded.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct SendRunOptions {
  std::string StdinFile;                                  // empty: /dev/null
  std::map<std::string, std::optional<std::string>> Env;  // nullopt removes the variable
  std::string Cwd;
  bool StderrOnPty = false;
  // Called with the child's pid, the complete stdout lines and the stderr
  // text so far, after each read that brought more; the test may signal the
  // child from here.
  std::function<void(pid_t, const std::vector<std::string>&, const std::string&)> OnLines;
  // Called once the child is started.
  std::function<void(pid_t)> OnStart;
  // Non-zero: the reading end of stdout is closed once this many lines came
  // (a reader such as head -1 that has seen enough).
  size_t CloseStdoutAfter = 0;
  std::chrono::seconds Bound{180};
  // The program runs under these (for example unshare -rn: a network of its own).
  std::vector<std::string> Prefix;
};

struct SendOutcome {
  int Exit = -1;  // exit status; 128 + signal when killed
  std::string Out, Err;
  std::vector<std::string> Lines;    // stdout split at LF
  std::vector<nlohmann::json> JSON;  // each stdout line parsed
};

SendOutcome RunSend(const std::vector<std::string>& Args, const SendRunOptions& Options = {});
