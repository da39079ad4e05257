/*
 * Runs the emulator's network side on one or more epoll threads. The first loop owns the listening
 * sockets: it deals TLS connections out to the loops in turn and keeps plain control and metadata
 * connections for itself. In a loop's turn, socket events, posted functions and due timers feed
 * bytes or calls to a connection's protocol object and mark the connection dirty; then the dirty
 * connections are pumped, and last the dead ones are freed. Loops share settings, counters and
 * connection records through one Shared object, where the settings are atomics and the records sit
 * behind a lock. Listen must build all the loops before Start launches threads, because an
 * accepting loop reads the loop list without a lock.
 */
#include "emulator/emuServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/qorHTTPStatus.h"
#include "emulator/emuServerLoop.h"

namespace emu {
namespace detail {

namespace {
// An epoll event carries either one of these tags or a connection's slot number. Slots are 32-bit,
// so they can never reach these values at the top of the 64-bit range.
constexpr uint64_t kWakeTag = ~uint64_t(0);
constexpr uint64_t kListenTag = ~uint64_t(0) - 1;
constexpr uint64_t kControlTag = ~uint64_t(0) - 2;
constexpr uint64_t kMetadataTag = ~uint64_t(0) - 3;
constexpr size_t kOutBound = 256 * 1024;  // stop producing while this much waits for the socket

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
std::string SysError(const std::string& What) { return What + ": " + std::strerror(errno); }
}  // namespace

// ---- connection ----

Conn::Conn(Loop& L, int Fd, emuSSLPtr Ssl, bool Control, uint64_t Id, std::string Peer, uint32_t Slot, uint32_t Gen,
           bool Metadata)
    : L(L),
      Fd(Fd),
      Ssl(std::move(Ssl)),
      Control(Control || Metadata),
      Metadata(Metadata),
      Id(Id),
      Peer(std::move(Peer)),
      Slot(Slot),
      Gen(Gen) {
  IdleSince = L.Now();
  // this-> matters: the plain name Ssl is the constructor's parameter, already moved from. A
  // connection without TLS has nothing to negotiate and speaks HTTP/1.1 at once; a TLS one has no
  // P until Handshake picks a protocol.
  if (!this->Ssl) P = MakeH1(*this);
}

// The protocol goes first because it works on this Conn. The descriptor stays open from Close
// until here, so its number cannot be given to a new socket while the current turn may still refer
// to this connection.
Conn::~Conn() {
  P.reset();
  Ssl.reset();
  if (Fd >= 0) close(Fd);
}

// Only marks the connection dead and takes it out of epoll and the counters; the loop destroys it
// at the end of the turn. Callers further up the stack may therefore still touch the object, but
// must check Dead before going on. A second call does nothing, so the counters drop once.
void Conn::Close(const char* By) {
  if (Dead) return;
  Dead = true;
  epoll_ctl(L.Epoll(), EPOLL_CTL_DEL, Fd, nullptr);
  // Mirrors Handshake, which counts a protocol only for TLS connections. One that dies before its
  // handshake ends has no P and only lowers OpenTLS.
  if (P && !Control) (P->IsH2() ? L.OpenH2 : L.OpenH1)--;
  L.OpenTLS -= Ssl ? 1 : 0;
  if (Rec) {
    std::lock_guard lock(L.S.RecordsLock);
    Rec->ClosedMs = L.S.SinceStart(L.Now());
    Rec->ClosedBy = By;
    L.S.OpenRecords.erase(Id);
    // The move leaves Rec null, so the Count methods do nothing from here on. The oldest closed
    // records are dropped once more than ClosedConnectionsKept are held.
    L.S.ClosedRecords.push_back(std::move(Rec));
    while (L.S.ClosedRecords.size() > L.S.O.ClosedConnectionsKept) L.S.ClosedRecords.pop_front();
  }
  L.Dead(*this);
}

void Conn::Begin() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Slot;
  if (epoll_ctl(L.Epoll(), EPOLL_CTL_ADD, Fd, &ev) != 0) Close();
}

void Conn::CountStream() {
  if (Rec) Rec->Streams.fetch_add(1, std::memory_order_relaxed);
}
void Conn::CountRefused() {
  if (Rec) Rec->Refused.fetch_add(1, std::memory_order_relaxed);
}
void Conn::OpenStreams(size_t N) {
  // A separate load and store is enough, since only the owning loop's thread writes the peak;
  // other threads just read it.
  if (Rec && N > Rec->PeakStreams.load(std::memory_order_relaxed)) Rec->PeakStreams.store(N, std::memory_order_relaxed);
}

// The Dirty flag keeps a connection from being queued twice in a turn. Pump clears it before
// working, so a connection marked again while it is pumped gets another pass in the same turn.
void Conn::MarkDirty() {
  if (Dirty || Dead) return;
  Dirty = true;
  L.Dirty(*this);
}

// Output readiness is watched only while a write is blocked: epoll is level-triggered here, and a
// socket with room to send would otherwise wake the loop without end. The early return saves a
// system call when nothing changes.
void Conn::Watch(bool WantOut) {
  if (WatchingOut == WantOut || Dead) return;
  WatchingOut = WantOut;
  epoll_event ev{};
  ev.events = EPOLLIN | (WantOut ? uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = Slot;
  epoll_ctl(L.Epoll(), EPOLL_CTL_MOD, Fd, &ev);
}

void Conn::AddTimer(Clock::time_point When, TimerKind Kind, uint64_t A, uint64_t B) {
  L.AddTimer(Timer{When, Slot, Gen, Kind, A, B});
}

// At most one idle timer per connection is pending. If one is already armed, only IdleSince moves,
// and RunTimers works out the rest of the wait when that timer fires, so busy connections do not
// fill the heap.
void Conn::BecameIdle() {
  IdleSince = L.Now();
  if (IdleTimerArmed) return;
  IdleTimerArmed = true;
  AddTimer(IdleSince + std::chrono::milliseconds(L.S.IdleMs.load(std::memory_order_relaxed)), TimerKind::Idle, 0, 0);
}

// Advances the TLS handshake as far as the socket allows; true once it is complete and P exists.
// When OpenSSL needs more from the socket it sets the matching watch and returns false, and the
// next event calls it again.
bool Conn::Handshake() {
  // SSL_get_error also looks at the thread's error queue, which all connections of this loop
  // share. An entry left by another connection would turn a harmless "try again" into a failure,
  // so the queue is emptied before each TLS call.
  ERR_clear_error();
  const int rc = SSL_do_handshake(Ssl.get());
  if (rc == 1) {
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(Ssl.get(), &alpn, &len);
    // The ALPN name is not null-terminated, hence the length test before the compare. A client
    // that negotiated nothing gives length 0 and gets HTTP/1.1.
    const bool h2 = len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    P = h2 ? MakeH2(*this) : MakeH1(*this);
    (h2 ? L.OpenH2 : L.OpenH1)++;
    if (Rec) {
      std::lock_guard lock(L.S.RecordsLock);
      Rec->Protocol = h2 ? "h2" : "http/1.1";
      Rec->ReadyMs = L.S.SinceStart(L.Now());
    }
    MarkDirty();  // the server's SETTINGS go first
    return true;
  }
  switch (SSL_get_error(Ssl.get(), rc)) {
    case SSL_ERROR_WANT_READ:
      Watch(false);
      return false;
    case SSL_ERROR_WANT_WRITE:
      Watch(true);
      return false;
    default:
      Close("handshake");
      return false;  // a client that gave up or does not trust our CA
  }
}

void Conn::Read() {
  // The bound keeps one fast sender from holding the loop's other connections back. Dead is tested
  // each round because OnBytes may close the connection.
  for (int i = 0; i < 16 && !Dead; ++i) {
    int n;
    if (Ssl) {
      ERR_clear_error();
      n = SSL_read(Ssl.get(), L.ReadBuf, sizeof L.ReadBuf);
      if (n <= 0) {
        const int e = SSL_get_error(Ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          Watch(true);
          return;
        }
        Close("client");
        return;
      }
    } else {
      n = static_cast<int>(read(Fd, L.ReadBuf, sizeof L.ReadBuf));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // Zero means the peer closed its side; it ends the connection just as a read error does.
      if (n <= 0) {
        Close("client");
        return;
      }
    }
    P->OnBytes(L.ReadBuf, static_cast<size_t>(n));
    MarkDirty();
    // A short read normally means the socket is drained. With TLS, decrypted bytes may still wait
    // inside OpenSSL, where epoll cannot see them, so those are read before leaving.
    if (static_cast<size_t>(n) < sizeof L.ReadBuf && !(Ssl && SSL_pending(Ssl.get()))) return;
  }
}

void Conn::OnEvent(uint32_t Events) {
  if (!P) {
    // Once the handshake completes, control falls through, so a request that arrived together with
    // the client's last handshake bytes is handled in this same event.
    if (!Handshake()) return;
  }
  if (Events & EPOLLOUT) {
    Flush();
    // Room in Out may let the protocol produce more, and a finished protocol may now be closed;
    // Pump does both.
    MarkDirty();
  }
  // Hang-ups and errors go through Read as well, so that the failing read reports them and closes
  // the connection.
  if (Events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read();
}

// Writes Out from OutPos until it is empty or the socket blocks. After a partial write OutPos
// remembers the place, and EPOLLOUT resumes from there. Out is cleared only when wholly sent, so
// the buffer is not shifted after each write.
void Conn::Flush() {
  while (!Dead && OutPos < Out.size()) {
    // SSL_write takes an int length, so one write is capped at 1 GiB.
    const size_t left = std::min<size_t>(Out.size() - OutPos, 1 << 30);
    int n;
    if (Ssl) {
      ERR_clear_error();
      n = SSL_write(Ssl.get(), Out.data() + OutPos, static_cast<int>(left));
      if (n <= 0) {
        const int e = SSL_get_error(Ssl.get(), n);
        if (e == SSL_ERROR_WANT_WRITE) {
          Watch(true);
          return;
        }
        if (e == SSL_ERROR_WANT_READ) return;
        Close();
        return;
      }
    } else {
      n = static_cast<int>(send(Fd, Out.data() + OutPos, left, MSG_NOSIGNAL));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        Watch(true);
        return;
      }
      if (n < 0) {
        Close();
        return;
      }
    }
    OutPos += static_cast<size_t>(n);
  }
  Out.clear();
  OutPos = 0;
  Watch(false);
}

// Alternates between letting the protocol fill Out and sending it, so a large reply passes through
// in pieces instead of being held in memory whole. It stops when the socket blocks or the protocol
// has no more to give.
void Conn::Pump() {
  Dirty = false;
  if (Dead || !P) return;
  for (int i = 0; i < 64; ++i) {
    // With 256 KiB or more unsent, Produce is not called at all; a slow client thus holds back its
    // own replies.
    const bool more = Out.size() - OutPos < kOutBound && P->Produce();
    Flush();
    if (Dead || OutPos < Out.size() || !more) break;
  }
  // A protocol that has finished is closed only after its last bytes, such as a final error or
  // GOAWAY, have gone to the socket.
  if (!Dead && OutPos == Out.size() && P->Finished()) Close(P->EndedBy());
}

// ---- loop ----

Loop::Loop(Shared& S, int Index) : S(S), Index(Index), FRandom(std::random_device{}()) {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FEpoll < 0 || FWake < 0) throw std::runtime_error(SysError("cannot make the emulator's event loop"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev);
  FNow = Clock::now();
}

Loop::~Loop() {
  FSlots.clear();
  if (ListenFd >= 0) close(ListenFd);
  if (ControlFd >= 0) close(ControlFd);
  if (MetadataFd >= 0) close(MetadataFd);
  close(FWake);
  close(FEpoll);
}

void Loop::Start() {
  auto add = [this](int Fd, uint64_t Tag) {
    if (Fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag;
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &ev);
  };
  add(ListenFd, kListenTag);
  add(ControlFd, kControlTag);
  add(MetadataFd, kMetadataTag);
  FThread = std::thread([this] { Run(); });
}

void Loop::Join() {
  if (!FThread.joinable()) return;
  // FStopping is a plain bool: setting it through Post means that only the loop's own thread
  // writes it, and the wake-up ends a wait that may have no timeout.
  Post([](Loop& L) { L.FStopping = true; });
  FThread.join();
}

void Loop::Post(std::function<void(Loop&)> Fn) {
  {
    std::lock_guard lock(FQueueLock);
    FQueue.push_back(std::move(Fn));
  }
  // The function is queued before the wake-up is written, so a loop that wakes is sure to find it.
  const uint64_t one = 1;
  if (write(FWake, &one, sizeof one) < 0) {
    // the counter is full, so the loop is already woken
  }
}

void Loop::AddTimer(const Timer& T) {
  FTimers.push_back(T);
  std::push_heap(FTimers.begin(), FTimers.end(), std::greater<>());
}

const std::string& Loop::Date() {
  const time_t now = time(nullptr);
  if (now != FDateSecond) {
    FDateSecond = now;
    tm t;
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    FDate = buf;
  }
  return FDate;
}

// Latency 50 with jitter 10 gives 40 to 60 ms. Latency 5 with jitter 10 can draw -5, which is
// raised to 0 before Hold is added, so jitter never shortens a requested hold.
std::chrono::milliseconds Loop::ReplyDelay(std::chrono::milliseconds Hold) {
  int64_t ms = S.LatencyMs.load(std::memory_order_relaxed);
  const int64_t j = S.JitterMs.load(std::memory_order_relaxed);
  if (j > 0) ms += std::uniform_int_distribution<int64_t>(-j, j)(FRandom);
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0)) + Hold;
}

// Takes ownership of Fd: it is closed here if TLS setup fails, and by the Conn otherwise. Must run
// on this loop's thread, since it changes the slot table without a lock.
void Loop::Adopt(int Fd, bool Control, uint64_t Id, std::string Peer, bool Metadata) {
  emuSSLPtr ssl;
  if (!Control) {
    ssl.reset(SSL_new(S.Ctx));
    if (!ssl || SSL_set_fd(ssl.get(), Fd) != 1) {
      close(Fd);
      return;
    }
    SSL_set_accept_state(ssl.get());
  }
  uint32_t slot;
  if (!FFree.empty()) {
    slot = FFree.back();
    FFree.pop_back();
  } else {
    slot = static_cast<uint32_t>(FSlots.size());
    FSlots.emplace_back();
    FGens.push_back(0);
  }
  // Noted now because ssl is moved into the Conn on the next line.
  const bool tls = static_cast<bool>(ssl);
  // Raising the slot's generation disowns timers left by its former connection. If slot 3 was used
  // with generation 1, the new connection gets 2, and RunTimers drops an old timer that still says
  // 1.
  FSlots[slot] =
      std::make_unique<Conn>(*this, Fd, std::move(ssl), Control, Id, std::move(Peer), slot, ++FGens[slot], Metadata);
  Conn& c = *FSlots[slot];
  if (tls) {
    OpenTLS++;
    c.Rec = std::make_shared<ConnRecord>();
    c.Rec->Id = Id;
    c.Rec->Peer = c.Peer;
    c.Rec->OpenedMs = S.SinceStart(FNow);
    std::lock_guard lock(S.RecordsLock);
    S.OpenRecords[Id] = c.Rec;
    S.PeakOpen = std::max(S.PeakOpen, S.OpenRecords.size());
  }
  // Held: the client's first flight waits in the socket, so the server's
  // answer to it leaves one latency later, as across a real distance.
  const auto hold = tls && S.HandshakeLatency.load(std::memory_order_relaxed) ? ReplyDelay(std::chrono::milliseconds(0))
                                                                              : std::chrono::milliseconds(0);
  // Until Begin runs, the socket is not in epoll, so nothing is read from it.
  if (hold.count() > 0)
    c.AddTimer(Clock::now() + hold, TimerKind::Begin, 0, 0);
  else
    c.Begin();
  // Counts as idle from the start, so the idle timer also ends a handshake that stalls. Begin may
  // already have closed the connection if epoll refused it.
  if (!c.Dead) c.BecameIdle();
}

void Loop::Accept(int Fd, bool Control, bool Metadata) {
  // At most 64 connections are taken per turn; the listening socket stays readable, so epoll
  // reports the rest on the next turn.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(Fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection the client already dropped
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    std::string peer = addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + std::to_string(port)
                                                  : std::string(host) + ":" + std::to_string(port);
    if (Control || Metadata) {
      Adopt(fd, true, ++S.ControlAccepted, std::move(peer), Metadata);
      continue;
    }
    const uint64_t id = ++S.Accepted;
    // Round robin over TLS connections only: with 4 loops, five in a row go to loops 0, 1, 2, 3
    // and 0.
    Loop& target = *S.Loops[FNextLoop++ % S.Loops.size()];
    if (&target == this) {
      Adopt(fd, false, id, std::move(peer));
    } else {
      target.Post([fd, id, peer = std::move(peer)](Loop& L) mutable { L.Adopt(fd, false, id, std::move(peer)); });
    }
  }
}

void Loop::RunTimers() {
  while (!FTimers.empty() && FTimers.front().When <= FNow) {
    std::pop_heap(FTimers.begin(), FTimers.end(), std::greater<>());
    const Timer t = FTimers.back();
    FTimers.pop_back();
    // The timer may have outlived its connection. Slot, generation and Dead are all checked before
    // the Conn is touched.
    if (t.Slot >= FSlots.size() || FGens[t.Slot] != t.Gen || !FSlots[t.Slot] || FSlots[t.Slot]->Dead) continue;
    Conn& c = *FSlots[t.Slot];
    if (t.Kind == TimerKind::Begin) {
      c.Begin();
      continue;
    }
    if (t.Kind == TimerKind::Idle) {
      c.IdleTimerArmed = false;
      if (c.P && c.P->Busy()) continue;  // armed again when it next falls idle
      const auto idle = std::chrono::milliseconds(S.IdleMs.load(std::memory_order_relaxed));
      // With a 180 s limit, a timer set at 0 s fires at 180 s. If a request ended at 100 s, only
      // 80 s have passed, so it is armed again for 280 s. The limit is read afresh here, so a
      // changed setting takes effect when the pending timer fires.
      if (FNow - c.IdleSince < idle) {
        c.IdleTimerArmed = true;
        c.AddTimer(c.IdleSince + idle, TimerKind::Idle, 0, 0);
        continue;
      }
      if (!c.P) {
        c.Close();  // a handshake that never ended
        continue;
      }
      c.P->IdleExpired();
    } else if (c.P) {
      c.P->OnTimer(t.Kind, t.A, t.B);
    }
    c.MarkDirty();
  }
}

void Loop::Run() {
  // A write to a socket the client closed fails with EPIPE here instead of
  // raising SIGPIPE; the process's own signals stay with its main thread.
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  epoll_event events[256];
  // Order within a turn matters. Events and timers come first, so that all the output they cause
  // is sent by one round of pumping, and dead connections are freed last, because FDirty and the
  // remaining events may still refer to them.
  while (!FStopping) {
    int timeout = -1;
    if (!FTimers.empty()) {
      const auto left = FTimers.front().When - Clock::now();
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int n = epoll_wait(FEpoll, events, 256, timeout);
    // One clock reading serves the whole turn; timers, idle times and records all use it through
    // Now.
    FNow = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t v;
        if (read(FWake, &v, sizeof v) < 0) {
          // nothing to read: another turn drained it
        }
        {
          std::lock_guard lock(FQueueLock);
          // The queue is swapped out so the functions run without the lock. They may then call
          // Post themselves, even on this loop; such a function runs on a later turn.
          FRunning.swap(FQueue);
        }
        for (auto& fn : FRunning) fn(*this);
        FRunning.clear();
      } else if (tag == kListenTag) {
        Accept(ListenFd, false);
      } else if (tag == kControlTag) {
        Accept(ControlFd, true);
      } else if (tag == kMetadataTag) {
        Accept(MetadataFd, false, true);
      } else if (tag < FSlots.size() && FSlots[tag] && !FSlots[tag]->Dead) {
        FSlots[tag]->OnEvent(events[i].events);
      }
    }
    RunTimers();
    // Indexed rather than iterated, because a push into FDirty may move the vector's storage.
    for (size_t i = 0; i < FDirty.size(); ++i) FDirty[i]->Pump();  // Pump may add more
    FDirty.clear();
    for (Conn* c : FDead) {
      const uint32_t slot = c->Slot;
      FSlots[slot].reset();
      FFree.push_back(slot);
    }
    FDead.clear();
  }
  // Closing before clearing moves the open records to the closed ones and settles the counters.
  // The two lists hold bare pointers into FSlots, so they are emptied first.
  ForEach([](Conn& C) { C.Close(); });
  FDirty.clear();
  FDead.clear();
  FSlots.clear();
}

const char* ReasonPhrase(int Status) {
  const char* phrase = qorHTTPReasonPhrase(Status);
  return *phrase ? phrase : "Status";
}

}  // namespace detail

// ---- server ----

struct emuServer::Impl {
  detail::Shared S;
  emuSSLCtxPtr Ctx;
  int Port = -1, ControlPort = -1, MetadataPort = -1;
  bool Running = false;
};

namespace {
int ListenOn(const std::string& Address, int Port, int& Bound) {
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  if (inet_pton(AF_INET, Address.c_str(), &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(Port));
    len = sizeof *a;
  } else if (inet_pton(AF_INET6, Address.c_str(), &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(Port));
    len = sizeof *a;
  } else {
    throw std::runtime_error("not an IP address to listen on: \"" + Address + "\" (give one such as 127.0.0.1)");
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(detail::SysError("cannot make a socket"));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string where = (family == AF_INET6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4096) != 0) {
    // The message is built before close, which could change errno.
    const std::string e = detail::SysError("cannot listen on " + where);
    close(fd);
    throw std::runtime_error(e + " (choose another port, or 0 for a free one)");
  }
  len = sizeof addr;
  // Asks the kernel for the port actually bound, which is the only way to learn it when Port is 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}
}  // namespace

emuServer::emuServer(emuServerOptions Options) : FImpl(std::make_unique<Impl>()) { FImpl->S.O = std::move(Options); }

emuServer::~emuServer() { Stop(); }

const emuServerOptions& emuServer::Options() const { return FImpl->S.O; }
int emuServer::Port() const { return FImpl->Port; }
int emuServer::ControlPort() const { return FImpl->ControlPort; }
int emuServer::MetadataPort() const { return FImpl->MetadataPort; }

void emuServer::Listen() {
  auto& S = FImpl->S;
  const auto& O = S.O;
  if (O.MaxStreams == 0) throw std::runtime_error("--max-streams must be at least 1");
  FImpl->Ctx = emuMakeServerContext(O.CertFile, O.KeyFile);
  // S.Ctx is a bare pointer that the loops use; Impl's Ctx owns the context.
  S.Ctx = FImpl->Ctx.get();
  S.LatencyMs = O.Latency.count();
  S.JitterMs = O.Jitter.count();
  S.IdleMs = O.IdleTimeout.count();
  S.HandshakeLatency = O.HandshakeLatency;
  int threads = O.Threads;
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 thread; 16 cores
  // give 8.
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  for (int i = 0; i < threads; ++i) S.Loops.push_back(std::make_unique<detail::Loop>(S, i));
  auto& first = *S.Loops.front();
  first.ListenFd = ListenOn(O.BindAddress, O.Port, FImpl->Port);
  if (O.ControlPort >= 0) first.ControlFd = ListenOn("127.0.0.1", O.ControlPort, FImpl->ControlPort);
  if (O.MetadataPort >= 0) first.MetadataFd = ListenOn(O.MetadataBind, O.MetadataPort, FImpl->MetadataPort);
}

void emuServer::Start(emuService& Service) {
  auto& S = FImpl->S;
  if (S.Loops.empty()) Listen();
  S.Service = &Service;
  // The service gets its control before any thread runs, so it is in place by the first request.
  S.Service->SetTransport(Control());
  for (auto& l : S.Loops) l->Start();
  FImpl->Running = true;
}

void emuServer::Stop() {
  if (!FImpl->Running) return;
  FImpl->Running = false;
  for (auto& l : FImpl->S.Loops) l->Join();
  // Freed only after every thread has been joined, because a loop that is still running may post
  // an accepted connection to any other.
  FImpl->S.Loops.clear();
}

// The functions handed out keep a bare pointer to Impl, so they must not be called once the server
// is destroyed.
emuTransportControl emuServer::Control() {
  emuTransportControl c;
  Impl* impl = FImpl.get();
  // Returns before the work is done: each loop handles its own connections when it runs the posted
  // function. Plain ports are left out, as are connections still in their handshake, which have no
  // protocol to say goodbye with.
  c.GoAwayAll = [impl](bool Graceful) {
    for (auto& l : impl->S.Loops)
      l->Post([Graceful](detail::Loop& L) {
        L.ForEach([Graceful](detail::Conn& C) {
          if (C.Control || !C.P) return;
          C.P->GoAway(Graceful);
          C.MarkDirty();
        });
      });
  };
  c.SetLatency = [impl](std::chrono::milliseconds Base, std::chrono::milliseconds Jitter) {
    impl->S.LatencyMs = Base.count();
    impl->S.JitterMs = Jitter.count();
  };
  c.SetIdleTimeout = [impl](std::chrono::milliseconds Idle) { impl->S.IdleMs = Idle.count(); };
  c.ConnectionsJson = [impl] {
    // The counters are read one by one without a lock, so the sums may mix slightly different
    // moments. "open" includes connections still in their handshake, so it can exceed h2 plus
    // http1.
    int64_t h2 = 0, h1 = 0, tls = 0;
    for (auto& l : impl->S.Loops) {
      h2 += l->OpenH2;
      h1 += l->OpenH1;
      tls += l->OpenTLS;
    }
    return "{\"accepted\":" + std::to_string(impl->S.Accepted.load()) + ",\"open\":" + std::to_string(tls) +
           ",\"h2\":" + std::to_string(h2) + ",\"http1\":" + std::to_string(h1) +
           ",\"threads\":" + std::to_string(impl->S.Loops.size()) +
           ",\"latency_ms\":" + std::to_string(impl->S.LatencyMs.load()) +
           ",\"jitter_ms\":" + std::to_string(impl->S.JitterMs.load()) +
           ",\"handshake_latency\":" + (impl->S.HandshakeLatency.load() ? "true" : "false") +
           ",\"idle_timeout_ms\":" + std::to_string(impl->S.IdleMs.load()) +
           ",\"now_ms\":" + std::to_string(impl->S.SinceStart(detail::Clock::now())) + "}";
  };
  // Lists records with an id above Since, so a caller can pass the last id it saw: with ids 3, 5,
  // 6 and 8, Since 5 gives 6 and 8. The lock is held until the text is built, because the loops
  // change times and texts under it.
  c.ConnectionRecordsJson = [impl](uint64_t Since) {
    auto& S = impl->S;
    std::vector<std::shared_ptr<detail::ConnRecord>> all;
    std::string out;
    std::lock_guard lock(S.RecordsLock);
    for (auto& r : S.ClosedRecords)
      if (r->Id > Since) all.push_back(r);
    for (auto it = S.OpenRecords.upper_bound(Since); it != S.OpenRecords.end(); ++it) all.push_back(it->second);
    // Closed records are kept in the order they closed, not by id, so the merged list needs
    // sorting.
    std::sort(all.begin(), all.end(), [](const auto& A, const auto& B) { return A->Id < B->Id; });
    out = "{\"now_ms\":" + std::to_string(S.SinceStart(detail::Clock::now())) +
          ",\"peak_open\":" + std::to_string(S.PeakOpen) + ",\"connections\":[";
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& r = *all[i];
      auto ms = [](int64_t V) { return V < 0 ? std::string("null") : std::to_string(V); };
      // Adds quotes but no escaping, so the stored texts must not contain characters that JSON
      // would need escaped.
      auto text = [](const std::string& V) { return V.empty() ? std::string("null") : "\"" + V + "\""; };
      out += std::string(i ? "," : "") + "\n{\"connection\":" + std::to_string(r.Id) + ",\"peer\":\"" + r.Peer +
             "\",\"protocol\":" + text(r.Protocol) + ",\"opened_ms\":" + std::to_string(r.OpenedMs) +
             ",\"ready_ms\":" + ms(r.ReadyMs) + ",\"closed_ms\":" + ms(r.ClosedMs) +
             ",\"closed_by\":" + text(r.ClosedBy) + ",\"streams\":" + std::to_string(r.Streams.load()) +
             ",\"peak_streams\":" + std::to_string(r.PeakStreams.load()) +
             ",\"refused\":" + std::to_string(r.Refused.load()) + "}";
    }
    return out + "]}";
  };
  c.ClearConnectionRecords = [impl] {
    std::lock_guard lock(impl->S.RecordsLock);
    impl->S.ClosedRecords.clear();
    // The peak restarts from the connections open now, not from 0, since those still count.
    impl->S.PeakOpen = impl->S.OpenRecords.size();
  };
  c.SetHandshakeLatency = [impl](bool On) { impl->S.HandshakeLatency = On; };
  return c;
}

// Splits the text where stod stops: "250ms" gives 250 and "ms", and "1.5s" gives 1500 ms. A bare
// number is accepted only if it is 0. The unit must match exactly, so "250 ms" is refused for its
// space.
std::chrono::milliseconds emuParseDuration(const std::string& Text) {
  size_t used = 0;
  double v = -1;
  try {
    v = std::stod(Text, &used);
  } catch (...) {
    used = 0;
  }
  const std::string unit = Text.substr(used);
  double ms = -1;
  if (used > 0 && v >= 0) {
    if (unit == "ms")
      ms = v;
    else if (unit == "s")
      ms = v * 1000;
    else if (unit == "m" || unit == "min")
      ms = v * 60000;
    else if (unit == "h")
      ms = v * 3600000;
    else if (unit.empty() && v == 0)
      ms = 0;
  }
  // ms is still -1 if the number or unit was not understood, so this one test also catches
  // negative numbers and NaN. The upper bound keeps the cast below in range.
  if (ms < 0 || ms > 1e12)
    throw std::runtime_error("not a duration: \"" + Text + "\" (write a number with ms, s, m or h, e.g. 250ms or 3m)");
  // Adding 0.5 rounds to the nearest millisecond: 0.4ms becomes 0 and 0.6ms becomes 1.
  return std::chrono::milliseconds(static_cast<int64_t>(ms + 0.5));
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> emuParseLatency(const std::string& Text) {
  // For "50ms+-10ms" the separator is found at 4, so the parts are "50ms" and "10ms". The first
  // entry is the two-byte UTF-8 form of ±, and strlen counts bytes, as find does.
  for (const char* sep : {"\xC2\xB1", "+-", "+/-"}) {
    const size_t at = Text.find(sep);
    if (at != std::string::npos)
      return {emuParseDuration(Text.substr(0, at)), emuParseDuration(Text.substr(at + std::strlen(sep)))};
  }
  return {emuParseDuration(Text), std::chrono::milliseconds(0)};
}

}  // namespace emu
