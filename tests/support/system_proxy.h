#pragma once
// A proxy program of the system (tinyproxy, danted, microsocks) started for
// one test: a free loopback port, its own configuration and log, and its
// outgoing connections made from a loopback address of its own, so that the
// server behind it sees which connections came through it. With Hosts it
// runs in a mount namespace of its own that sees that file as /etc/hosts:
// names only the proxy can resolve. dante's login checks a user of a
// passwd/shadow pair seen the same way. Header-only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

class SystemProxy {
 public:
  enum TKind { Tinyproxy, Dante, Microsocks };
  struct TSetup {
    TKind Kind = Tinyproxy;
    std::string User, Password;  // the login it asks for; empty: none
    std::string From;            // source address of its outgoing connections
    std::string Hosts;           // lines of its private /etc/hosts; empty: the system's
  };

  // Started and listening, or nullptr when the program is not installed or
  // did not start (Why says which).
  static std::unique_ptr<SystemProxy> Start(const TempDir& Dir, const TSetup& Setup, std::string& Why) {
    std::unique_ptr<SystemProxy> p(new SystemProxy(Dir, Setup));
    Why = p->Launch();
    if (!Why.empty()) return nullptr;
    return p;
  }
  ~SystemProxy() { StopChild(FPid); }
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  int Port() const { return FPort; }
  const std::string& From() const { return FSetup.From; }
  std::string LogText() const { return ReadFile(FLog); }
  // The proxy URL for Scheme, with the given login (none when User is empty).
  std::string URL(const std::string& Scheme, const std::string& User, const std::string& Password) const {
    const std::string login = User.empty() ? "" : User + ":" + Password + "@";
    return Scheme + "://" + login + "127.0.0.1:" + std::to_string(FPort);
  }
  // Connections the proxy took from clients: tinyproxy's requests, dante's
  // accepted clients but the start's probe (closed before a byte);
  // microsocks logs nothing (-1).
  long Accepted() const {
    if (FSetup.Kind == Microsocks) return -1;
    if (FSetup.Kind == Tinyproxy) return static_cast<long>(Count("]: Request (file descriptor"));
    return static_cast<long>(Count("tcp/accept [")) - static_cast<long>(Count("error after reading 0 bytes"));
  }
  // Logins the proxy refused, as its log says (dante only; -1 otherwise).
  long LoginsRefused() const {
    if (FSetup.Kind != Dante) return -1;
    return static_cast<long>(Count("password authentication failed"));
  }
  size_t Count(const std::string& Needle) const {
    const std::string text = LogText();
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(Needle, pos)) != std::string::npos; pos += Needle.size()) ++n;
    return n;
  }

 private:
  SystemProxy(const TempDir& Dir, const TSetup& Setup) : FDir(Dir), FSetup(Setup) {
    if (FSetup.From.empty()) FSetup.From = "127.0.0.1";
  }

  static std::string Find(const std::string& Name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
      if (::access((std::string(dir) + Name).c_str(), X_OK) == 0) return std::string(dir) + Name;
    return {};
  }

  static int FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

  bool Accepts() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(FPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  std::string Launch() {
    const char* names[] = {"tinyproxy", "danted", "microsocks"};
    const std::string name = names[FSetup.Kind];
    const std::string bin = Find(name);
    if (bin.empty()) return name + " is not installed";
    FPort = FreeLoopbackPort();
    const std::string tag = name + "-" + std::to_string(FPort);
    FLog = FDir.File(tag + ".log");
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> binds;  // file seen as
    if (FSetup.Kind == Tinyproxy) {
      const std::string conf = FDir.File(tag + ".conf");
      std::string text = "Port " + std::to_string(FPort) + "\nListen 127.0.0.1\nBind " + FSetup.From +
                         "\nTimeout 60\nLogFile \"" + FLog + "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n";
      if (!FSetup.User.empty()) text += "BasicAuth " + FSetup.User + " " + FSetup.Password + "\n";
      WriteFile(conf, text);
      argv = {bin, "-d", "-c", conf};
    } else if (FSetup.Kind == Dante) {
      const std::string conf = FDir.File(tag + ".conf");
      const bool login = !FSetup.User.empty();
      WriteFile(conf, "logoutput: " + FLog + "\ninternal: 127.0.0.1 port = " + std::to_string(FPort) +
                          "\nexternal: " + FSetup.From + "\nclientmethod: none\nsocksmethod: " +
                          (login ? "username\nuser.privileged: root\nuser.unprivileged: root" : "none") +
                          "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error connect }\n"
                          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error connect }\n");
      if (login) {
        // The account dante checks the login against, with a SHA-512 crypt hash.
        std::string hash;
        if (RunProgram({"openssl", "passwd", "-6", FSetup.Password}, &hash) != 0) return "openssl passwd failed";
        hash = hash.substr(0, hash.find('\n'));
        WriteFile(FDir.File(tag + ".passwd"),
                  ReadFile("/etc/passwd") + FSetup.User + ":x:4242:4242::/nonexistent:/bin/false\n");
        WriteFile(FDir.File(tag + ".shadow"),
                  "root:*:19000:0:99999:7:::\n" + FSetup.User + ":" + hash + ":19000:0:99999:7:::\n");
        binds.push_back({FDir.File(tag + ".passwd"), "/etc/passwd"});
        binds.push_back({FDir.File(tag + ".shadow"), "/etc/shadow"});
      }
      argv = {bin, "-f", conf, "-N", "1"};
    } else {
      argv = {bin, "-i", "127.0.0.1", "-p", std::to_string(FPort), "-b", FSetup.From};
      if (!FSetup.User.empty()) argv.insert(argv.end(), {"-u", FSetup.User, "-P", FSetup.Password});
    }
    if (!FSetup.Hosts.empty()) {
      WriteFile(FDir.File(tag + ".hosts"), FSetup.Hosts);
      binds.push_back({FDir.File(tag + ".hosts"), "/etc/hosts"});
    }
    if (!binds.empty()) {
      // A user and mount namespace: the files are seen there only; exec
      // keeps the proxy's pid, so stopping the child stops the proxy.
      std::string script;
      for (const auto& [file, as] : binds) script += "mount --bind '" + file + "' " + as + " && ";
      script += "exec";
      for (const auto& a : argv) script += " '" + a + "'";
      const std::string unshare = Find("unshare");
      if (unshare.empty()) return "unshare is not installed";
      argv = {unshare, "-rm", "/bin/sh", "-c", script};
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = FLog + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&FPid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      FPid = -1;
      return "cannot start " + name;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts()) {
      if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        return name + " ended at start: " + ReadFile(out);
      }
      if (std::chrono::steady_clock::now() > end) return name + " did not listen within 10 s: " + ReadFile(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  const TempDir& FDir;
  TSetup FSetup;
  int FPort = 0;
  std::string FLog;
  pid_t FPid = -1;
};
