// The driver's I/O: the drive state, the inbox, the I/O thread's loop, the
// reads and writes of the link, the drives of a caller and the close.

#include "http/qorTCP_Driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/qorDateTime.h"

namespace {

// The largest written buffer kept for reuse: a little over the HTTP/2
// side's output bound, so that a usual flush fits.
constexpr size_t kSpareBytesLimit = 256 * 1024;

constexpr unsigned Bit(TqorTCPDriveState S) { return 1u << S; }

// Where each state may go.
constexpr unsigned kMoves[] = {
    /* dsNoLink    */ Bit(dsStarting),
    /* dsStarting  */ Bit(dsIOReads) | Bit(dsClosing) | Bit(dsNoLink),
    /* dsIOReads   */ Bit(dsIOPolls) | Bit(dsDriven) | Bit(dsStopped) | Bit(dsClosing) | Bit(dsNoLink),
    /* dsIOPolls   */ Bit(dsIOReads) | Bit(dsDriven) | Bit(dsStopped) | Bit(dsClosing) | Bit(dsNoLink),
    /* dsDriven    */ Bit(dsLingering) | Bit(dsStopped) | Bit(dsClosing) | Bit(dsNoLink),
    /* dsLingering */ Bit(dsIOReads) | Bit(dsDriven) | Bit(dsStopped) | Bit(dsClosing) | Bit(dsNoLink),
    /* dsStopped   */ Bit(dsClosing) | Bit(dsNoLink),
    /* dsClosing   */ Bit(dsNoLink),
};

}  // namespace

const char* qorTCPDriveStateName(TqorTCPDriveState State) {
  static const char* const names[] = {"dsNoLink", "dsStarting",  "dsIOReads", "dsIOPolls",
                                      "dsDriven", "dsLingering", "dsStopped", "dsClosing"};
  return State >= dsNoLink && State <= dsClosing ? names[State] : "(no state)";
}

bool qorTCPDriveMoveAllowed(TqorTCPDriveState From, TqorTCPDriveState To) {
  return From >= dsNoLink && From <= dsClosing && (kMoves[From] & Bit(To)) != 0;
}

bool TqorTCPDriver::MoveState(TqorTCPDriveState From, TqorTCPDriveState To) {
#if PELLUCAST_CHECK_LOCK_RANKS
  if (!qorTCPDriveMoveAllowed(From, To)) {
    std::fprintf(stderr, "Drive state broken: %s to %s is no allowed move\n", qorTCPDriveStateName(From),
                 qorTCPDriveStateName(To));
    std::abort();
  }
#endif
  return FState.compare_exchange_strong(From, To);
}

bool TqorTCPDriver::MoveStateFrom(std::initializer_list<TqorTCPDriveState> From, TqorTCPDriveState To) {
  for (;;) {
    const TqorTCPDriveState now = FState.load();
    bool listed = false;
    for (auto s : From) listed = listed || s == now;
    if (!listed) return false;
    if (MoveState(now, To)) return true;
  }
}

bool TqorTCPDriver::Reading() const {
  const TqorTCPDriveState s = FState.load();
  return s == dsIOReads || s == dsIOPolls || s == dsDriven || s == dsLingering;
}

bool TqorTCPDriver::InIOThread() const { return std::this_thread::get_id() == FIOThreadId.load(); }

void TqorTCPDriver::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

void TqorTCPDriver::SetLinger(int Ms) {
  itimerspec t{};
  t.it_value.tv_sec = Ms / 1000;
  t.it_value.tv_nsec = static_cast<long>(Ms % 1000) * 1000000L;
  // A zero linger would disarm the timer: the shortest one instead.
  if (Ms <= 0) t.it_value.tv_nsec = 1;
  ::timerfd_settime(FLingerFd, 0, &t, nullptr);
}

void TqorTCPDriver::EnsureIOThread() {
  std::lock_guard lock(FLock);
  if (FIOThread.joinable() || FDestroying.load()) return;
  FIOThread = std::thread([this] { IOLoop(); });
  // Named, so that tools (and tests) can tell its CPU time from the others'.
  pthread_setname_np(FIOThread.native_handle(), "pellucast-io");
  FIOThreadId.store(FIOThread.get_id());
}

// ---------------------------------------------------------------- inbox

void TqorTCPDriver::AddCommand(TqorTCPCommands aCommand) {
  {
    std::lock_guard lock(FLock);
    FCommands.push_back({aCommand, {}});
  }
  if (aCommand == tcmActive) EnsureIOThread();
  EndYield();
}

void TqorTCPDriver::EndYield() {
  // Work from another thread: the run of drives is over.
  MoveState(dsLingering, dsIOReads);
  Wake();
}

void TqorTCPDriver::QueueBytes(std::string& Bytes, bool Reuse) {
  if (Bytes.empty()) return;
  bool wasEmpty;
  {
    std::lock_guard lock(FLock);
    wasEmpty = FCommands.empty();
    // Consecutive writes travel as one item, so the I/O thread writes once.
    if (!wasEmpty && FCommands.back().Kind == tcmWriteBytes) {
      FCommands.back().Bytes += Bytes;
    } else {
      FCommands.push_back({tcmWriteBytes, std::move(Bytes)});
      if (Reuse) Bytes.swap(FSpareBytes);
    }
    Bytes.clear();
  }
  // Commands already waiting have woken the I/O thread, or it queued them
  // itself and looks at the queue again before it waits; a driving caller
  // writes what it queued itself.
  if (wasEmpty && !InIOThread() && FDriver.load() != std::this_thread::get_id()) EndYield();
}

TqorTCPDriver::TFront TqorTCPDriver::TakeFront(bool Commands, Command& Cmd) {
  std::string failure;
  {
    std::lock_guard linkLock(FLinkLock);
    {
      std::lock_guard lock(FLock);
      if (FCommands.empty() || FCommandRunning) return frNone;
      const Command& head = FCommands.front();
      const bool bytes = head.Op == Command::opCommand && head.Kind == tcmWriteBytes;
      if (!bytes && !Commands) return frNone;
      Cmd = std::move(FCommands.front());
      FCommands.pop_front();
      if (!bytes) {
        FCommandRunning = true;
        return frCommand;
      }
    }
    // Taken and written under the link lock: the inbox's order is the wire's.
    try {
      WriteAll(Cmd.Bytes);
    } catch (const Exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    const Exception e(failure);
    FEvents.LinkFailed(e.what(), &e);
    return frFailed;
  }
  const size_t written = Cmd.Bytes.size();
  {
    // The buffer goes back for the next TakeBytes; one that a rare large
    // flush grew is let go.
    std::lock_guard lock(FLock);
    if (FSpareBytes.capacity() < Cmd.Bytes.capacity() && Cmd.Bytes.capacity() <= kSpareBytesLimit)
      FSpareBytes.swap(Cmd.Bytes);
  }
  try {
    FEvents.LinkWritten(written);
  } catch (const Exception& e) {
    FEvents.LinkFailed(e.what(), &e);
    return frFailed;
  }
  return frWritten;
}

void TqorTCPDriver::RunCommands() {
  for (;;) {
    Command cmd;
    const TFront front = TakeFront(true, cmd);
    if (front == frNone) return;
    if (front != frCommand) continue;
    struct Done {
      TqorTCPDriver& D;
      ~Done() {
        std::lock_guard lock(D.FLock);
        D.FCommandRunning = false;
      }
    } done{*this};
    try {
      RunCommand(cmd);
    } catch (const Exception& e) {
      FEvents.LinkFailed(e.what(), &e);
    }
    if (FIOStop) return;
  }
}

void TqorTCPDriver::RunCommand(Command& Cmd) {
  if (Cmd.Op == Command::opTerminate) {
    CloseNow();
    FIOStop = true;
    return;
  }
  if (Cmd.Op == Command::opClose) {
    bool current;
    {
      std::lock_guard lock(FLock);
      current = FLink && FLinkNumber.load() == Cmd.LinkNumber;
    }
    if (current) CloseNow();
    return;
  }
  switch (Cmd.Kind) {
    case tcmActive: {
      const bool had = SessionUp();
      bool ok = had;
      if (!had) ok = Connect(10000);
      FEvents.LinkCommandDone(tcmActive, ok && !had);
      break;
    }
    case tcmNotActive: {
      const bool had = SessionUp();
      bool ok = false;
      if (had) ok = Disconnect(10000);
      FEvents.LinkCommandDone(tcmNotActive, ok && had);
      break;
    }
    case tcmWriteBytes:
    case tcmNone:
      // A wake-up with no socket work: the owner's turn.
      FEvents.LinkCommandDone(tcmNone, true);
      break;
  }
}

// ---------------------------------------------------------------- I/O thread

void TqorTCPDriver::IOLoop() {
  for (;;) {
    RunCommands();
    if (FIOStop) return;
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(FLock);
      if (FLink && Reading()) link = FLink;
    }
    // Announced before looking at the link, as BeginDrive moves the state
    // before it looks at the poll: either the drive sees the socket in this
    // poll and wakes the thread, or the thread sees the drive.
    if (link && !MoveState(dsIOReads, dsIOPolls) && FState.load() != dsIOPolls) link.reset();
    bool pending = false;
    if (link) {
      std::lock_guard linkLock(FLinkLock);
      pending = link->HasPending();
    }
    if (!pending && !PollIO(link)) continue;
    MoveState(dsIOPolls, dsIOReads);
    ReadAvailable();
    if (FIOStop) return;
  }
}

bool TqorTCPDriver::PollIO(const std::shared_ptr<Link>& L) {
  {
    std::lock_guard lock(FLock);
    if (!FCommands.empty()) {
      MoveState(dsIOPolls, dsIOReads);
      return false;
    }
  }
  // With no socket to read the loop waits for the inbox alone, not spins.
  const int fd = L ? L->Fd() : -1;
  char drain[8];
  pollfd p[3] = {{FWakeFd, POLLIN, 0}, {FLingerFd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int rc = ::poll(p, 3, -1);
  MoveState(dsIOPolls, dsIOReads);
  if (rc < 0 && errno != EINTR) {
    // The loop's own descriptors failed: nothing more can wake it.
    FIOStop = true;
    return false;
  }
  for (int at : {0, 1}) {
    if (!(p[at].revents & POLLIN)) continue;
    while (::read(p[at].fd, drain, sizeof drain) > 0) {
    }
  }
  // The linger after the last drive is over (the queuing thread ends it
  // when work comes first).
  if (p[1].revents & POLLIN) MoveState(dsLingering, dsIOReads);
  return fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR));
}

// Under the link lock.
void TqorTCPDriver::WriteAll(const std::string& Bytes, bool Closing) {
  Link* link;
  {
    std::lock_guard lock(FLock);
    link = FLink.get();
  }
  if (!link) return;  // no link: nothing to write to
  // Bytes queued before a close go out, but a close does not wait long for them.
  const bool closing = Closing || FState.load() == dsClosing;
  const int limit = closing ? 1000 : FOptions.WriteTimeout() > 0 ? FOptions.WriteTimeout() : 10000;
  size_t done = 0;
  while (done < Bytes.size() || link->Pending()) {
    const Link::TResult r = done < Bytes.size() ? link->Send(Bytes.data() + done, Bytes.size() - done) : link->Flush();
    switch (r.Status) {
      case Link::lsDone:
        done += r.Bytes;
        Throttle(r.Bytes);
        break;
      case Link::lsWantRead:
      case Link::lsWantWrite:
        if (!link->Wait(r.Status == Link::lsWantWrite ? POLLOUT : POLLIN, limit)) throw Exception("Write timed out.");
        break;
      case Link::lsClosed:
      case Link::lsFailed:
        throw Exception("Write failed: " + r.Detail);
    }
  }
}

bool TqorTCPDriver::StillOpen(uint64_t Number) const {
  // A close moves the state to dsClosing or dsNoLink before the next link
  // takes a new number.
  const TqorTCPDriveState s = FState.load();
  return s != dsClosing && s != dsNoLink && FLinkNumber.load() == Number;
}

bool TqorTCPDriver::Feed(uint64_t Number, const char* Data, size_t Size) {
  FLastReceiveTick.store(qorTickCountMs());
  Throttle(Size);
  try {
    FEvents.LinkRead(Data, Size);
  } catch (const Exception& e) {
    ReadError(e.what(), leFailed, &e);
    return false;
  }
  return StillOpen(Number);
}

void TqorTCPDriver::ReadAvailable() {
  // A caller that drives the link reads it; this thread keeps out.
  std::unique_lock drive(FDriveLock, std::try_to_lock);
  if (!drive) return;
  std::shared_ptr<Link> link;
  uint64_t number;
  {
    std::lock_guard lock(FLock);
    link = FLink;
    number = FLinkNumber.load();
  }
  if (!link) return;
  char buf[65536];
  for (;;) {
    Link::TResult r(Link::lsClosed);
    {
      std::lock_guard linkLock(FLinkLock);
      if (FLink != link) return;
      r = link->Receive(buf, sizeof buf);
    }
    if (r.Status == Link::lsWantRead || r.Status == Link::lsWantWrite) return;
    if (r.Status == Link::lsClosed) return ReadError("Connection Closed Gracefully.", lePeerClosed);
    if (r.Status == Link::lsFailed) return ReadError("Read failed: " + r.Detail);
    if (!Feed(number, buf, r.Bytes)) return;
    // Flush what the owner answered before reading on; a queued command
    // may close the link meanwhile.
    RunCommands();
    if (!StillOpen(number)) return;
  }
}

void TqorTCPDriver::ReadError(const std::string& Message, TqorLinkEnding How, const Exception* E) {
  {
    std::lock_guard lock(FLock);
    MoveStateFrom({dsIOReads, dsIOPolls, dsDriven, dsLingering}, dsStopped);
  }
  const Exception e(Message);
  const bool session = SessionUp();
  // The owner closes its session (and so the link); on a driving caller
  // the close goes to the I/O thread.
  FEvents.LinkEnded(How, Message, E ? E : &e);
  if (!session) CloseSocket();
}

// ---------------------------------------------------------------- close

void TqorTCPDriver::CloseSocket() {
  if (InIOThread()) {
    CloseNow();
    return;
  }
  uint64_t number;
  {
    std::lock_guard lock(FLock);
    if (!FLink) return;
    MoveStateFrom({dsStarting, dsIOReads, dsIOPolls, dsDriven, dsLingering, dsStopped}, dsClosing);
    number = FLinkNumber.load();
    // Behind the bytes already queued, which go out first.
    FCommands.push_back({tcmNone, {}, Command::opClose, number});
  }
  FStateChanged.notify_all();  // ends a throttle wait
  EnsureIOThread();
  Wake();
}

void TqorTCPDriver::CloseNow() {
  // What the owner queued last (a GOAWAY answer) still goes out, best effort.
  std::string last;
  {
    std::lock_guard lock(FLock);
    for (auto& c : FCommands)
      if (c.Kind == tcmWriteBytes) last += c.Bytes;
    std::erase_if(FCommands, [](const Command& c) { return c.Kind == tcmWriteBytes; });
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard linkLock(FLinkLock);
    if (!last.empty()) {
      try {
        WriteAll(last, true);
      } catch (const Exception&) {
      }
    }
    {
      std::lock_guard lock(FLock);
      link = std::move(FLink);
      if (link)
        MoveStateFrom({dsStarting, dsIOReads, dsIOPolls, dsDriven, dsLingering, dsStopped, dsClosing}, dsNoLink);
      FALPN.clear();
    }
    if (link) link->Shutdown();
  }
  if (!link) return;
  // A driving caller may be polling this link: it lets go of it now.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FDriveWakeFd, &one, sizeof one);
  link.reset();
  // Writes still queued belong to the closed connection.
  {
    std::lock_guard lock(FLock);
    std::erase_if(FCommands, [](const Command& c) { return c.Kind == tcmWriteBytes; });
  }
  FLog.Stat("Disconnected.");
  FStateChanged.notify_all();
  FEvents.LinkClosed();
  if (FWatchDogApplies.load() && !Destroying()) StartWatchDog();
}

// ---------------------------------------------------------------- driving caller

bool TqorTCPDriver::BeginDrive() {
  const auto self = std::this_thread::get_id();
  if (InIOThread() || FDestroying.load() || FDriver.load() == self) return false;
  std::unique_lock drive(FDriveLock, std::try_to_lock);
  if (!drive) return false;
  TqorTCPDriveState was;
  for (;;) {
    was = FState.load();
    if (was != dsIOReads && was != dsIOPolls && was != dsLingering) return false;
    if (MoveState(was, dsDriven)) break;
  }
  drive.release();  // held until EndDrive
  FDriver.store(self);
  // The linger of the last drive is left armed (one system call less per
  // call): should it end during this drive, the I/O thread sees the drive
  // and keeps out; EndDrive arms it anew.
  // The I/O thread has the socket in its poll: it would wake with the reply.
  if (was == dsIOPolls) Wake();
  return true;
}

void TqorTCPDriver::EndDrive() {
  FDriver.store({});
  // Lingering before the linger is armed: an end of it that the I/O thread
  // took before the move would leave the socket yielded with no end to come.
  MoveState(dsDriven, dsLingering);
  SetLinger(FDriveLingerMs.load());
  FDriveLock.unlock();
  bool left;
  {
    std::lock_guard lock(FLock);
    left = !FCommands.empty();
  }
  if (left) EndYield();
}

bool TqorTCPDriver::DriveWrites() {
  for (;;) {
    Command cmd;
    switch (TakeFront(false, cmd)) {
      case frNone:
        return true;
      case frFailed:
        return false;
      case frWritten:
      case frCommand:
        break;
    }
  }
}

bool TqorTCPDriver::DriveStep(int TimeoutMs) {
  if (!DriveWrites()) return false;
  std::shared_ptr<Link> link;
  uint64_t number;
  {
    std::lock_guard lock(FLock);
    if (!FLink || FState.load() != dsDriven) return false;
    link = FLink;
    number = FLinkNumber.load();
  }
  bool pending;
  {
    std::lock_guard linkLock(FLinkLock);
    pending = link->HasPending();
  }
  if (!pending) {
    pollfd p[2] = {{link->Fd(), POLLIN, 0}, {FDriveWakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, std::max(TimeoutMs, 0));
    if (p[1].revents & POLLIN) {
      char drain[8];
      while (::read(FDriveWakeFd, drain, sizeof drain) > 0) {
      }
    }
    // Woken or timed out: the caller looks at its deadline and the link.
    if (rc <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::lock_guard lock(FLock);
      return FLink == link;
    }
  }
  if (FDriveBuffer.empty()) FDriveBuffer.resize(65536);
  Link::TResult r(Link::lsClosed);
  {
    std::lock_guard linkLock(FLinkLock);
    if (FLink != link) return false;
    r = link->Receive(FDriveBuffer.data(), FDriveBuffer.size());
  }
  if (r.Status == Link::lsWantRead || r.Status == Link::lsWantWrite) return true;
  if (r.Status == Link::lsClosed) {
    ReadError("Connection Closed Gracefully.", lePeerClosed);
    return false;
  }
  if (r.Status == Link::lsFailed) {
    ReadError("Read failed: " + r.Detail);
    return false;
  }
  if (!Feed(number, FDriveBuffer.data(), r.Bytes)) return false;
  return DriveWrites();
}

void TqorTCPDriver::Throttle(size_t Bytes) {
  const int bps = FThrottleBitsPerSec.load();
  if (bps <= 0 || Bytes == 0) return;
  const auto wait = std::chrono::microseconds(static_cast<int64_t>(Bytes) * 8 * 1000000 / bps);
  TqorRankedLock lock(FLock);
  FStateChanged.wait_for(lock, wait, [this] { return FDestroying.load() || FState.load() == dsClosing; });
}
