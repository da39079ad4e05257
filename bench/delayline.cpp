// A delay line for the benchmarks at a distance: listens on a loopback port,
// forwards each connection to a server, and holds every chunk it reads for
// the one-way delay before writing it on, in each direction, in order. One
// epoll thread, a timer for the next chunk due and no sleep, so no
// connection waits for another, and no limit on the bandwidth beyond what
// it holds (a direction over --max-held bytes stops reading until it drains).
// A new connection's first bytes to the server wait one more round trip, as
// the client would have waited for TCP's handshake at that distance.
//
// delayline --listen HOST:PORT --to HOST:PORT --delay-ms MS [--max-held BYTES]
// Prints "READY <port>" once it listens (PORT 0: a free one) and runs until
// killed; a problem with one connection closes that one alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

[[noreturn]] void Die(const std::string& What) {
  std::fprintf(stderr, "delayline: %s: %s\n", What.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage(const std::string& Why) {
  std::fprintf(stderr,
               "delayline: %s\nusage: delayline --listen HOST:PORT --to HOST:PORT --delay-ms MS "
               "[--max-held BYTES]\n",
               Why.c_str());
  std::exit(2);
}

sockaddr_in Address(const std::string& Text) {
  const size_t colon = Text.rfind(':');
  if (colon == std::string::npos) Usage("want HOST:PORT, got " + Text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  char* end = nullptr;
  const long port = std::strtol(Text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) Usage("bad port in " + Text);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, Text.substr(0, colon).c_str(), &a.sin_addr) != 1) Usage("want an IPv4 address: " + Text);
  return a;
}

void NoDelay(int Fd) {
  const int one = 1;
  ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a connection: what is due to be written to its fd.
struct TSide {
  int Fd = -1;
  std::string Out;  // released, not yet written
  size_t OutPos = 0;
  bool Readable = false, Writable = false;
  bool ReadEnd = false;      // its peer closed: nothing more to read from it
  bool ShutPending = false;  // the other side's end is due: shut down once Out is written
  bool Shut = false;
  size_t Held = 0;      // bytes on their way to this side (queued and in Out)
  TimePoint LastDue{};  // keeps the order when a due time is raised
};

struct TLink {
  uint64_t Id = 0;
  TSide Side[2];  // 0: the client, 1: the server
  TimePoint Accepted;
  bool ToServerYet = false;
  bool Connected = false;
};

struct TChunk {
  TimePoint Due;
  uint64_t Seq;
  uint64_t Link;
  int To;
  std::string Data;  // empty: the end of the stream
  bool operator>(const TChunk& O) const { return Due != O.Due ? Due > O.Due : Seq > O.Seq; }
};

class TDelayLine {
 public:
  TDelayLine(const sockaddr_in& Listen, const sockaddr_in& To, std::chrono::microseconds Delay, size_t MaxHeld)
      : FTo(To), FDelay(Delay), FMaxHeld(MaxHeld) {
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    FTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FEpoll < 0 || FTimer < 0 || FListen < 0) Die("cannot set up");
    const int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(FListen, reinterpret_cast<const sockaddr*>(&Listen), sizeof Listen) != 0) Die("cannot bind");
    if (::listen(FListen, 4096) != 0) Die("cannot listen");
    Watch(FListen, EPOLLIN, kListenTag);
    Watch(FTimer, EPOLLIN, kTimerTag);
  }

  int Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }

  [[noreturn]] void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) Handle(events[i]);
      Release();
      ArmTimer();
    }
  }

 private:
  static constexpr uint64_t kListenTag = 0, kTimerTag = 1;
  // Tags of a connection's fds: its id * 2 + side.
  static uint64_t Tag(uint64_t Link, int Side) { return Link * 2 + static_cast<uint64_t>(Side); }

  void Watch(int Fd, uint32_t Events, uint64_t Tag) {
    epoll_event e{};
    e.events = Events;
    e.data.u64 = Tag;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &e) != 0) Die("epoll_ctl");
  }

  void Handle(const epoll_event& E) {
    if (E.data.u64 == kListenTag) return Accept();
    if (E.data.u64 == kTimerTag) {
      uint64_t ticks;
      (void)!::read(FTimer, &ticks, sizeof ticks);
      return;
    }
    const auto it = FLinks.find(E.data.u64 / 2);
    if (it == FLinks.end()) return;
    TLink& l = *it->second;
    const int s = static_cast<int>(E.data.u64 % 2);
    if (s == 1 && !l.Connected && (E.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(l.Side[1].Fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Drop(l);
      l.Connected = true;
    }
    if (E.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) l.Side[s].Readable = true;
    if (E.events & EPOLLOUT) l.Side[s].Writable = true;
    if (!ReadFrom(l, s)) return;
    if (!Flush(l, s)) return;
  }

  void Accept() {
    for (;;) {
      const int c = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or a connection that went before it was taken
      }
      const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (u < 0) {
        ::close(c);
        continue;
      }
      NoDelay(c);
      NoDelay(u);
      auto l = std::make_unique<TLink>();
      l->Id = FNextLink++;
      l->Accepted = Clock::now();
      l->Side[0].Fd = c;
      l->Side[1].Fd = u;
      if (::connect(u, reinterpret_cast<const sockaddr*>(&FTo), sizeof FTo) == 0)
        l->Connected = true;
      else if (errno != EINPROGRESS) {
        std::fprintf(stderr, "delayline: cannot connect to the server: %s\n", std::strerror(errno));
        ::close(c);
        ::close(u);
        continue;
      }
      const uint32_t ev = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      Watch(c, ev, Tag(l->Id, 0));
      Watch(u, ev, Tag(l->Id, 1));
      FLinks.emplace(l->Id, std::move(l));
    }
  }

  // Reads what side S has, each read a chunk due after the delay on the
  // other side. False when the connection was dropped.
  bool ReadFrom(TLink& L, int S) {
    TSide& from = L.Side[S];
    TSide& to = L.Side[1 - S];
    while (from.Readable && !from.ReadEnd && to.Held < FMaxHeld) {
      const ssize_t n = ::read(from.Fd, FBuffer, sizeof FBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          from.Readable = false;
          break;
        }
        Drop(L);
        return false;
      }
      if (n == 0) from.ReadEnd = true;
      TimePoint due = std::max(Clock::now() + FDelay, to.LastDue);
      // The client would have waited a round trip for TCP's handshake.
      if (S == 0 && !L.ToServerYet) due = std::max(due, L.Accepted + 3 * FDelay);
      if (S == 0) L.ToServerYet = true;
      to.LastDue = due;
      to.Held += static_cast<size_t>(n);
      FQueue.push(TChunk{due, FSeq++, L.Id, 1 - S, std::string(FBuffer, static_cast<size_t>(n))});
    }
    return true;
  }

  // Writes what is due to side S; shuts it down once its peer's end came
  // and all is written; removes the connection when both ends are done.
  bool Flush(TLink& L, int S) {
    TSide& to = L.Side[S];
    if (S == 1 && !L.Connected) return true;
    while (to.Writable && to.OutPos < to.Out.size()) {
      // A peer that went away is that connection's end, not the line's (no SIGPIPE).
      const ssize_t n = ::send(to.Fd, to.Out.data() + to.OutPos, to.Out.size() - to.OutPos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          to.Writable = false;
          break;
        }
        Drop(L);
        return false;
      }
      to.OutPos += static_cast<size_t>(n);
      to.Held -= static_cast<size_t>(n);
    }
    if (to.OutPos == to.Out.size()) {
      to.Out.clear();
      to.OutPos = 0;
      if (to.ShutPending && !to.Shut) {
        ::shutdown(to.Fd, SHUT_WR);
        to.Shut = true;
      }
    }
    if (L.Side[0].Shut && L.Side[1].Shut) {
      Drop(L);
      return false;
    }
    // Room again: read what the other side has waiting.
    if (to.Held < FMaxHeld) return ReadFrom(L, 1 - S);
    return true;
  }

  void Drop(TLink& L) {
    ::close(L.Side[0].Fd);
    ::close(L.Side[1].Fd);
    FLinks.erase(L.Id);
  }

  // Hands every chunk now due to its side.
  void Release() {
    const TimePoint now = Clock::now();
    while (!FQueue.empty() && FQueue.top().Due <= now) {
      TChunk c = std::move(const_cast<TChunk&>(FQueue.top()));
      FQueue.pop();
      const auto it = FLinks.find(c.Link);
      if (it == FLinks.end()) continue;
      TSide& to = it->second->Side[c.To];
      if (c.Data.empty())
        to.ShutPending = true;
      else
        to.Out += c.Data;
      Flush(*it->second, c.To);
    }
  }

  void ArmTimer() {
    itimerspec t{};
    if (!FQueue.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(FQueue.top().Due.time_since_epoch()).count();
      // steady_clock is CLOCK_MONOTONIC; 0 would disarm, so at least 1 ns.
      t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      t.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1;
    }
    if (::timerfd_settime(FTimer, TFD_TIMER_ABSTIME, &t, nullptr) != 0) Die("timerfd_settime");
  }

  sockaddr_in FTo;
  std::chrono::microseconds FDelay;
  size_t FMaxHeld;
  int FEpoll = -1, FTimer = -1, FListen = -1;
  uint64_t FNextLink = 1, FSeq = 0;
  std::unordered_map<uint64_t, std::unique_ptr<TLink>> FLinks;
  std::priority_queue<TChunk, std::vector<TChunk>, std::greater<TChunk>> FQueue;
  char FBuffer[256 * 1024];
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to;
  double delayMs = -1;
  size_t maxHeld = size_t(64) << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage(flag + " wants a value");
    const std::string value = argv[++i];
    if (flag == "--listen")
      listen = value;
    else if (flag == "--to")
      to = value;
    else if (flag == "--delay-ms")
      delayMs = std::atof(value.c_str());
    else if (flag == "--max-held")
      maxHeld = std::strtoull(value.c_str(), nullptr, 10);
    else
      Usage("unknown flag " + flag);
  }
  if (listen.empty() || to.empty() || delayMs < 0) Usage("--listen, --to and --delay-ms are needed");
  if (maxHeld == 0) Usage("--max-held wants a positive number of bytes");
  auto line = std::make_unique<TDelayLine>(Address(listen), Address(to),
                                           std::chrono::microseconds(static_cast<long long>(delayMs * 1000)), maxHeld);
  std::printf("READY %d\n", line->Port());
  std::fflush(stdout);
  line->Run();
}
