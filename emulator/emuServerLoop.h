// Inside the transport: a loop per thread (epoll, a command queue woken by an
// eventfd, a timer heap), the connections it owns, and the protocol each
// connection speaks once TLS has chosen it. Only a loop's own thread touches
// its connections; other threads reach them through Post.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emuServer.h"
#include "emulator/emuTLS.h"

namespace emu::detail {

using Clock = std::chrono::steady_clock;

class Loop;
class Conn;

// One accepted connection of the TLS port, as the control API reports it.
// Its loop writes the counts; the times and texts change under the table's
// lock. Times are its loop's turn (as requests' ServerMs are), so a request
// never seems to come before the handshake that carried it.
struct ConnRecord {
  uint64_t Id = 0;
  std::string Peer, Protocol, ClosedBy;
  int64_t OpenedMs = 0, ReadyMs = -1, ClosedMs = -1;
  std::atomic<uint64_t> Streams{0}, Refused{0}, PeakStreams{0};
};

// What every loop reads; the atomics change at run time through the control.
struct Shared {
  emuServerOptions O;
  emuService* Service = nullptr;
  SSL_CTX* Ctx = nullptr;
  std::atomic<int64_t> LatencyMs{0}, JitterMs{0}, IdleMs{0};
  std::atomic<bool> HandshakeLatency{false};
  std::atomic<uint64_t> Accepted{0}, ControlAccepted{0};
  std::vector<std::unique_ptr<Loop>> Loops;
  const Clock::time_point Start = Clock::now();
  std::mutex RecordsLock;
  std::map<uint64_t, std::shared_ptr<ConnRecord>> OpenRecords;
  size_t PeakOpen = 0;  // the most TLS connections open at once, since start or the last reset
  std::deque<std::shared_ptr<ConnRecord>> ClosedRecords;
  int64_t SinceStart(Clock::time_point T) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(T - Start).count();
  }
};

enum class TimerKind : uint8_t { Idle, Stream, GoAwayFinal, Begin };

struct Timer {
  Clock::time_point When;
  uint32_t Slot;
  uint32_t Gen;
  TimerKind Kind;
  uint64_t A, B;
  bool operator>(const Timer& R) const { return When > R.When; }
};

// The protocol a connection speaks. Its output goes to Conn::Out; it asks
// its connection to close through Conn::Close (now) or Finished (once the
// output is written).
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual void OnBytes(const uint8_t* Data, size_t Size) = 0;
  // Appends what is ready to be written; true while more waits behind a
  // bound on the output.
  virtual bool Produce() = 0;
  virtual void OnTimer(TimerKind Kind, uint64_t A, uint64_t B) = 0;
  virtual bool Busy() const = 0;  // a request is open: not idle
  virtual void GoAway(bool Graceful) = 0;
  virtual void IdleExpired() = 0;
  virtual bool Finished() const = 0;
  virtual bool IsH2() const = 0;
  // Who ended it once Finished: "client" (its GOAWAY or Connection: close) or "server".
  virtual const char* EndedBy() const = 0;
};

class Conn {
 public:
  Conn(Loop& L, int Fd, emuSSLPtr Ssl, bool Control, uint64_t Id, std::string Peer, uint32_t Slot, uint32_t Gen,
       bool Metadata = false);
  ~Conn();

  Loop& L;
  const int Fd;
  emuSSLPtr Ssl;        // none on the control port
  const bool Control;   // a plain port of our own: control, or metadata
  const bool Metadata;  // the metadata port (Control too)
  const uint64_t Id;
  const std::string Peer;
  const uint32_t Slot, Gen;
  std::unique_ptr<Protocol> P;
  std::shared_ptr<ConnRecord> Rec;  // the TLS port's connections only
  std::string Out;
  size_t OutPos = 0;
  bool Dead = false;
  bool Dirty = false;
  bool WatchingOut = false;
  bool IdleTimerArmed = false;
  Clock::time_point IdleSince;

  void OnEvent(uint32_t Events);
  void Close(const char* By = "server");  // at once, whatever is unwritten; By: who ended it, for the records
  void MarkDirty();                       // written at the end of this turn of the loop
  void Pump();
  void BecameIdle();  // the last open request ended
  void AddTimer(Clock::time_point When, TimerKind Kind, uint64_t A, uint64_t B);
  void Begin();         // starts reading (a held handshake's time has come)
  void CountStream();   // a request taken on it
  void CountRefused();  // a stream refused above the limit
  void OpenStreams(size_t N);

 private:
  bool Handshake();
  void Read();
  void Flush();
  void Watch(bool Out);
};

class Loop {
 public:
  Loop(Shared& S, int Index);
  ~Loop();
  Shared& S;
  const int Index;

  void Start();
  void Join();
  // Runs Fn on this loop's thread.
  void Post(std::function<void(Loop&)> Fn);
  void Adopt(int Fd, bool Control, uint64_t Id, std::string Peer, bool Metadata = false);
  void AddTimer(const Timer& T);
  Clock::time_point Now() const { return FNow; }
  // The current HTTP date, made once a second.
  const std::string& Date();
  std::chrono::milliseconds ReplyDelay(std::chrono::milliseconds Hold);
  void Dirty(Conn& C) { FDirty.push_back(&C); }
  void Dead(Conn& C) { FDead.push_back(&C); }
  int Epoll() const { return FEpoll; }
  template <class F>
  void ForEach(F Fn) {
    for (auto& c : FSlots)
      if (c && !c->Dead) Fn(*c);
  }

  // Listening sockets, on loop 0 only.
  int ListenFd = -1, ControlFd = -1, MetadataFd = -1;
  std::atomic<int64_t> OpenH2{0}, OpenH1{0}, OpenTLS{0};
  uint8_t ReadBuf[65536];

 private:
  void Run();
  void Accept(int Fd, bool Control, bool Metadata = false);
  void RunTimers();

  int FEpoll = -1, FWake = -1;
  std::thread FThread;
  std::mutex FQueueLock;
  std::vector<std::function<void(Loop&)>> FQueue, FRunning;
  bool FStopping = false;
  std::vector<std::unique_ptr<Conn>> FSlots;
  std::vector<uint32_t> FGens, FFree;
  std::vector<Timer> FTimers;  // a heap, soonest first
  std::vector<Conn*> FDirty, FDead;
  Clock::time_point FNow;
  time_t FDateSecond = 0;
  std::string FDate;
  std::minstd_rand FRandom;
  size_t FNextLoop = 0;
};

std::unique_ptr<Protocol> MakeH2(Conn& C);
std::unique_ptr<Protocol> MakeH1(Conn& C);

// A reason phrase for an HTTP/1.1 status line.
const char* ReasonPhrase(int Status);

}  // namespace emu::detail
