/*
 * Gives tests scratch folders, file access, short-lived certificates and child processes.
 * Certificate work runs the openssl program step by step through MustRun, which turns a failed
 * RunProgram into an exception, and the steps hand keys and certificates on as files in the CA's
 * folder. A long-running peer is spawned instead with its stdout on a pipe: the constructor waits
 * there for a READY line with port numbers, then leaves the pipe to a detached thread. Stopping
 * goes through StopChild, which resets the caller's pid, so an explicit Stop followed by the
 * destructor signals the process once.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pellucast-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl's own buffer, so tmpl holds the real path
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  // A missing file throws rather than reading as empty; callers that accept absence, such as
  // LogText, catch it.
  if (!in) throw std::runtime_error("cannot read " + Path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + Path);
  out << Bytes;
}

namespace {
// The pointers borrow the strings' storage, so Argv must stay alive and unchanged until the spawn
// call returns. The closing null is the end mark that exec needs.
std::vector<char*> ArgvPointers(const std::vector<std::string>& Argv) {
  std::vector<char*> p;
  for (const auto& a : Argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  return p;
}
}  // namespace

// Returns the exit code, or -1 when the pipe or the spawn fails or a signal ended the program.
// Output receives stdout only and stays untouched if nothing was started; stderr goes wherever the
// test's own goes.
int RunProgram(const std::vector<std::string>& Argv, std::string* Output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto argv = ArgvPointers(Argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaped only after the pipe is drained: a child with more output than the pipe holds would
  // block on writing and never exit.
  waitpid(pid, &status, 0);
  if (Output) *Output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRun(const std::vector<std::string>& Argv) {
  std::string out;
  if (RunProgram(Argv, &out) != 0) {
    std::string cmd;
    for (const auto& a : Argv) cmd += a + " ";
    throw std::runtime_error("failed: " + cmd + "\n" + out);
  }
}

// ---------------------------------------------------------------------------

namespace {
void GenKey(const std::string& KeyFile) {
  MustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", KeyFile});
}
}  // namespace

TestCA::TestCA(const std::filesystem::path& Dir) : FDir(Dir) {
  FCAKey = (Dir / "ca.key").string();
  FCAFile = (Dir / "ca.pem").string();
  GenKey(FCAKey);
  MustRun({"openssl", "req", "-x509", "-new", "-key", FCAKey, "-out", FCAFile, "-days", "2", "-subj",
           "/CN=Pellucast Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes a key, a signing request and a certificate signed by the CA, and returns the certificate
// path before the key path. The files are named after Name, so issuing the same name again
// replaces the earlier pair.
static std::pair<std::string, std::string> Issue(const std::filesystem::path& Dir, const std::string& CAFile,
                                                 const std::string& CAKey, const std::string& Name,
                                                 const std::string& Ext) {
  const std::string key = (Dir / (Name + ".key")).string();
  const std::string csr = (Dir / (Name + ".csr")).string();
  const std::string crt = (Dir / (Name + ".pem")).string();
  const std::string ext = (Dir / (Name + ".ext")).string();
  GenKey(key);
  MustRun({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + Name});
  WriteFile(ext, Ext);
  MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", CAFile, "-CAkey", CAKey, "-CAcreateserial", "-out", crt,
           "-days", "2", "-extfile", ext});
  return {crt, key};
}

std::pair<std::string, std::string> TestCA::IssueServer(const std::string& Name,
                                                        const std::vector<std::string>& DNSNames,
                                                        const std::vector<std::string>& IPs) {
  std::string san;
  for (const auto& d : DNSNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : IPs) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  return Issue(FDir, FCAFile, FCAKey, Name, ext);
}

std::pair<std::string, std::string> TestCA::IssueClient(const std::string& Name) {
  return Issue(FDir, FCAFile, FCAKey, Name,
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
}

// Signed with its own key, not the CA's, so a client that trusts only the CA file rejects it even
// though its names match.
std::pair<std::string, std::string> TestCA::SelfSigned(const std::string& Name) {
  const std::string key = (FDir / (Name + ".key")).string();
  const std::string crt = (FDir / (Name + ".pem")).string();
  GenKey(key);
  MustRun({"openssl", "req", "-x509", "-new", "-key", key, "-out", crt, "-days", "2", "-subj", "/CN=localhost",
           "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  return {crt, key};
}

// ---------------------------------------------------------------------------

std::string PeerScript(const std::string& Name) { return std::string(PELLUCAST_TEST_PEERS) + "/" + Name; }
std::string PeerPython() { return PELLUCAST_PYTHON; }

// Changes the environment of the whole test process, which children spawned later inherit through
// environ. An empty DomFile leaves any earlier PELLUCAST_BROWSER_DOM in place.
void UseBrowserWithoutDesktop(const std::string& Browser, const std::string& DomFile) {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
    unsetenv(v);
  setenv("BROWSER", Browser.c_str(), 1);
  if (!DomFile.empty()) setenv("PELLUCAST_BROWSER_DOM", DomFile.c_str(), 1);
}

PeerProcess::PeerProcess(const std::vector<std::string>& Argv, const std::filesystem::path& LogDir,
                         std::chrono::milliseconds ReadyTimeout) {
  static int counter = 0;
  // The pid separates test processes sharing LogDir; the counter separates peers within one
  // process.
  FLogFile = (LogDir / ("peer-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".log")).string();
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const int log = open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto argv = ArgvPointers(Argv);
  const int rc = posix_spawnp(&FPid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(log);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + Argv[0]);
  }
  // Read the READY line within the bound.
  std::string line;
  // One deadline covers the whole wait, so a peer that keeps printing other lines can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + ReadyTimeout;
  bool ready = false;
  while (!ready) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    // Reading single bytes takes nothing beyond the READY line's newline; later output is left for
    // the draining thread.
    const ssize_t n = read(out[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      if (line.rfind("READY", 0) == 0) {
        // "READY 8443 9000" leaves " 8443 9000", giving ports 8443 and 9000; extraction stops at
        // the first word that isn't a number.
        std::istringstream in(line.substr(5));
        int port;
        while (in >> port) FPorts.push_back(port);
        ready = true;
      }
      line.clear();
    } else {
      line += c;
    }
  }
  // Keep draining stdout into the log so the peer never blocks on a full pipe.
  std::thread([fd = out[0], logFile = FLogFile] {
    // The thread holds copies of the descriptor and path, not this, so it may outlive the object.
    // If the log can't be opened, it still drains the pipe.
    const int l = open(logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (l >= 0 && write(l, buf, static_cast<size_t>(n)) < 0) break;
    }
    if (l >= 0) close(l);
    close(fd);
  }).detach();
  if (!ready) {
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    Stop();
    throw std::runtime_error("peer did not become ready: " + Argv.back() + "\n" + LogText());
  }
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::Stop() { StopChild(FPid); }

void StopChild(pid_t& Pid) {
  // Also guards kill, where 0 or -1 would address a group of processes instead of one child.
  if (Pid <= 0) return;
  kill(Pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {  // up to 3 s, then kill
    int status;
    if (waitpid(Pid, &status, WNOHANG) == Pid) {
      Pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(Pid, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait may block; it also reaps the child, leaving
  // no zombie.
  waitpid(Pid, nullptr, 0);
  Pid = -1;
}

std::string PeerProcess::LogText() const {
  try {
    return ReadFile(FLogFile);
  } catch (...) {
    // Log text goes into error messages, so an unreadable log yields an empty string instead of
    // replacing the real error.
    return {};
  }
}

void ExpectDefaultSIGPIPE() {
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL) << "SIGPIPE is no longer at its default action";
  sigset_t blocked;
  // With a null set nothing gets blocked; the call only fetches the mask, which belongs to the
  // calling thread alone.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_FALSE(sigismember(&blocked, SIGPIPE)) << "SIGPIPE is blocked on the test thread";
}
