#pragma once
// pellucast-emulator started for a test as a user starts it: its own CA and
// server certificate in a state folder, a service-account key file it made,
// every request recorded to a file, and its control port reached with curl.
// Header-only: the tests that use it bring nlohmann-json and the binary.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json_lines.h"
#include "support/test_support.h"

extern char** environ;

class EmulatorProgram {
 public:
  // Binary with Args after the fixture's own (ports, state folder, key
  // file, records); waits (bounded) for its READY line. Names: those of its
  // server certificate.
  EmulatorProgram(const std::string& Binary, const std::vector<std::string>& Args,
                  const std::string& Names = "localhost,127.0.0.1") {
    FKeyFile = FDir.File("service-account.json");
    FRecords = FDir.File("records.jsonl");
    std::vector<std::string> argv = {
        Binary,        "--port",           "0",       "--control-port",      "0",
        "--state-dir", FDir.File("state"), "--names", "localhost,127.0.0.1", "--make-service-account",
        FKeyFile,      "--records",        FRecords};
    argv[8] = Names;  // the value of --names
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    const std::string out = FDir.File("out.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, FDir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&FPid, p[0], &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + Binary);
    static const std::regex ready(R"(CA: (.*)\nREADY https://127\.0\.0\.1:(\d+) control http://127\.0\.0\.1:(\d+)\n)");
    for (int i = 0; i < 400; ++i) {
      std::smatch m;
      const std::string text = ReadFile(out);
      if (std::regex_search(text, m, ready)) {
        FCA = m[1];
        FPort = std::stoi(m[2]);
        FControl = std::stoi(m[3]);
        return;
      }
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    throw std::runtime_error("pellucast-emulator did not get ready: " + ReadFile(out) + Log());
  }
  ~EmulatorProgram() { Stop(); }
  EmulatorProgram(const EmulatorProgram&) = delete;
  EmulatorProgram& operator=(const EmulatorProgram&) = delete;

  int Port() const { return FPort; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(FPort); }
  const std::string& CAFile() const { return FCA; }
  const std::string& KeyFile() const { return FKeyFile; }
  std::string Log() const { return ReadFile(FDir.File("err.txt")); }

  // A control request; its JSON answer. Throws unless the status is 2xx.
  nlohmann::json Control(const std::string& Method, const std::string& Path, const nlohmann::json& Body = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-X", Method, "-w", "\n%{http_code}"};
    if (!Body.is_null()) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", Body.dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(FControl) + Path);
    std::string out;
    const int rc = RunProgram(argv, &out);
    const size_t nl = out.rfind('\n');
    if (rc != 0 || nl == std::string::npos || out[nl + 1] != '2')
      throw std::runtime_error(Method + " " + Path + " on the control port: curl " + std::to_string(rc) + ": " + out);
    if (Path == "/records") return nullptr;  // JSON lines: read with Records()
    return nlohmann::json::parse(out.substr(0, nl));
  }
  nlohmann::json Counts() const { return Control("GET", "/counts"); }
  // Every record written so far, in the order answered.
  std::vector<nlohmann::json> Records() const { return ReadJSONLines(FRecords); }
  // The records of FCM sends, with the device token of each body as "token".
  std::vector<nlohmann::json> Sends() const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r["kind"] != "send") continue;
      const auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
      r["token"] = body.is_object() ? body["message"].value("token", "") : "";
      out.push_back(std::move(r));
    }
    return out;
  }

  void Stop() { StopChild(FPid); }

 private:
  TempDir FDir;
  std::string FKeyFile, FRecords, FCA;
  int FPort = 0, FControl = 0;
  pid_t FPid = -1;
};
