// The driver's life and connect: construction and shutdown, the connect on
// the calling thread (or a tcmActive on the I/O thread), publishing the
// link, the waits for a session, and the heartbeat and watchdog timers.

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <typeinfo>
#include <utility>

#include "common/qorDateTime.h"
#include "common/qorThread.h"
#include "http/qorTCP_Connect.h"
#include "http/qorTCP_Driver.h"

namespace {

// How long the I/O thread leaves the socket to drives after the last one:
// long enough that the next call of a sequential caller comes within it,
// short enough that what the server sends between calls is read at once.
constexpr int kDriveLingerMs = 5;

}  // namespace

TqorTCPDriver::TqorTCPDriver(const TqorTCPClient_Options& Options, TqorTCPDriverEvents& Events, TqorPersistent* Sender)
    : FOptions(Options), FEvents(Events), FSender(Sender), FDriveLingerMs(kDriveLingerMs) {
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FDriveWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FLingerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FWakeFd < 0 || FDriveWakeFd < 0 || FLingerFd < 0) {
    for (int fd : {FWakeFd, FDriveWakeFd, FLingerFd})
      if (fd >= 0) ::close(fd);
    throw Exception("Cannot create the I/O thread's wake-up descriptors.");
  }
  FHeartBeatTimer = std::make_unique<TqorTimer>("HeartBeat");
  FHeartBeatTimer->SetOnTimer([this](TqorTimer&) {
    if (!Destroying()) FEvents.LinkHeartBeat();
  });
  FWatchDogTimer = std::make_unique<TqorTimer>("WatchDog");
  FWatchDogTimer->SetOnTimer([this](TqorTimer& t) {
    if (Destroying() || !FWatchDogApplies.load()) return;
    AddCommand(tcmActive);
    const int ticks = ++FWatchDogTicks;
    const int attempts = FOptions.WatchDog().Attempts();
    if (attempts > 0 && ticks >= attempts) t.SetEnabled(false);
  });
}

TqorTCPDriver::~TqorTCPDriver() {
  Shutdown();
  for (int fd : {FWakeFd, FDriveWakeFd, FLingerFd})
    if (fd >= 0) ::close(fd);
}

void TqorTCPDriver::Shutdown() {
  FDestroying.store(true);
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
  if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
  std::thread io;
  {
    // Ahead of the commands, which are not run any more; the bytes queued
    // still go out with the close, best effort. No I/O thread starts once
    // FDestroying is set (EnsureIOThread).
    std::lock_guard lock(FLock);
    FCommands.push_front({tcmNone, {}, Command::opTerminate, 0});
    io = std::move(FIOThread);
  }
  FStateChanged.notify_all();  // ends a throttle wait
  Wake();
  if (io.joinable()) {
    // Released on its own I/O thread: that thread cannot join itself.
    if (std::this_thread::get_id() == io.get_id())
      qorJoinLater(std::move(io));
    else
      io.join();
  }
  // Waits for a tick that is still running.
  FHeartBeatTimer.reset();
  FWatchDogTimer.reset();
  std::shared_ptr<Link> link;
  {
    std::lock_guard linkLock(FLinkLock);
    std::lock_guard lock(FLock);
    link = std::move(FLink);
    if (link) MoveStateFrom({dsStarting, dsIOReads, dsIOPolls, dsDriven, dsLingering, dsStopped, dsClosing}, dsNoLink);
  }
}

std::string TqorTCPDriver::Host() const {
  std::lock_guard lock(FLock);
  return FHost;
}

void TqorTCPDriver::SetHost(const std::string& V) {
  std::lock_guard lock(FLock);
  FHost = V;
}

int TqorTCPDriver::Port() const {
  std::lock_guard lock(FLock);
  return FPort;
}

void TqorTCPDriver::SetPort(int V) {
  std::lock_guard lock(FLock);
  FPort = V;
}

bool TqorTCPDriver::Active() const {
  std::lock_guard lock(FLock);
  return FLink && FState.load() != dsClosing;
}

void TqorTCPDriver::SetSessionUp(bool Value) {
  {
    std::lock_guard lock(FLock);
    FSessionUp = Value;
  }
  FStateChanged.notify_all();
}

bool TqorTCPDriver::SessionUp() const {
  std::lock_guard lock(FLock);
  return FSessionUp;
}

std::string TqorTCPDriver::ConnectFailure() const {
  std::lock_guard lock(FLock);
  return FConnectFailure;
}

void TqorTCPDriver::SetConnectFailure(const std::string& Cause) {
  std::lock_guard lock(FLock);
  FConnectFailure = Cause;
}

std::string TqorTCPDriver::NegotiatedALPN() const {
  std::lock_guard lock(FLock);
  return FALPN;
}

// ---------------------------------------------------------------- connect

void TqorTCPDriver::SetActive(bool Value) {
  if (!Value) {
    StopWatchDog();
    FWatchDogApplies.store(false);
    bool close = false;
    {
      std::lock_guard lock(FLock);
      close = FSessionUp && FLink && FState.load() != dsClosing;
    }
    if (close) CloseSocket();
    return;
  }
  {
    TqorRankedLock lock(FLock);
    if (FLink && FState.load() != dsClosing) return;
    // One connect at a time: a second caller waits for the running one.
    if (FConnecting) {
      FStateChanged.wait_for(lock, std::chrono::milliseconds(30000), [this] { return !FConnecting; });
      return;
    }
    if (FDestroying.load()) return;
    FConnecting = true;
  }
  SetConnectFailure({});
  EnsureIOThread();
  FWatchDogApplies.store(FOptions.WatchDog().Enabled());
  ArmIntercepts();
  try {
    // Wait until the I/O thread has let go of a previous link (or let go
    // of it here, when this is the I/O thread).
    if (InIOThread()) CloseNow();
    {
      TqorRankedLock lock(FLock);
      FStateChanged.wait_for(lock, std::chrono::milliseconds(10000), [this] { return !FLink; });
      if (FLink) throw Exception("The previous connection is still closing.");
    }
    PublishLink(OpenLink());
  } catch (const std::exception& e) {
    const auto* step = dynamic_cast<const EConnectStep*>(&e);
    const auto* own = dynamic_cast<const Exception*>(&e);
    const std::string cause = step ? step->Cause() : std::string(e.what());
    if (own && !step && typeid(*own) != typeid(Exception)) {
      // A kind of its own (a refused proxy login, a TLS library failure):
      // the exception event gets it as it is.
      ConnectFailed(cause, *own);
    } else {
      // Raised and caught, so the exception event can keep it as thrown.
      try {
        throw EConnectFailure(e.what(), Host(), Port(), cause);
      } catch (const EConnectFailure& failure) {
        ConnectFailed(cause, failure);
      }
    }
  }
  {
    std::lock_guard lock(FLock);
    FConnecting = false;
  }
  FStateChanged.notify_all();
}

std::unique_ptr<TqorTCPDriver::Link> TqorTCPDriver::OpenLink() {
  if (FOpenLink) return FOpenLink();
  try {
    return qorOpenTCPLink(FOptions, {Host(), Port(), FEvents.LinkConnectBound(), FSender});
  } catch (const EProxyAuthenticationError&) {
    // Retrying refused credentials only repeats the refusal (and may lock
    // the account): no watchdog for this connection.
    FWatchDogApplies.store(false);
    StopWatchDog();
    throw;
  }
}

void TqorTCPDriver::ArmIntercepts() {
  // The throttle when enabled, the log when it is enabled and has a file name.
  const auto& throttle = FOptions.Throttle();
  FThrottleBitsPerSec.store(throttle.Enabled() ? std::max(0, throttle.BitsPerSec()) : 0);
  const auto& log = FOptions.LogFile();
  if (log.Enabled() && !log.FileName().empty()) {
    FLog.SetFileName(log.FileName());
    FLog.SetActive(true);
  } else {
    FLog.SetActive(false);
  }
}

void TqorTCPDriver::PublishLink(std::unique_ptr<Link> L) {
  const std::string alpn = L->ALPN();
  {
    std::lock_guard lock(FLock);
    FLink = std::move(L);
    MoveState(dsNoLink, dsStarting);
    FLinkNumber.fetch_add(1);
    FALPN = alpn;
    FLastReceiveTick.store(qorTickCountMs());
  }
  FLog.Stat("Connected.");
  FEvents.LinkUp();
  if (Active()) {
    FWatchDogTicks.store(0);
    StopWatchDog();
  }
  {
    std::lock_guard lock(FLock);
    if (FLink) MoveState(dsStarting, dsIOReads);
  }
  Wake();
}

void TqorTCPDriver::ConnectFailed(const std::string& Cause, const Exception& E) {
  SetConnectFailure(Cause);
  FEvents.LinkFailed(E.what(), &E);
  if (FWatchDogApplies.load()) StartWatchDog();
}

bool TqorTCPDriver::Connect(int aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  TqorRankedLock lock(FLock);
  const auto up = [this] { return FSessionUp && FLink && FState.load() != dsClosing; };
  // The connect ran in this thread: without a link now, none is coming. On
  // the I/O thread nobody else would change what it finds either (a close
  // queued meanwhile waits for this thread), so waiting would only stall it.
  if ((!FLink && !FConnecting) || InIOThread()) return up();
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), up);
}

bool TqorTCPDriver::Disconnect(int aTimeout) {
  SetActive(false);
  TqorRankedLock lock(FLock);
  // On the I/O thread the close above ran here and then; nobody else would
  // finish it, so waiting would only stall that thread (and a Shutdown joining it).
  if (aTimeout <= 0 || InIOThread()) return !FSessionUp || !FLink;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return !FSessionUp; });
}

bool TqorTCPDriver::WaitSessionGone(int aTimeout) {
  TqorRankedLock lock(FLock);
  if (InIOThread() || aTimeout <= 0) return !FSessionUp;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return !FSessionUp; });
}

// ---------------------------------------------------------------- timers

void TqorTCPDriver::StartHeartBeat() {
  if (!FHeartBeatTimer) return;
  FHeartBeatTimer->SetInterval(static_cast<uint32_t>(std::max(1, FOptions.HeartBeat().Interval())) * 1000u);
  FHeartBeatTimer->SetEnabled(true);
}

void TqorTCPDriver::StopHeartBeat() {
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TqorTCPDriver::StartWatchDog() {
  if (Destroying() || !FWatchDogTimer) return;
  const auto& dog = FOptions.WatchDog();
  if (dog.Attempts() > 0 && FWatchDogTicks.load() >= dog.Attempts()) return;
  if (FWatchDogTimer->Enabled()) return;
  FWatchDogTimer->SetInterval(static_cast<uint32_t>(std::max(1, dog.Interval())) * 1000u);
  FWatchDogTimer->SetEnabled(true);
}

void TqorTCPDriver::StopWatchDog() {
  if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
}

bool TqorTCPDriver::WatchDogRunning() const { return FWatchDogTimer && FWatchDogTimer->Enabled(); }
