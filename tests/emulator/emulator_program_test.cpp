// pellucast-emulator as a user starts it: its lines on stdout, its
// certificate as curl checks it, its errors, its end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/test_support.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// test's environment.
extern char** environ;

namespace {

// The program started with Args; reads its stdout up to the READY line
// (bounded), keeps the lines before it.
class Program {
 public:
  explicit Program(const std::vector<std::string>& Args, const std::string& ErrFile) {
    std::vector<std::string> argv = {PELLUCAST_EMULATOR_BINARY};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> p;
    // These pointers lead into argv's strings, so argv must not change from here until the spawn.
    // The null pointer ends the list, as posix_spawn requires.
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 makes on
    // descriptor 1 survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Truncated at each start, so with a shared file the text read afterwards belongs to the
    // latest run alone.
    posix_spawn_file_actions_addopen(&fa, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&FPid, p[0], &fa, nullptr, p.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end, or read would never report end of file when the
    // program exits before READY.
    close(out[1]);
    FOut = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the emulator");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pf{FOut, POLLIN, 0};
      // The 200 ms limit lets the loop look at the deadline again while the program is silent. A
      // hang-up also wakes poll, and read then returns 0.
      if (poll(&pf, 1, 200) <= 0) continue;
      char c;
      if (read(FOut, &c, 1) != 1) break;  // it ended before READY
      if (c != '\n') {
        line += c;
        continue;
      }
      // Stored before the check, so the READY line is itself the last entry, which is where Ready
      // looks for it.
      Lines.push_back(line);
      if (line.rfind("READY ", 0) == 0) break;
      line.clear();
    }
  }
  ~Program() {
    // Terminate sets FPid to -1 once it has reaped the child, so a process number the system may
    // have reused is not signalled here.
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
  }
  std::string Ready() const { return !Lines.empty() && Lines.back().rfind("READY ", 0) == 0 ? Lines.back() : ""; }
  // Ends it with SIGTERM; its exit status, or -1 when it did not end in time.
  int Terminate() {
    kill(FPid, SIGTERM);
    // 1000 polls 10 ms apart wait about ten seconds. After that FPid is still set, and the
    // destructor kills the child.
    for (int i = 0; i < 1000; ++i) {
      int status;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        // Death by a signal also gives -1, so a result of 0 means the program handled SIGTERM and
        // exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  std::vector<std::string> Lines;

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

TEST(EmulatorProgram, PrintsItsCAAndPortsAndServesTheNamesItWasGiven) {
  TempDir d;
  const std::string state = d.File("state");
  Program p({"--port", "0", "--control-port", "0", "--state-dir", state, "--names",
             "fcm.googleapis.com,oauth2.googleapis.com,127.0.0.1", "--threads", "2"},
            d.File("err"));
  ASSERT_EQ(p.Lines.size(), 2u) << ReadFile(d.File("err"));
  EXPECT_EQ(p.Lines[0], "CA: " + state + "/ca.pem");
  std::smatch m;
  // The smatch holds iterators into this string, so it has to be a named object that outlives the
  // matches.
  const std::string ready = p.Ready();
  ASSERT_TRUE(
      std::regex_match(ready, m, std::regex(R"(READY https://127\.0\.0\.1:(\d+) control http://127\.0\.0\.1:(\d+))")))
      << ready;
  const std::string port = m[1], control = m[2];
  const std::string ca = state + "/ca.pem";
  struct Case {
    std::string Host;
    int CurlStatus;  // 0: trusted, 60: the certificate does not name it
  };
  for (const auto& c : {Case{"fcm.googleapis.com", 0}, Case{"oauth2.googleapis.com", 0}, Case{"127.0.0.1", 0},
                        Case{"localhost", 60}, Case{"other.example", 60}}) {
    std::string out;
    // --resolve sends each name to the loopback address without DNS, while curl still checks the
    // certificate against the name in the URL.
    const int rc = RunProgram({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "--cacert", ca, "--resolve",
                               c.Host + ":" + port + ":127.0.0.1", "https://" + c.Host + ":" + port + "/health"},
                              &out);
    EXPECT_EQ(rc, c.CurlStatus) << c.Host << ": " << out;
  }
  std::string out;
  ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + control + "/connections"}, &out), 0);
  // One connection for each of the five names: the two that curl rejects count too, because the
  // server accepts before curl judges the certificate. This request goes to the control port and
  // adds none.
  EXPECT_NE(out.find("\"accepted\":5"), std::string::npos) << out;
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(EmulatorProgram, KeepsTheCAOfItsStateFolder) {
  TempDir d;
  const std::string state = d.File("state");
  std::string ca, cert;
  // Both runs use one state folder, and the first program is ended before the second starts. The
  // CA file must come back unchanged, while the server certificate must be a different one.
  for (int run = 0; run < 2; ++run) {
    Program p({"--control-port", "-1", "--state-dir", state}, d.File("err"));
    ASSERT_EQ(p.Ready().rfind("READY https://127.0.0.1:", 0), 0u) << ReadFile(d.File("err"));
    // With a control port of -1 the READY line names only the service's address.
    EXPECT_EQ(p.Ready().find("control"), std::string::npos);
    if (run == 0) {
      ca = ReadFile(state + "/ca.pem");
      cert = ReadFile(state + "/server.pem");
    } else {
      EXPECT_EQ(ReadFile(state + "/ca.pem"), ca) << "a CA the user trusts stays";
      EXPECT_NE(ReadFile(state + "/server.pem"), cert);
    }
    EXPECT_EQ(p.Terminate(), 0);
  }
}

TEST(EmulatorProgram, ErrorsSayWhatAndExitNonZero) {
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  };
  TempDir d;
  const std::vector<Case> cases = {
      {{"--latency", "50"}, "not a duration: \"50\""},
      {{"--idle-timeout", "3 minutes"}, "not a duration"},
      {{"--cert", d.File("none.pem")}, "--cert and --key go together"},
      {{"--cert", d.File("none.pem"), "--key", d.File("none.key")}, "cannot read the server certificate"},
      {{"--bind", "localhost"}, "not an IP address to listen on"},
      {{"--names", "a b"}, "not a host name or address"},
      {{"--max-streams", "0"}, "--max-streams"},
      {{"--no-such-option"}, "no-such-option"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--state-dir", d.File("state")};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Program p(args, d.File("err"));
    // The constructor returns as soon as stdout closes, without waiting out its 20 seconds, and no
    // READY line was stored.
    EXPECT_TRUE(p.Ready().empty()) << c.Says;
    // A child that has exited but is not yet reaped keeps its exit status, and SIGTERM does not
    // change it, so this collects the program's own code.
    const int status = p.Terminate();
    EXPECT_NE(status, 0) << c.Says;
    EXPECT_NE(ReadFile(d.File("err")).find(c.Says), std::string::npos) << ReadFile(d.File("err"));
  }
}

}  // namespace
