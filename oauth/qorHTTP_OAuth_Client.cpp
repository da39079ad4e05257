#include "oauth/qorHTTP_OAuth_Client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Reaps browser openers that outlast the wait of DoOpenWebBrowser: one
// thread for the process, woken by an opener's end or by the program's
// exit, and joined then. An opener still running at exit is left to init.
class OpenerReaper {
 public:
  ~OpenerReaper() {
    std::thread worker;
    {
      std::lock_guard lock(FLock);
      FStopping = true;
      worker = std::move(FWorker);
    }
    Wake();
    if (worker.joinable()) worker.join();
    for (auto& o : FOpeners) close(o.second);
    if (FWakeFd >= 0) close(FWakeFd);
  }

  // Takes the opener's pidfd.
  void Adopt(pid_t Pid, int PidFd) {
    std::lock_guard lock(FLock);
    if (FStopping) {
      close(PidFd);
      return;
    }
    if (FWakeFd < 0) FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FOpeners.emplace_back(Pid, PidFd);
    if (!FWorker.joinable()) FWorker = std::thread([this] { Run(); });
    Wake();
  }

 private:
  void Wake() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(FWakeFd, &one, sizeof one);
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(FLock);
        if (FStopping) return;
        fds.push_back({FWakeFd, POLLIN, 0});
        for (auto& o : FOpeners) fds.push_back({o.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      uint64_t drain;
      while (read(FWakeFd, &drain, sizeof drain) > 0) {
      }
      std::lock_guard lock(FLock);
      std::erase_if(FOpeners, [&](const std::pair<pid_t, int>& o) {
        for (const auto& p : fds)
          // Readable means ended: reaped now (or already, by a host that reaps its children).
          if (p.fd == o.second && (p.revents & POLLIN) && waitpid(o.first, nullptr, WNOHANG) != 0) {
            close(o.second);
            return true;
          }
        return false;
      });
    }
  }

  std::mutex FLock;
  std::vector<std::pair<pid_t, int>> FOpeners;  // pid, pidfd
  std::thread FWorker;
  int FWakeFd = -1;
  bool FStopping = false;
};

OpenerReaper& TheOpenerReaper() {
  static OpenerReaper reaper;
  return reaper;
}

}  // namespace

// ---------------------------------------------------------------------------
// Option classes

void TqorHTTPOAuthSSL_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTPOAuthSSL_Options*>(&Source)) {
    FCertFile = s->FCertFile;
    FKeyFile = s->FKeyFile;
    FRootCertFile = s->FRootCertFile;
    FPassword = s->FPassword;
    FVersion = s->FVersion;
    FVerifyCertificate = s->FVerifyCertificate;
    FVerifyDepth = s->FVerifyDepth;
    FOpenSSL_Options.Assign(s->FOpenSSL_Options);
    FPort = s->FPort;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTPOAuth_AuthorizationServer::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTPOAuth_AuthorizationServer*>(&Source)) {
    FAuthURL = s->FAuthURL;
    FTokenURL = s->FTokenURL;
    FScope.Assign(s->FScope);
    return;
  }
  TqorPersistent::Assign(Source);
}

std::string TqorHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string result;
  for (const auto& line : FScope) {
    size_t b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= 32) --e;
    const std::string trimmed = line.substr(b, e - b);
    if (result.empty())
      result = trimmed;
    else
      result += " " + trimmed;
  }
  return result;
}

std::string TqorHTTPOAuth_AuthorizationServer::GetScope() const { return qorPercentEncodeScope(GetScopeUnEncoded()); }

void TqorHTTPOAuth_LocalServerOptions::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTPOAuth_LocalServerOptions*>(&Source)) {
    FIP = s->FIP;
    FRedirectURL = s->FRedirectURL;
    FPort = s->FPort;
    FSSL = s->FSSL;
    FSSLOptions.Assign(s->FSSLOptions);
    FLogOptions.Assign(s->FLogOptions);
    return;
  }
  TqorPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------
// The component

TqorHTTPComponentClient_OAuth::TqorHTTPComponentClient_OAuth(TqorComponent_Base* AOwner)
    : TqorHTTPComponentClientAuthToken_Base(AOwner) {}

TqorHTTPComponentClient_OAuth::~TqorHTTPComponentClient_OAuth() { ShutdownLocalServer(); }

void TqorHTTPComponentClient_OAuth::ShutdownLocalServer() {
  // Handlers may still read FHTTPServer until their threads are gone.
  if (FHTTPServer) FHTTPServer->Shutdown();
  FHTTPServer.reset();
}

std::string TqorHTTPComponentClient_OAuth::GetRedirectURL() {
  if (!FLocalServerOptions.RedirectURL().empty()) return FLocalServerOptions.RedirectURL();
  // The port the browser must reach: the one actually bound once listening
  // (port 0 and the TLS port included), else the one that will be bound.
  int port = FLocalServerOptions.SSL() ? FLocalServerOptions.SSLOptions().Port() : FLocalServerOptions.Port();
  if (FHTTPServer && FHTTPServer->Active()) {
    const int bound = FHTTPServer->FirstBindingPort();
    if (bound >= 0) port = bound;
  }
  return std::string(FLocalServerOptions.SSL() ? "https://" : "http://") + FLocalServerOptions.IP() + ":" +
         std::to_string(port);
}

void TqorHTTPComponentClient_OAuth::Stop() { DoStopLocalServer(); }

void TqorHTTPComponentClient_OAuth::DoStartLocalServer() {
  if (!FHTTPServer) {
    FHTTPServer = std::make_unique<TqorOAuthHTTPServer>(
        [this](TqorHTTPServerContext& Context, const TqorHTTPServerRequestInfo& Request,
               TqorHTTPServerResponseInfo& Response) { DoHTTPServerCommandGet(Context, Request, Response); });
  }
  FHTTPServer->SetLog(FLocalServerOptions.LogOptions().Enabled(), FLocalServerOptions.LogOptions().FileName());
  if (FHTTPServer->Active()) return;
  FHTTPServer->SetDefaultPort(FLocalServerOptions.Port());
  FHTTPServer->SetSSL(FLocalServerOptions.SSL());
  FHTTPServer->SetSSLOptions(FLocalServerOptions.SSLOptions());
  FHTTPServer->ClearBindings();
  FHTTPServer->AddBinding(FLocalServerOptions.IP(), FLocalServerOptions.SSL() ? FLocalServerOptions.SSLOptions().Port()
                                                                              : FLocalServerOptions.Port());
  FHTTPServer->SetActive(true);
}

void TqorHTTPComponentClient_OAuth::DoStopLocalServer() {
  if (FHTTPServer && FHTTPServer->Active()) {
    FHTTPServer->SetActive(false);
    FHTTPServer->ClearBindings();
  }
}

bool TqorHTTPComponentClient_OAuth::DoOpenWebBrowser(const std::string& URL) {
  // xdg-open with an argument vector: the URL is one argument, never shell text.
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(URL.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing of ours (listening sockets, log files) is inherited by the browser.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals we may ignore (SIGPIPE) are not ignored by the opener.
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // The opener returns once it has handed the URL on; wait for it, bounded.
  constexpr int kLimitMs = 60000;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, kLimitMs);
    if (ready <= 0) {
      // Still running after the limit: reap it later, report failure now.
      TheOpenerReaper().Adopt(pid, pidfd);
      return false;
    }
    close(pidfd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
