#pragma once
// The TCP driver: the one link of a client (http/qorTCP_Link.h) and who
// moves its bytes. It runs the connect (dial, proxy, TLS) on the calling
// thread, then owns one I/O thread that reads the socket and writes what is
// queued, through one inbox; a synchronous caller may drive one exchange
// itself. It knows nothing of the protocol above: what a read brings and how
// the link ends go to the owner's TqorTCPDriverEvents.
//
// Threads and what each may touch:
// - Caller threads set the host and port (while no connect runs) and call
//   SetActive / Connect / Disconnect / AddCommand / AddBytes. SetActive(true)
//   runs the whole connect (dial, proxy, TLS handshake, LinkUp) on the
//   calling thread, then publishes the link to the I/O thread.
// - The I/O thread (started by the first connect or command, joined by
//   Shutdown) reads, writes and closes a published link; only a driving
//   caller (below) reads and writes it besides, never closes it. Its one
//   inbox holds, in order, the commands (a tcmActive runs a connect on it),
//   the bytes to write and the closes: bytes queued before a close go out
//   first. Shutdown puts the terminate ahead of everything; the bytes still
//   queued then go out with the close, best effort, and the commands are
//   dropped. It runs LinkRead, LinkEnded, LinkClosed, LinkCommandDone (a
//   tcmNone command only wakes it for that: the owner's own work on this
//   thread) and the throttle's waits. With no socket open it sleeps on its
//   eventfd until the inbox or a new socket wakes it.
// - A driving caller (BeginDrive ... EndDrive, a synchronous request with
//   nothing else in flight) reads the published link itself and writes the
//   bytes at the head of the inbox, so that its exchange needs no hand-over
//   to the I/O thread and back; it runs LinkRead, LinkWritten and LinkEnded
//   on its own thread. Meanwhile the I/O thread leaves the socket out of its
//   poll (it still runs the inbox and writes for other threads) and takes it
//   back after a short linger with no drive, or as soon as another thread
//   queues something; so back-to-back drives do not wake it, and what the
//   server sends between them is still read within that linger. Closes stay
//   with the I/O thread. Who reads is the drive state (TqorTCPDriveState).
// - Timer threads: the heartbeat's calls LinkHeartBeat; the watchdog's only
//   queues tcmActive. Each starts when its timer is first enabled and is
//   joined by Shutdown.
// Locks (ranked, http/qorLockRanks.h): FLock (the link pointer, connect
// state, host and port, and the inbox), the traffic log's lock and each
// timer's lock are innermost: none is held while another lock is taken, an
// event of the owner runs, or a thread is joined. FLinkLock is held for each
// use of the link (a read, a write with the taking of its bytes from the
// inbox, the close), so one thread at a time touches the TLS session; it
// takes FLock inside and is not held while an event runs. FDriveLock is held
// by whoever reads and feeds: the I/O thread for a read, a driving caller
// for its whole drive; it is only ever tried, never waited for, and ranks
// first, as the owner's events run under it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qorTimer.h"
#include "http/qorLockRanks.h"
#include "http/qorTCP_Link.h"
#include "http/qorTCP_Options.h"

// Who reads the link, and how far along it is. Every change goes through
// TqorTCPDriver::MoveState, which checks it against qorTCPDriveMoveAllowed.
enum TqorTCPDriveState : int {
  dsNoLink,     // no link published
  dsStarting,   // published; the owner's LinkUp runs, nobody reads yet
  dsIOReads,    // the I/O thread reads the socket as it becomes readable
  dsIOPolls,    // ... and has it in its poll now: a drive must wake it
  dsDriven,     // a caller drives: it reads, the I/O thread keeps out
  dsLingering,  // a drive ended; the I/O thread keeps out until the linger ends or work comes
  dsStopped,    // reading ended (the peer closed, or a read failed); the close is to come
  dsClosing,    // a close is queued for the link: not active, takes no new bytes
};
const char* qorTCPDriveStateName(TqorTCPDriveState State);
bool qorTCPDriveMoveAllowed(TqorTCPDriveState From, TqorTCPDriveState To);

// What the driver asks of its owner. Called with no lock of the driver held
// (the drive lock aside, for the reads), on the thread named.
class TqorTCPDriverEvents {
 public:
  virtual ~TqorTCPDriverEvents() = default;
  // The link is up, on the connecting thread; nobody reads it yet.
  virtual void LinkUp() = 0;
  // The bytes one read brought (the I/O thread, or a driving caller).
  virtual void LinkRead(const char* Data, size_t Size) = 0;
  // Size bytes of what was queued have been written (same threads).
  virtual void LinkWritten(size_t Size) = 0;
  // Reading ended: the peer closed in order (lePeerClosed), or a read (or
  // LinkRead) failed. Unless the owner holds a session (SetSessionUp), the
  // driver closes the link after.
  virtual void LinkEnded(TqorLinkEnding How, const std::string& Message, const Exception* E) = 0;
  // A connect, a write or a command failed.
  virtual void LinkFailed(const std::string& Message, const Exception* E) = 0;
  // The link has closed (I/O thread).
  virtual void LinkClosed() = 0;
  // The I/O thread ran a tcmActive / tcmNotActive command, or took a tcmNone.
  virtual void LinkCommandDone(TqorTCPCommands Command, bool Succeeded) = 0;
  virtual void LinkHeartBeat() {}
  // One connect attempt's bound in ms (0: the platform's).
  virtual int LinkConnectBound() const = 0;
};

class TqorTCPDriver {
 public:
  // Opens a link for the connect (a test puts one of its own in).
  using TLinkOpener = std::function<std::unique_ptr<TqorTCPLinkIO>()>;

  // Sender is what the SSL handlers are called with.
  TqorTCPDriver(const TqorTCPClient_Options& Options, TqorTCPDriverEvents& Events, TqorPersistent* Sender);
  ~TqorTCPDriver();
  TqorTCPDriver(const TqorTCPDriver&) = delete;
  TqorTCPDriver& operator=(const TqorTCPDriver&) = delete;

  std::string Host() const;
  void SetHost(const std::string& V);
  int Port() const;
  void SetPort(int V);

  // A link is published and no close is queued for it.
  bool Active() const;
  // True connects in the calling thread and never raises; false closes.
  void SetActive(bool Value);
  bool Connect(int aTimeout);
  bool Disconnect(int aTimeout);
  void AddCommand(TqorTCPCommands aCommand);
  void AddBytes(std::string ABytes) { QueueBytes(ABytes, false); }
  // AddBytes that leaves Bytes empty, holding a buffer already written out
  // when there is one: a steady flow of writes allocates nothing.
  void TakeBytes(std::string& Bytes) { QueueBytes(Bytes, true); }
  // Closes the link: at once on the I/O thread, else by asking it to.
  void CloseSocket();

  // The owner holds a session over the link (set as it makes one, cleared
  // once its end is handled): what Connect and Disconnect wait for.
  void SetSessionUp(bool Value);
  bool SessionUp() const;
  // Waits (bounded) until the session is gone, its end handled; at once on
  // the I/O thread, which would do that handling.
  bool WaitSessionGone(int aTimeout);

  std::string ConnectFailure() const;
  void SetConnectFailure(const std::string& Cause);
  std::string NegotiatedALPN() const;
  int WatchDogTicks() const { return FWatchDogTicks.load(); }
  bool WatchDogRunning() const;
  TqorTCPLogIntercept& LogIntercept() { return FLog; }
  int64_t LastReceiveTick() const { return FLastReceiveTick.load(); }
  bool InIOThread() const;
  bool Destroying() const { return FDestroying.load(); }
  TqorTCPDriveState State() const { return FState.load(); }

  // The calling thread takes the link for one exchange of its own: true when
  // it could at once (a link being read, no read running on the I/O thread,
  // no other drive; never on the I/O thread). Until EndDrive it calls
  // DriveStep, and no other thread reads the link.
  bool BeginDrive();
  // Writes what heads the inbox, then waits up to TimeoutMs for the link and
  // feeds what one read brings. False once the link has gone (closed, or
  // failed: that end is reported as the I/O thread would).
  bool DriveStep(int TimeoutMs);
  void EndDrive();
  // From inside LinkRead: writes the bytes that head the inbox at once
  // rather than after the read is handled; false when writing failed.
  bool WriteQueuedBytes() { return DriveWrites(); }

  void StartHeartBeat();
  void StopHeartBeat();
  void StopWatchDog();
  // Stops the timers and the I/O thread; the owner calls it before it goes.
  void Shutdown();

  // For tests: how links are opened, and the linger after a drive.
  void SetLinkOpener(TLinkOpener Opener) { FOpenLink = std::move(Opener); }
  void SetDriveLinger(int Ms) { FDriveLingerMs.store(Ms); }

 private:
  using Link = TqorTCPLinkIO;
  struct Command {
    enum TOp { opCommand, opClose, opTerminate };
    TqorTCPCommands Kind = tcmNone;
    std::string Bytes;
    TOp Op = opCommand;
    uint64_t LinkNumber = 0;  // of the link a close is for
  };
  // What TakeFront found at the head of the inbox.
  enum TFront { frNone, frWritten, frFailed, frCommand };

  // The one setter of the state: From to To when it is From now.
  bool MoveState(TqorTCPDriveState From, TqorTCPDriveState To);
  // MoveState from whichever of From the state is now.
  bool MoveStateFrom(std::initializer_list<TqorTCPDriveState> From, TqorTCPDriveState To);
  bool Reading() const;

  // Connect steps (qorTCP_DriverConnect.cpp).
  std::unique_ptr<Link> OpenLink();
  void ArmIntercepts();
  void PublishLink(std::unique_ptr<Link> L);
  void ConnectFailed(const std::string& Cause, const Exception& E);
  void StartWatchDog();

  // I/O (qorTCP_Driver.cpp).
  void IOLoop();
  // Polls the wake-up, the linger and (when the I/O thread reads it) the
  // socket; true when the socket is readable.
  bool PollIO(const std::shared_ptr<Link>& L);
  void RunCommands();
  void RunCommand(Command& Cmd);
  // Writes the head of the inbox when it is bytes, under the link lock; a
  // command is handed out in Cmd when Commands is set, else left for the
  // I/O thread, as is everything behind it.
  TFront TakeFront(bool Commands, Command& Cmd);
  bool DriveWrites();
  // Reuse: Bytes is left with the spare buffer (TakeBytes).
  void QueueBytes(std::string& Bytes, bool Reuse);
  void WriteAll(const std::string& Bytes, bool Closing = false);
  void ReadAvailable();
  // Feeds one read's bytes of the link numbered Number; false when that
  // link has gone or closes.
  bool Feed(uint64_t Number, const char* Data, size_t Size);
  // The link numbered Number is still the published one, no close queued.
  bool StillOpen(uint64_t Number) const;
  void CloseNow();
  void ReadError(const std::string& Message, TqorLinkEnding How = leFailed, const Exception* E = nullptr);
  void EnsureIOThread();
  void Wake();
  // Ends the linger after a drive, as work for the I/O thread has come.
  void EndYield();
  void SetLinger(int Ms);
  // Holds the I/O thread back by the throttle's rate (woken by a close).
  void Throttle(size_t Bytes);

  const TqorTCPClient_Options& FOptions;
  TqorTCPDriverEvents& FEvents;
  TqorPersistent* const FSender;
  TLinkOpener FOpenLink;

  std::atomic<TqorTCPDriveState> FState{dsNoLink};
  mutable TqorRankedMutex FLock{lrTCPState, "TqorTCPDriver::FLock"};
  TqorRankedCondition FStateChanged;
  std::string FHost;
  int FPort = 80;
  // The published link, used under FLinkLock; a driving caller keeps it
  // alive while it polls.
  std::shared_ptr<Link> FLink;
  bool FConnecting = false;
  bool FSessionUp = false;
  // Published links are numbered, so that a close queued for one cannot end
  // the next, and a reader can tell its link is still there without a lock
  // (written under FLock).
  std::atomic<uint64_t> FLinkNumber{0};
  std::string FALPN;
  std::string FConnectFailure;
  // The I/O thread's one inbox: the caller's commands, bytes to write, and
  // the closes and the terminate, in the order they are to happen (FLock).
  std::deque<Command> FCommands;
  std::string FSpareBytes;       // a written buffer for TakeBytes to hand back (FLock)
  bool FCommandRunning = false;  // the I/O thread runs a command taken from the inbox (FLock)
  bool FIOStop = false;          // the terminate has run; the I/O thread's own

  TqorRankedMutex FLinkLock{lrLink, "TqorTCPDriver::FLinkLock"};
  TqorRankedMutex FDriveLock{lrDrive, "TqorTCPDriver::FDriveLock"};
  std::atomic<std::thread::id> FDriver{};  // the driving caller
  std::vector<char> FDriveBuffer;          // the driver's, under FDriveLock
  std::atomic<int> FDriveLingerMs;
  int FLingerFd = -1;     // ends the I/O thread's linger after a drive
  int FDriveWakeFd = -1;  // tells a driving caller the link has gone
  int FWakeFd = -1;
  std::thread FIOThread;
  std::atomic<std::thread::id> FIOThreadId{};
  std::atomic<bool> FDestroying{false};
  std::atomic<int64_t> FLastReceiveTick{0};

  TqorTCPLogIntercept FLog;
  std::unique_ptr<TqorTimer> FHeartBeatTimer;
  std::unique_ptr<TqorTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogApplies{false};
  std::atomic<int> FWatchDogTicks{0};
  std::atomic<int> FThrottleBitsPerSec{0};  // of the current connection; 0 = off
};
