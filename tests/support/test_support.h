#pragma once
// Fixtures shared by the tests of every folder: temporary folders, a per-run
// certificate authority, and peer processes started on port 0.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

// Runs a program with an argument vector (no shell) and waits for it.
// Returns the exit status (or -1); stdout goes to *Output when given.
int RunProgram(const std::vector<std::string>& Argv, std::string* Output = nullptr);

// RunProgram that throws, with the command and its output, when the
// program fails.
void MustRun(const std::vector<std::string>& Argv);

std::string ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Bytes);

// A certificate authority made for one test run, with certificates it signs.
// Keys are EC P-256 unless RSA is asked for; files are PEM.
class TestCA {
 public:
  // Makes the CA in Dir: ca.key, ca.pem.
  explicit TestCA(const std::filesystem::path& Dir);
  const std::string& CAFile() const { return FCAFile; }
  // Issues a server certificate for the given DNS names / IP addresses
  // (default "localhost" and 127.0.0.1). Returns {cert file, key file}.
  std::pair<std::string, std::string> IssueServer(const std::string& Name,
                                                  const std::vector<std::string>& DNSNames = {"localhost"},
                                                  const std::vector<std::string>& IPs = {"127.0.0.1"});
  // Issues a client certificate. Returns {cert file, key file}.
  std::pair<std::string, std::string> IssueClient(const std::string& Name);
  // A self-signed certificate that this CA did not sign.
  std::pair<std::string, std::string> SelfSigned(const std::string& Name);

 private:
  std::filesystem::path FDir;
  std::string FCAFile;
  std::string FCAKey;
};

// A peer program started for a test. The program must print one line
// "READY <port>" (more ports may follow on the same line) on stdout when it
// listens; the rest of its stdout and stderr go to a log file in LogDir.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& Argv, const std::filesystem::path& LogDir,
              std::chrono::milliseconds ReadyTimeout = std::chrono::seconds(20));
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int Port(size_t Index = 0) const { return FPorts.at(Index); }
  const std::vector<int>& Ports() const { return FPorts; }
  pid_t Pid() const { return FPid; }
  std::string LogText() const;
  // Ends the peer (SIGTERM, then SIGKILL after a bound) and waits for it.
  void Stop();

 private:
  pid_t FPid = -1;
  std::vector<int> FPorts;
  std::string FLogFile;
};

// Ends a child process (SIGTERM, then SIGKILL after a bound) and waits for
// it; Pid becomes -1. Nothing happens when Pid is not above 0.
void StopChild(pid_t& Pid);

// Path of a peer script in tests/peers.
std::string PeerScript(const std::string& Name);
// The python interpreter the peers run with.
std::string PeerPython();

// No desktop for xdg-open, so it hands URLs to $BROWSER: Browser (a program
// taking the URL), and the page the headless browser ends on goes to DomFile
// when one is given (tests/peers/browser.sh writes it there).
void UseBrowserWithoutDesktop(const std::string& Browser, const std::string& DomFile = {});

// Names the cases of a parameterised suite after their Name field (letters,
// digits and underscores), so test names read as the case they run.
struct ByCaseName {
  template <class Info>
  std::string operator()(const Info& I) const {
    return std::string(I.param.Name);
  }
};

// SIGPIPE must keep its default action in a test: ignoring or blocking it
// would hide a library write that raises it.
void ExpectDefaultSIGPIPE();
