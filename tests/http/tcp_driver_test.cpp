// The TCP driver over a link held in memory: who reads (the I/O thread or a
// driving caller), the linger after a drive, the yield and its end, and
// closes that come while a caller drives. Each case is a script of steps
// in the order they happen; every wait is bounded.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/qorTCP_Driver.h"

namespace {

constexpr auto kBound = std::chrono::seconds(10);

// A link with no socket: what the peer sends waits in a buffer, an eventfd
// is what the driver polls; what the driver sends is kept. The test keeps
// the wire after the driver has let go of the link.
class TMemoryWire {
 public:
  TMemoryWire() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TMemoryWire() { ::close(FFd); }
  TMemoryWire(const TMemoryWire&) = delete;
  TMemoryWire& operator=(const TMemoryWire&) = delete;

  void PeerSends(const std::string& Bytes) {
    {
      std::lock_guard lock(FLock);
      FIn += Bytes;
    }
    Signal();
  }
  void PeerCloses() {
    {
      std::lock_guard lock(FLock);
      FPeerClosed = true;
    }
    Signal();
  }
  // The thread that last wrote, when what was written holds Bytes.
  bool SentBy(const std::string& Bytes, std::thread::id& Thread) const {
    std::lock_guard lock(FLock);
    if (FOut.find(Bytes) == std::string::npos) return false;
    Thread = FSentBy;
    return true;
  }
  std::string Sent() const {
    std::lock_guard lock(FLock);
    return FOut;
  }

  int Fd() const { return FFd; }
  void Take(const char* Data, size_t Size) {
    std::lock_guard lock(FLock);
    FOut.append(Data, Size);
    FSentBy = std::this_thread::get_id();
  }
  TqorTCPLinkIO::TResult Give(char* Data, size_t Size) {
    std::lock_guard lock(FLock);
    if (FIn.empty()) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(FFd, &n, sizeof n);
      return {FPeerClosed ? TqorTCPLinkIO::lsClosed : TqorTCPLinkIO::lsWantRead};
    }
    const size_t n = std::min(Size, FIn.size());
    FIn.copy(Data, n);
    FIn.erase(0, n);
    return {TqorTCPLinkIO::lsDone, n};
  }

 private:
  void Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FFd, &one, sizeof one);
  }
  const int FFd;
  mutable std::mutex FLock;
  std::string FIn, FOut;
  std::thread::id FSentBy;
  bool FPeerClosed = false;
};

class TMemoryLink : public TqorTCPLinkIO {
 public:
  explicit TMemoryLink(std::shared_ptr<TMemoryWire> Wire) : FWire(std::move(Wire)) {}
  int Fd() const override { return FWire->Fd(); }
  bool Wait(short Events, int Ms) const override {
    if (Events & POLLOUT) return true;
    pollfd p{FWire->Fd(), POLLIN, 0};
    return ::poll(&p, 1, Ms) > 0;
  }
  TResult Send(const char* Data, size_t Size) override {
    FWire->Take(Data, Size);
    return {lsDone, Size};
  }
  bool Pending() const override { return false; }
  TResult Flush() override { return {lsDone}; }
  TResult Receive(char* Data, size_t Size) override { return FWire->Give(Data, Size); }
  bool HasPending() const override { return false; }
  std::string ALPN() const override { return {}; }
  void Shutdown() override {}

 private:
  std::shared_ptr<TMemoryWire> FWire;
};

// The owner's side: holds a session while the link is up, closes on an end
// (as the request client does), and records what it was told and where.
class TRecorder : public TqorTCPDriverEvents {
 public:
  struct TRead {
    std::string Bytes;
    std::thread::id Thread;
  };
  TqorTCPDriver* Driver = nullptr;

  // Runs at the end of LinkUp, when set.
  std::function<void()> AfterLinkUp;

  void LinkUp() override {
    Driver->SetSessionUp(true);
    if (AfterLinkUp) AfterLinkUp();
  }
  // Another thread tries to drive while a read is fed.
  bool ProbeDrives = false;

  void LinkRead(const char* Data, size_t Size) override {
    Note([&] { FReads.push_back({std::string(Data, Size), std::this_thread::get_id()}); });
    if (!ProbeDrives) return;
    bool drove = false;
    std::thread([&] {
      drove = Driver->BeginDrive();
      if (drove) Driver->EndDrive();
    }).join();
    Note([&] { FDrivesDuringReads += drove ? 1 : 0; });
  }
  void LinkWritten(size_t) override {}
  void LinkEnded(TqorLinkEnding How, const std::string&, const Exception*) override {
    Note([&] {
      FEnded = true;
      FEndedHow = How;
      FEndedOn = std::this_thread::get_id();
    });
    Driver->CloseSocket();
  }
  void LinkFailed(const std::string&, const Exception*) override { Driver->CloseSocket(); }
  void LinkClosed() override {
    Driver->SetSessionUp(false);
    Note([&] {
      FClosed = true;
      FClosedOn = std::this_thread::get_id();
    });
  }
  void LinkCommandDone(TqorTCPCommands, bool) override {}
  int LinkConnectBound() const override { return 0; }

  // Waits (bounded) until Done holds, under the recorder's lock.
  bool Await(const std::function<bool()>& Done, std::chrono::milliseconds Bound = kBound) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, Bound, Done);
  }
  // The thread that read Bytes (first read that holds them), once read.
  bool ReadBy(const std::string& Bytes, std::thread::id& Thread) {
    return Await([&] {
      for (const auto& r : FReads)
        if (r.Bytes.find(Bytes) != std::string::npos) return Thread = r.Thread, true;
      return false;
    });
  }
  bool Closed(std::thread::id& Thread, std::chrono::milliseconds Bound = kBound) {
    return Await([&] { return FClosed ? (Thread = FClosedOn, true) : false; }, Bound);
  }
  bool Ended(TqorLinkEnding& How, std::thread::id& Thread) {
    return Await([&] { return FEnded ? (How = FEndedHow, Thread = FEndedOn, true) : false; });
  }
  int DrivesDuringReads() {
    std::lock_guard lock(FLock);
    return FDrivesDuringReads;
  }

 private:
  template <class F>
  void Note(F&& Change) {
    {
      std::lock_guard lock(FLock);
      Change();
    }
    FWake.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<TRead> FReads;
  int FDrivesDuringReads = 0;
  bool FEnded = false, FClosed = false;
  TqorLinkEnding FEndedHow = leFailed;
  std::thread::id FEndedOn, FClosedOn;
};

struct TDriverFixture {
  TqorTCPClient_Options Options;
  TRecorder Recorder;
  std::shared_ptr<TMemoryWire> Link;
  TqorTCPDriver Driver{Options, Recorder, nullptr};

  // Connect: at once on this thread, or else left to the caller.
  explicit TDriverFixture(int LingerMs, bool ProbeDrives = false, bool Connect = true) {
    Recorder.Driver = &Driver;
    Recorder.ProbeDrives = ProbeDrives;
    Driver.SetDriveLinger(LingerMs);
    Driver.SetLinkOpener([this] {
      Link = std::make_shared<TMemoryWire>();
      return std::make_unique<TMemoryLink>(Link);
    });
    if (Connect) Driver.SetActive(true);
  }
  bool AwaitState(TqorTCPDriveState S) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (Driver.State() != S) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// One step of a case, as the test thread (the "caller") or another thread does it.
enum TAction {
  acBegin,        // the caller asks to drive; Ok: whether it may
  acStep,         // the caller's DriveStep; Ok: whether the link is still there
  acEnd,          // the caller ends its drive
  acPeerSends,    // Bytes arrive
  acPeerCloses,   // the peer ends the stream in order
  acQueue,        // the caller queues Bytes to write
  acOtherQueues,  // another thread queues Bytes to write
  acOtherCloses,  // another thread closes the link
  acAwaitState,   // the driver reaches State
  acAwaitRead,    // Bytes have been fed, on the caller (Caller) or the I/O thread
  acAwaitSent,    // Bytes have gone out on the link, written by the caller (Caller) or the I/O thread
  acAwaitClosed,  // the link has closed, on the I/O thread
  acAwaitEnded,   // reading ended (the peer closed), on the caller (Caller) or the I/O thread
};
struct TStep {
  TAction Action;
  std::string Bytes = {};
  bool Ok = true;
  TqorTCPDriveState State = dsNoLink;
  bool Caller = true;
  bool AnyThread = false;  // acAwaitSent: either may have written it
};
struct TCase {
  const char* Name;
  int LingerMs;
  std::vector<TStep> Steps;
};

// Long enough that no run of the test sees it end; the cases that need the
// end use a short one.
constexpr int kLongLinger = 600000;

const TCase kCases[] = {
    {"a reply that comes while the caller drives is read by the caller",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acAwaitState, {}, true, dsDriven},
      {acPeerSends, "reply-1"},
      {acStep},
      {acAwaitRead, "reply-1", true, dsNoLink, true},
      {acEnd},
      {acAwaitState, {}, true, dsLingering}}},
    {"when the linger ends the I/O thread reads again",
     1,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acEnd},
      {acAwaitState, {}, true, dsIOPolls},
      {acPeerSends, "pushed-later"},
      {acAwaitRead, "pushed-later", true, dsNoLink, false}}},
    {"a drive within the linger takes the socket back from no one",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acEnd},
      {acAwaitState, {}, true, dsLingering},
      {acPeerSends, "between-drives"},
      {acBegin},
      {acStep},
      {acAwaitRead, "between-drives", true, dsNoLink, true},
      {acEnd}}},
    {"work queued by another thread ends the yield",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acEnd},
      {acAwaitState, {}, true, dsLingering},
      {acOtherQueues, "from-another-thread"},
      {acAwaitSent, "from-another-thread", true, dsNoLink, false},
      {acAwaitState, {}, true, dsIOPolls},
      {acPeerSends, "answer"},
      {acAwaitRead, "answer", true, dsNoLink, false}}},
    {"a drive writes what its thread queues; the I/O thread what others queue, the drive kept",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acBegin, {}, false},
      {acQueue, "request"},
      {acPeerSends, "reply"},
      {acStep},
      // The I/O thread may be about its inbox when the caller queues.
      {acAwaitSent, "request", true, dsNoLink, true, true},
      {acAwaitRead, "reply", true, dsNoLink, true},
      {acOtherQueues, "ping"},
      {acAwaitSent, "ping", true, dsNoLink, false},
      {acAwaitState, {}, true, dsDriven},
      {acEnd}}},
    {"a close queued while the caller drives ends the drive, not the I/O thread's close",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acOtherCloses},
      {acAwaitClosed},
      {acStep, {}, false},
      {acEnd},
      {acAwaitState, {}, true, dsNoLink},
      {acBegin, {}, false}}},
    {"the peer closing under a drive ends it on the caller, the close on the I/O thread",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acBegin},
      {acPeerCloses},
      {acStep, {}, false},
      {acAwaitEnded, {}, true, dsNoLink, true},
      {acAwaitClosed},
      {acEnd},
      {acAwaitState, {}, true, dsNoLink}}},
    {"the peer closing while the I/O thread reads ends it there",
     kLongLinger,
     {{acAwaitState, {}, true, dsIOPolls},
      {acPeerSends, "last-words"},
      {acAwaitRead, "last-words", true, dsNoLink, false},
      {acPeerCloses},
      {acAwaitEnded, {}, true, dsNoLink, false},
      {acAwaitClosed},
      {acBegin, {}, false}}},
};

void RunStep(TDriverFixture& F, const TStep& S, const std::thread::id Caller) {
  auto onOther = [](const std::function<void()>& Work) { std::thread(Work).join(); };
  std::thread::id by;
  switch (S.Action) {
    case acBegin:
      EXPECT_EQ(F.Driver.BeginDrive(), S.Ok);
      break;
    case acStep:
      EXPECT_EQ(F.Driver.DriveStep(static_cast<int>(std::chrono::milliseconds(kBound).count())), S.Ok);
      break;
    case acEnd:
      F.Driver.EndDrive();
      break;
    case acPeerSends:
      F.Link->PeerSends(S.Bytes);
      break;
    case acPeerCloses:
      F.Link->PeerCloses();
      break;
    case acQueue:
      F.Driver.AddBytes(S.Bytes);
      break;
    case acOtherQueues:
      onOther([&] { F.Driver.AddBytes(S.Bytes); });
      break;
    case acOtherCloses:
      onOther([&] { F.Driver.CloseSocket(); });
      break;
    case acAwaitState:
      EXPECT_TRUE(F.AwaitState(S.State)) << "state " << qorTCPDriveStateName(F.Driver.State()) << ", not "
                                         << qorTCPDriveStateName(S.State);
      break;
    case acAwaitRead:
      ASSERT_TRUE(F.Recorder.ReadBy(S.Bytes, by)) << S.Bytes << " was never fed";
      EXPECT_EQ(by == Caller, S.Caller) << S.Bytes << " fed on the wrong thread";
      break;
    case acAwaitSent: {
      const auto until = std::chrono::steady_clock::now() + kBound;
      bool sent;
      while (!(sent = F.Link->SentBy(S.Bytes, by)) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      ASSERT_TRUE(sent) << S.Bytes << " never went out";
      if (!S.AnyThread) {
        EXPECT_EQ(by == Caller, S.Caller) << S.Bytes << " written on the wrong thread";
      }
      break;
    }
    case acAwaitClosed:
      ASSERT_TRUE(F.Recorder.Closed(by)) << "the link never closed";
      EXPECT_NE(by, Caller) << "closes belong to the I/O thread";
      break;
    case acAwaitEnded: {
      TqorLinkEnding how;
      ASSERT_TRUE(F.Recorder.Ended(how, by)) << "reading never ended";
      EXPECT_EQ(how, lePeerClosed);
      EXPECT_EQ(by == Caller, S.Caller) << "the end was reported on the wrong thread";
      break;
    }
  }
}

TEST(TCPDriver, WhoReadsFollowsTheDrivesTheLingerAndTheCloses) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDriverFixture f(c.LingerMs);
    ASSERT_NE(f.Link, nullptr) << "the connect did not open the memory link";
    const auto caller = std::this_thread::get_id();
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      RunStep(f, c.Steps[i], caller);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(TCPDriver, NoDriveStartsWhileTheIOThreadFeedsARead) {
  TDriverFixture f(kLongLinger, true);
  ASSERT_TRUE(f.AwaitState(dsIOPolls));
  f.Link->PeerSends("read-on-the-io-thread");
  std::thread::id by;
  ASSERT_TRUE(f.Recorder.ReadBy("read-on-the-io-thread", by));
  EXPECT_NE(by, std::this_thread::get_id());
  EXPECT_EQ(f.Recorder.DrivesDuringReads(), 0);
  // Once the read is over a drive may start.
  ASSERT_TRUE(f.AwaitState(dsIOPolls));
  EXPECT_TRUE(f.Driver.BeginDrive());
  f.Driver.EndDrive();
}

TEST(TCPDriver, BytesQueuedBeforeACloseGoOutFirst) {
  TDriverFixture f(kLongLinger);
  ASSERT_TRUE(f.AwaitState(dsIOPolls));
  std::thread([&] {
    f.Driver.AddBytes("goodbye");
    f.Driver.CloseSocket();
  }).join();
  std::thread::id by;
  ASSERT_TRUE(f.Recorder.Closed(by));
  std::thread::id writer;
  ASSERT_TRUE(f.Link->SentBy("goodbye", writer));
  EXPECT_EQ(f.Link->Sent(), "goodbye");
  EXPECT_EQ(writer, by) << "written by the I/O thread that closed the link";
}

TEST(TCPDriver, ACloseQueuedWhileTheIOThreadConnectsIsNotHeldUpByTheConnect) {
  // The connect runs on the I/O thread (a tcmActive); another thread closes
  // the link while the owner sets it up, as a handler that switches hosts
  // does. The I/O thread used to wait out its connect's bound (10 s) for a
  // link that would never be open, with the close queued behind it.
  TDriverFixture f(kLongLinger, false, false);
  f.Recorder.AfterLinkUp = [&] {
    f.Recorder.AfterLinkUp = nullptr;
    std::thread([&] { f.Driver.CloseSocket(); }).join();
  };
  f.Driver.AddCommand(tcmActive);
  std::thread::id by;
  // Well inside the connect's bound: a close that waited for it misses this.
  const auto limit = std::chrono::seconds(3);
  EXPECT_TRUE(f.Recorder.Closed(by, limit)) << "the close waited for the connect's bound";
}

}  // namespace
