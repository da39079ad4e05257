#include "oauth/qorOAuth_Listener.h"

// The feature macros come with the library (pkg-config); they must match it.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "common/qorHTTPStatus.h"
#include "common/qorMask.h"
#include "common/qorOpenSSL.h"
#include "common/qorTrafficLog.h"
#include "oauth/qorHTTP_OAuth_Client.h"

std::string qorHTMLEscape(std::string_view Text) {
  std::string out;
  for (char c : Text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
// Closes the listening socket whether or not the accept loop has started
// yet, so that a stop right after a start cannot be lost.
template <class Base>
class TStoppableServer : public Base {
 public:
  using Base::Base;
  void ForceStop() {
    const socket_t s = this->svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }
  // httplib listens with a backlog of 5; a browser's burst of speculative
  // connections must not push the redirect's SYN into a retransmission.
  void RaiseBacklog() {
    const socket_t s = this->svr_sock_.load();
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }
};

// cpp-httplib writes with send() without MSG_NOSIGNAL, and OpenSSL's socket
// BIO with write(): a browser that has reset the connection would raise
// SIGPIPE. A library must not change the host's disposition, so the
// listener's threads keep SIGPIPE blocked and take a pending one off.
void BlockSIGPIPE() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
void DrainSIGPIPE() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
}

// httplib's Server constructor sets SIGPIPE to SIG_IGN for the whole process:
// the host's disposition is saved before it and put back after it. The lock
// keeps two listeners that start at once from saving each other's SIG_IGN.
class TKeepSIGPIPE {
 public:
  TKeepSIGPIPE() : FGuard(Lock()) { sigaction(SIGPIPE, nullptr, &FSaved); }
  ~TKeepSIGPIPE() { sigaction(SIGPIPE, &FSaved, nullptr); }
  TKeepSIGPIPE(const TKeepSIGPIPE&) = delete;
  TKeepSIGPIPE& operator=(const TKeepSIGPIPE&) = delete;

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> FGuard;
  struct sigaction FSaved {};
};

// Connection threads on demand: a connection that sits on a thread waiting
// for its request never keeps a later one waiting. Threads above Min end
// after IdleLimit without work.
class TElasticTaskQueue : public httplib::TaskQueue {
 public:
  TElasticTaskQueue(size_t Min, size_t Max, std::chrono::milliseconds IdleLimit)
      : FMin(Min), FMax(Max), FIdleLimit(IdleLimit) {}
  ~TElasticTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> Fn) override {
    std::lock_guard lock(FLock);
    JoinFinished();
    FJobs.push_back(std::move(Fn));
    if (FIdle < FJobs.size() && FThreads.size() < FMax) {
      const size_t id = FNextId++;
      FThreads.emplace(id, std::thread([this, id] { Run(id); }));
    } else {
      FWake.notify_one();
    }
  }

  void shutdown() override {
    std::map<size_t, std::thread> threads;
    {
      std::lock_guard lock(FLock);
      FShutdown = true;
      FWake.notify_all();
      threads.swap(FThreads);
    }
    for (auto& [id, t] : threads)
      if (t.joinable()) t.join();
    std::lock_guard lock(FLock);
    JoinFinished();
  }

 private:
  void Run(size_t Id) {
    BlockSIGPIPE();
    std::unique_lock lock(FLock);
    for (;;) {
      ++FIdle;
      const bool woken = FWake.wait_for(lock, FIdleLimit, [this] { return FShutdown || !FJobs.empty(); });
      --FIdle;
      if (!FJobs.empty()) {
        auto job = std::move(FJobs.front());
        FJobs.pop_front();
        lock.unlock();
        job();
        DrainSIGPIPE();
        lock.lock();
        continue;
      }
      if (FShutdown) return;  // shutdown() joins us
      if (!woken && FThreads.size() > FMin) {
        // Retire: a later enqueue or shutdown joins this thread.
        auto it = FThreads.find(Id);
        FFinished.push_back(std::move(it->second));
        FThreads.erase(it);
        return;
      }
    }
  }
  // Under FLock. The threads in FFinished have left Run or are about to.
  void JoinFinished() {
    for (auto& t : FFinished)
      if (t.joinable()) t.join();
    FFinished.clear();
  }

  const size_t FMin, FMax;
  const std::chrono::milliseconds FIdleLimit;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;
  std::map<size_t, std::thread> FThreads;
  std::vector<std::thread> FFinished;
  size_t FNextId = 0;
  size_t FIdle = 0;
  bool FShutdown = false;
};
}  // namespace

struct TqorOAuthHTTPServer::Listener {
  std::unique_ptr<httplib::Server> Server;
  std::function<void()> Stop;
  std::function<void()> RaiseBacklog;
  std::thread Thread;
  std::string IP;
  int Port = 0;
  std::string Password;  // read by the key's password callback
};

namespace {
thread_local const TqorOAuthHTTPServer* tHandlerOwner = nullptr;

}  // namespace

TqorOAuthHTTPServer::TqorOAuthHTTPServer(THandler Handler) : FHandler(std::move(Handler)) {}

TqorOAuthHTTPServer::~TqorOAuthHTTPServer() { Shutdown(); }

void TqorOAuthHTTPServer::SetLog(bool Enabled, const std::string& FileName) {
  std::lock_guard lock(FLogLock);
  FLogEnabled = Enabled;
  FLogFileName = FileName;
}

int TqorOAuthHTTPServer::DefaultPort() const {
  std::lock_guard lock(FLock);
  return FDefaultPort;
}

void TqorOAuthHTTPServer::SetDefaultPort(int Value) {
  std::lock_guard lock(FLock);
  FDefaultPort = Value;
}

void TqorOAuthHTTPServer::SetSSL(bool Value) {
  std::lock_guard lock(FLock);
  FSSL = Value;
}

void TqorOAuthHTTPServer::SetSSLOptions(const TqorHTTPOAuthSSL_Options& Value) {
  std::lock_guard lock(FLock);
  if (!FSSLOptions) FSSLOptions = std::make_unique<TqorHTTPOAuthSSL_Options>();
  FSSLOptions->Assign(Value);
}

void TqorOAuthHTTPServer::AddBinding(const std::string& IP, int Port) {
  std::lock_guard lock(FLock);
  FBindings.push_back({IP, Port});
}

void TqorOAuthHTTPServer::ClearBindings() {
  std::lock_guard lock(FLock);
  FBindings.clear();
}

size_t TqorOAuthHTTPServer::BindingCount() const {
  std::lock_guard lock(FLock);
  return FBindings.size();
}

int TqorOAuthHTTPServer::BindingPort(size_t Index) const {
  std::lock_guard lock(FLock);
  return FBindings.at(Index).Port;
}

int TqorOAuthHTTPServer::FirstBindingPort() const {
  std::lock_guard lock(FLock);
  return FBindings.empty() ? -1 : FBindings.front().Port;
}

bool TqorOAuthHTTPServer::Active() const {
  std::lock_guard lock(FLock);
  return FActive;
}

bool TqorOAuthHTTPServer::InHandler() const { return tHandlerOwner == this; }

void TqorOAuthHTTPServer::Close() {
  std::lock_guard lock(FLock);
  auto listeners = std::move(FListeners);
  FListeners.clear();
  FActive = false;
  for (auto& l : listeners) {
    l->Stop();
    FRetired.push_back(std::move(l));
  }
}

void TqorOAuthHTTPServer::Shutdown() {
  std::unique_lock lock(FLock);
  Deactivate(lock);
  JoinRetired(lock);
}

std::vector<std::string> TqorOAuthHTTPServer::DecodeQuery(std::string_view Query) { return qorDecodeQuery(Query); }

std::string TqorOAuthHTTPServer::MaskTarget(std::string_view Target) { return qorMaskTarget(Target); }

void TqorOAuthHTTPServer::Log(const char* Kind, const std::string& Text) {
  std::lock_guard lock(FLogLock);
  if (!FLogEnabled || FLogFileName.empty()) return;
  // A log that cannot be written never fails a sign-in.
  TqorTrafficLog::Append(FLogFileName, Kind, Text);
}

namespace {

using TListener = TqorOAuthHTTPServer::Listener;

// The TLS context of a listener from Opts: certificate, key, trust and
// checks; what failed goes to Error. Password is the key's, kept by the
// listener for the password callback.
std::function<bool(SSL_CTX&)> TLSSetup(const TqorHTTPOAuthSSL_Options& Opts, std::string& Error,
                                       std::string* Password) {
  return [&Opts, &Error, Password](SSL_CTX& ctx) {
    qorApplyTLSVersion(ctx, Opts.Version());
    SSL_CTX_set_default_passwd_cb(&ctx, qorKeyPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(&ctx, Password);
    if (SSL_CTX_use_certificate_chain_file(&ctx, Opts.CertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, Opts.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
      Error = "certificate or key cannot be used: " + qorOpenSSLErrors();
      return false;
    }
    if (!Opts.RootCertFile().empty() &&
        SSL_CTX_load_verify_locations(&ctx, Opts.RootCertFile().c_str(), nullptr) != 1) {
      Error = "root certificate cannot be loaded: " + qorOpenSSLErrors();
      return false;
    }
    if (Opts.VerifyCertificate()) SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (Opts.VerifyDepth() > 0) SSL_CTX_set_verify_depth(&ctx, Opts.VerifyDepth());
    if (!Opts.OpenSSL_Options().CurveList().empty() &&
        SSL_CTX_set1_groups_list(&ctx, Opts.OpenSSL_Options().CurveList().c_str()) != 1) {
      Error = "curve list cannot be used: " + qorOpenSSLErrors();
      return false;
    }
    return true;
  };
}

template <class S>
void Adopt(TListener& L, std::unique_ptr<TStoppableServer<S>> Server) {
  L.Stop = [s = Server.get()] { s->ForceStop(); };
  L.RaiseBacklog = [s = Server.get()] { s->RaiseBacklog(); };
  L.Server = std::move(Server);
}

void MakeTLSServer(TListener& L, const TqorHTTPOAuthSSL_Options* SSLOptions) {
  TqorHTTPOAuthSSL_Options opts;
  if (SSLOptions) opts.Assign(*SSLOptions);
  if (opts.CertFile().empty() || opts.KeyFile().empty())
    throw Exception("The local server needs a certificate and a key file for TLS.");
  L.Password = opts.Password();
  std::string error;
  std::unique_ptr<TStoppableServer<httplib::SSLServer>> server;
  {
    TKeepSIGPIPE keep;
    server = std::make_unique<TStoppableServer<httplib::SSLServer>>(TLSSetup(opts, error, &L.Password));
  }
  if (!server->is_valid())
    throw Exception("The local server cannot start TLS: " + (error.empty() ? qorOpenSSLErrors() : error));
  Adopt(L, std::move(server));
}

void MakePlainServer(TListener& L) {
  std::unique_ptr<TStoppableServer<httplib::Server>> server;
  {
    TKeepSIGPIPE keep;
    server = std::make_unique<TStoppableServer<httplib::Server>>();
  }
  Adopt(L, std::move(server));
}

void TuneServer(httplib::Server& Svr) {
  // Browsers open speculative connections that stay idle: threads are
  // added while connections wait for their request, so a held
  // connection never delays the redirect. httplib owns and deletes the
  // queue it is given.
  Svr.new_task_queue = [] { return new TElasticTaskQueue(4, 256, std::chrono::seconds(5)); };
  // A request comes in one piece over loopback; a connection that sends
  // nothing gives its thread back soon.
  Svr.set_read_timeout(2);
  // Idle keep-alive connections end soon, so a stop is not held up by them.
  Svr.set_keep_alive_timeout(1);
  // SO_REUSEADDR only (no SO_REUSEPORT: nobody may share our port), and
  // the socket is not inherited by the browser we start. Connections
  // that send nothing stay with the kernel for a while instead of
  // reaching the accept loop (TCP_DEFER_ACCEPT).
  Svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int deferSeconds = 10;
    setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
  });
}

// Binds to IP and Port (0: any free one) and listens on a thread of its
// own; the listener's Port is the one bound.
void BindAndListen(TListener& L, const std::string& IP, int Port) {
  httplib::Server& svr = *L.Server;
  int port = Port;
  if (port == 0) {
    port = svr.bind_to_any_port(IP);
    if (port < 0) throw Exception(qorFormat("Could not bind the local server to %s.", IP.c_str()));
  } else if (!svr.bind_to_port(IP, port)) {
    throw Exception(qorFormat("Could not bind the local server to %s:%d.", IP.c_str(), port));
  }
  L.RaiseBacklog();
  L.Port = port;
  httplib::Server* s = L.Server.get();
  // The connection threads it starts inherit the blocked SIGPIPE.
  L.Thread = std::thread([s] {
    BlockSIGPIPE();
    s->listen_after_bind();
    DrainSIGPIPE();
  });
}

}  // namespace

void TqorOAuthHTTPServer::Route(httplib::Server& Svr) {
  Svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    TqorHTTPServerContext ctx;
    ctx.RemoteIP = req.remote_addr;
    ctx.RemotePort = req.remote_port;
    // What the handler reads and what the log shows come from one reading.
    TqorRequestTarget target = qorReadRequestTarget(req.target);
    TqorHTTPServerRequestInfo info;
    info.Command = req.method;
    info.Target = req.target;
    info.Document = std::move(target.Document);
    info.Params = std::move(target.Params);
    Log("Recv", qorEscapeControls(req.method) + " " + target.LogText);
    TqorHTTPServerResponseInfo resp;
    tHandlerOwner = this;
    try {
      FHandler(ctx, info, resp);
    } catch (const std::exception& e) {
      resp.ResponseNo = 500;
      resp.ContentText = qorHTMLEscape(e.what());
    } catch (...) {
      resp.ResponseNo = 500;
      resp.ContentText = "Unknown error";
    }
    tHandlerOwner = nullptr;
    res.status = resp.ResponseNo;
    std::string body = resp.ContentText;
    if (body.empty())
      body = "<html><body><b>" + std::to_string(resp.ResponseNo) + " " + qorHTTPReasonPhrase(resp.ResponseNo) +
             "</b></body></html>";
    res.set_content(body, "text/html; charset=utf-8");
    // After a stop from this handler, end the connection with this answer.
    if (!Active()) res.set_header("Connection", "close");
    Log("Sent", std::to_string(resp.ResponseNo));
    return httplib::Server::HandlerResponse::Handled;
  });
}

std::unique_ptr<TqorOAuthHTTPServer::Listener> TqorOAuthHTTPServer::StartListener(const Binding& B) {
  if (B.IP.empty()) throw Exception("The local server address must not be empty.");
  auto l = std::make_unique<Listener>();
  l->IP = B.IP;
  if (FSSL)
    MakeTLSServer(*l, FSSLOptions.get());
  else
    MakePlainServer(*l);
  TuneServer(*l->Server);
  Route(*l->Server);
  BindAndListen(*l, B.IP, B.Port);
  return l;
}

void TqorOAuthHTTPServer::SetActive(bool Value) {
  std::unique_lock lock(FLock);
  if (!Value) {
    Deactivate(lock);
    return;
  }
  if (FActive) return;
  JoinRetired(lock);
  std::vector<std::unique_ptr<Listener>> started;
  try {
    for (const auto& b : FBindings) started.push_back(StartListener(b));
  } catch (...) {
    for (auto& l : started) l->Stop();
    for (auto& l : started)
      if (l->Thread.joinable()) l->Thread.join();
    throw;
  }
  for (size_t i = 0; i < started.size(); ++i) FBindings[i].Port = started[i]->Port;
  FListeners = std::move(started);
  FActive = true;
}

void TqorOAuthHTTPServer::Deactivate(std::unique_lock<std::mutex>& Lock) {
  auto listeners = std::move(FListeners);
  FListeners.clear();
  FActive = false;
  // Closing the listening sockets never waits.
  for (auto& l : listeners) l->Stop();
  if (InHandler()) {
    // Our own connection thread: its answer goes out once the handler
    // returns; the threads are joined by a later start or the destructor.
    for (auto& l : listeners) FRetired.push_back(std::move(l));
    return;
  }
  Lock.unlock();
  for (auto& l : listeners)
    if (l->Thread.joinable()) l->Thread.join();
  Lock.lock();
}

void TqorOAuthHTTPServer::JoinRetired(std::unique_lock<std::mutex>& Lock) {
  if (InHandler()) return;
  auto retired = std::move(FRetired);
  FRetired.clear();
  Lock.unlock();
  for (auto& l : retired)
    if (l->Thread.joinable()) l->Thread.join();
  Lock.lock();
}
