#include "cli/qorSendCLI_Run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/qorSendCLI_Bulk.h"
#include "cli/qorSendCLI_Credentials.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages one at a time through the FCM client.
class TSequentialEngine : public TqorSendEngine {
 public:
  TSequentialEngine(TqorSendCLI_FCMClient& Client, std::string Project)
      : FClient(Client), FProject(std::move(Project)) {}
  void Run(TqorSendInputSource& Source, const TReport& Report) override {
    TqorSendInput input;
    while (Source.Next(input)) {
      TqorSendResult r;
      if (ReportUnsent(input, FCancelled.load(), Report, r)) {
        // Read no further once cancelled: only inputs read get a line.
        if (r.Status == ssCancelled) return;
        continue;
      }
      try {
        r = FClient.Send(FProject, input);
      } catch (const EAuthenticationError& e) {
        r.Status = ssFailed;
        r.Message = e.what();
        Report(r);
        throw EqorSendCredentials(std::string("authentication failed: ") + e.what());
      } catch (const EConnectError& e) {
        r.Status = ssFailed;
        r.Message = std::string(e.what()) + " " + e.Details();
      } catch (const std::exception& e) {
        r.Status = ssFailed;
        r.Message = e.what();
      }
      Report(r);
    }
  }
  void Cancel() override { FCancelled.store(true); }

 private:
  TqorSendCLI_FCMClient& FClient;
  std::string FProject;
  std::atomic<bool> FCancelled{false};
};

}  // namespace

bool TqorSendEngine::ReportUnsent(const TqorSendInput& Input, bool Cancelled, const TReport& Report,
                                  TqorSendResult& Result) {
  Result.Line = Input.Line;
  Result.Token = Input.Token;
  if (Cancelled) {
    Result.Status = ssCancelled;
    Result.Message = "not sent: the run was interrupted";
  } else if (!Input.Invalid.empty()) {
    Result.Status = ssInvalid;
    Result.Message = Input.Invalid;
  } else {
    return false;
  }
  Report(Result);
  return true;
}

namespace {

// Counts of the run, written by the reporting thread, read by the progress line.
struct TCounts {
  // Each count is atomic by itself, not the set: a progress line may combine values from slightly
  // different moments. The summary reads them after the run has ended.
  std::atomic<int64_t> Done{0}, Sent{0}, Errors{0}, Retries{0};
};

// Rounds to the nearest second and shows hours only when there are some: 59.6 gives 1:00, and
// 3725.4 gives 1:02:05.
std::string Duration(double Seconds) {
  const int64_t s = static_cast<int64_t>(Seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return buf;
}

std::string Milliseconds(double Ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, Ms >= 10 ? "%.0f ms" : Ms >= 1 ? "%.1f ms" : "%.2f ms", Ms);
  return buf;
}

// ", 2 connections, latency p50 52 ms, p99 61 ms" for the progress
// (Connections: open now); "; at most 2 connections; latency ..." for the
// summary (the most at once). Empty when the engine tells nothing.
std::string LoadText(const TqorSendEngine::TLoad& L, bool Summary) {
  const int n = Summary ? L.PeakConnections : L.Connections;
  if (n <= 0 && L.PeakConnections <= 0) return {};
  std::string s = (Summary ? "; at most " : ", ") + std::to_string(n) + (n == 1 ? " connection" : " connections");
  if (L.LatencyP50Ms > 0)
    s += (Summary ? "; " : ", ") + std::string("latency p50 ") + Milliseconds(L.LatencyP50Ms) + ", p99 " +
         Milliseconds(L.LatencyP99Ms);
  return s;
}

// The progress on stderr: one self-updating line on a terminal, plain lines
// every Interval seconds elsewhere.
class TProgress {
 public:
  // Waiting: what the run waits for while nothing is in flight, or empty;
  // Load: what the connections do.
  TProgress(const TCounts& Counts, int64_t Total, bool Terminal, double Interval, std::function<std::string()> Waiting,
            std::function<TqorSendEngine::TLoad()> Load)
      : FCounts(Counts),
        FTotal(Total),
        FTerminal(Terminal),
        FStart(Clock::now()),
        FWaiting(std::move(Waiting)),
        FLoad(std::move(Load)) {
    FInterval =
        Terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(static_cast<int64_t>(Interval * 1000));
    FThread = std::thread([this] { Loop(); });
  }
  ~TProgress() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(FLock);
      if (FStopped) return;
      FStopped = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    if (!FTerminal) return;
    // The final count, then the line left clean for the summary.
    Draw();
    std::fputs("\r\033[K", stderr);
  }
  // A line of its own, said once; the self-updating line comes back under it.
  void Note(const std::string& Text) {
    std::lock_guard lock(FLock);
    std::string line = (FTerminal ? "\r\033[K" : "") + std::string("pellucast-send: ") + Text + "\n";
    std::fputs(line.c_str(), stderr);
    if (FTerminal && !FStopped) Draw();
    std::fflush(stderr);
  }

 private:
  void Loop() {
    std::unique_lock lock(FLock);
    if (FTerminal) Draw();
    while (!FWake.wait_for(lock, FInterval, [this] { return FStopped; })) Draw();
  }
  void Draw() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - FStart).count();
    const int64_t done = FCounts.Done.load();
    const double rate = elapsed > 0 ? done / elapsed : 0;
    std::string text = "sent " + std::to_string(FCounts.Sent.load());
    if (FTotal >= 0) text += " of " + std::to_string(FTotal);
    char r[32];
    std::snprintf(r, sizeof r, "%.0f", rate);
    text += ", " + std::string(r) + " msg/s, errors " + std::to_string(FCounts.Errors.load()) + ", retries " +
            std::to_string(FCounts.Retries.load());
    if (FLoad) text += LoadText(FLoad(), false);
    // A wait FCM asked for (or a reconnect) is the honest estimate then.
    if (const std::string waiting = FWaiting ? FWaiting() : std::string(); !waiting.empty())
      text += ", " + waiting;
    else if (FTotal >= 0 && rate > 0)
      text += ", ETA " + Duration((FTotal - done) / rate);
    else
      text += ", elapsed " + Duration(elapsed);
    std::string line = FTerminal ? "\r\033[K" + text : "pellucast-send: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  const TCounts& FCounts;
  int64_t FTotal;
  bool FTerminal;
  Clock::time_point FStart;
  std::function<std::string()> FWaiting;
  std::function<TqorSendEngine::TLoad()> FLoad;
  std::chrono::milliseconds FInterval{};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopped = false;
  std::thread FThread;
};

// SIGINT and SIGTERM taken on a thread of their own, so the handler can
// cancel the engine; blocked in every other thread.
class TSignals {
 public:
  TSignals() {
    sigemptyset(&FSet);
    sigaddset(&FSet, SIGINT);
    sigaddset(&FSet, SIGTERM);
    sigaddset(&FSet, SIGUSR2);  // our own wake-up at the end
    // sigwait needs its signals blocked, and the thread started next inherits this mask. The old
    // mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
    FThread = std::thread([this] { Loop(); });
  }
  ~TSignals() {
    // Sent to this one thread, where it makes sigwait return and Loop end. The mask is restored
    // only after the join.
    pthread_kill(FThread.native_handle(), SIGUSR2);
    FThread.join();
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  // Replacing the handler waits for one that is running.
  void SetOnInterrupt(std::function<void()> F) {
    std::lock_guard lock(FLock);
    FOnInterrupt = std::move(F);
  }
  bool Interrupted() const { return FInterrupted.load(); }

 private:
  // This is ordinary thread code, not an asynchronous signal handler, so it may take locks and use
  // stdio.
  void Loop() {
    for (;;) {
      int sig = 0;
      if (sigwait(&FSet, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      // exchange tells the first signal from later ones in one step: the first gets false and
      // cancels, the second gets true and leaves the process.
      if (FInterrupted.exchange(true)) {
        static const char msg[] = "\npellucast-send: interrupted again: stopping now\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        // _exit neither flushes streams nor runs destructors, so result lines still in the stdout
        // buffer are pushed out first.
        std::fflush(stdout);
        _exit(sexInterrupted);
      }
      std::fputs("\npellucast-send: interrupted: finishing the messages in flight (Ctrl-C again stops at once)\n",
                 stderr);
      // Under the lock: SetOnInterrupt waits for a handler that runs, so what
      // the handler touches outlives it.
      std::lock_guard lock(FLock);
      // Empty before the engine exists and after the run; a signal then only sets FInterrupted.
      if (FOnInterrupt) FOnInterrupt();
    }
  }
  sigset_t FSet{}, FOld{};
  std::mutex FLock;
  std::function<void()> FOnInterrupt;
  std::atomic<bool> FInterrupted{false};
  std::thread FThread;
};

// The tokens to remove, written beside their final name and renamed at the
// end, so the file is whole or absent.
class TRemovalList {
 public:
  // An empty name makes a list that only counts. Otherwise the file is opened before the run, so a
  // path that cannot be written stops the program before anything is sent. The process id keeps
  // the part files of simultaneous runs apart.
  explicit TRemovalList(std::string FileName) : FFileName(std::move(FileName)) {
    if (FFileName.empty()) return;
    FPart = FFileName + ".part" + std::to_string(getpid());
    FOut.open(FPart, std::ios::binary | std::ios::trunc);
    if (!FOut) throw EqorSendInput("--tokens-to-remove: cannot create " + FPart);
  }
  ~TRemovalList() {
    // Covers every return without a successful Finish, such as a credential failure in mid-run.
    if (!FPart.empty() && !FDone) std::remove(FPart.c_str());
  }
  void Add(const std::string& Token) {
    // Counted even without a file, so that the summary can still mention tokens to remove.
    ++FCount;
    if (FOut.is_open()) FOut << Token << '\n';
  }
  int64_t Count() const { return FCount; }
  // Empty on success, else why.
  std::string Finish() {
    if (FPart.empty()) return {};
    // Flushed before the state is tested, because a full disk may show only when buffered data is
    // written; the rename must not publish a truncated list.
    FOut.flush();
    const bool ok = static_cast<bool>(FOut);
    FOut.close();
    if (!ok || std::rename(FPart.c_str(), FFileName.c_str()) != 0)
      return "cannot write --tokens-to-remove " + FFileName;
    FDone = true;
    return {};
  }

 private:
  std::string FFileName, FPart;
  std::ofstream FOut;
  int64_t FCount = 0;
  bool FDone = false;
};

std::unique_ptr<TqorSendInputSource> MakeSource(const TqorSendCLI_Options& O,
                                                std::unique_ptr<TqorSendLineReader>& Reader,
                                                const TqorSendCancel& Cancel) {
  auto open = [&Reader, &Cancel](const std::string& Flag, const std::string& Name) -> TqorSendLineReader& {
    Reader = std::make_unique<TqorSendLineReader>(Flag, Name, &Cancel);
    Reader->SetOnWait([] { std::fflush(stdout); });
    return *Reader;
  };
  if (!O.Jsonl.empty()) return qorJsonlInput(open("--jsonl", O.Jsonl), O.ValidateOnly, qorCountInputLines(O.Jsonl));
  const std::string payload = O.Payload.empty() ? std::string() : qorReadSendFile("--payload", O.Payload, &Cancel);
  nlohmann::json body = qorSendTemplate(O, payload, &Cancel);
  if (!O.TokensFile.empty())
    return qorTokenListInput(open("--tokens", O.TokensFile), std::move(body), O.ValidateOnly,
                             qorCountInputLines(O.TokensFile));
  std::vector<TqorSendInput> inputs;
  if (O.Tokens.size() > 1) {
    const TqorSendTokenSplice splice(body, O.ValidateOnly);
    for (size_t i = 0; i < O.Tokens.size(); ++i) {
      TqorSendInput in;
      in.Line = static_cast<int64_t>(i + 1);
      in.Token = O.Tokens[i];
      in.Body = splice.Body(O.Tokens[i]);
      inputs.push_back(std::move(in));
    }
  } else {
    const auto& m = body["message"];
    if (!m.contains("token") && !m.contains("topic") && !m.contains("condition"))
      throw EqorSendInput("the message has no target: give --token, --topic or --condition, or put one in --payload");
    TqorSendInput in;
    in.Line = 1;
    if (m.contains("token") && m["token"].is_string()) in.Token = m["token"].get<std::string>();
    in.Body = qorSendBodyText(std::move(body), O.ValidateOnly);
    inputs.push_back(std::move(in));
  }
  return qorFixedInput(std::move(inputs));
}

int Fail(const std::string& Text) {
  std::cerr << "pellucast-send: " << Text << "\n";
  return static_cast<int>(sexUsage);
}

// What the results said so far: the progress reads Counts while the run
// goes on; the rest is for the summary.
struct TTally {
  TCounts Counts;
  std::map<std::string, int64_t> FailedByKind;
  int64_t Invalid = 0, Unknown = 0, Cancelled = 0;

  // Done aside, which counts once the result is wholly handled.
  void Count(const TqorSendResult& R, const TqorSendEngine& Engine) {
    Counts.Retries += R.Retries;
    switch (R.Status) {
      case ssSent:
        ++Counts.Sent;
        break;
      case ssInvalid:
        ++Invalid;
        ++Counts.Errors;
        break;
      case ssUnknown:
        ++Unknown;
        ++Counts.Errors;
        break;
      case ssCancelled:
        ++Cancelled;
        break;
      case ssFailed:
        ++Counts.Errors;
        // What never left is no "no reply".
        ++FailedByKind[!R.ErrorCode.empty()     ? R.ErrorCode
                       : !R.ErrorStatus.empty() ? R.ErrorStatus
                       : R.HTTPStatus           ? "HTTP " + std::to_string(R.HTTPStatus)
                       : Engine.Unsent(R)       ? "not sent"
                                                : "no reply"];
        break;
    }
  }
};

// How the run ended, for its exit status and its summary.
struct TEnding {
  bool Interrupted = false, OutputClosed = false, OutputLost = false;
  TqorSendEngine::TStop Stop;
  std::string RemovalError;
};

int ExitStatus(const TTally& Tally, const TEnding& End, int Status) {
  if (End.Interrupted || End.OutputClosed) return sexInterrupted;
  if (End.Stop.CredentialsRefused) return sexUsage;
  if (Tally.Counts.Errors.load() > 0 || !End.Stop.Cause.empty() || !End.RemovalError.empty() || End.OutputLost)
    return sexSomeFailed;
  return Status;
}

std::string SummaryLine(const TqorSendCLI_Options& O, const TTally& Tally, const TEnding& End,
                        const TqorSendEngine& Engine, const TRemovalList& Removal) {
  const TCounts& counts = Tally.Counts;
  std::string s = "pellucast-send: " + std::to_string(counts.Done.load()) + " input" +
                  (counts.Done.load() == 1 ? "" : "s") + ": " + std::to_string(counts.Sent.load()) +
                  (O.ValidateOnly ? " validated" : " sent");
  const int64_t failedOnly = counts.Errors.load() - Tally.Invalid - Tally.Unknown;
  if (failedOnly) {
    s += ", " + std::to_string(failedOnly) + " failed (";
    bool first = true;
    for (const auto& [kind, n] : Tally.FailedByKind) {
      s += (first ? "" : ", ") + kind + " " + std::to_string(n);
      first = false;
    }
    s += ")";
  }
  if (Tally.Invalid) s += ", " + std::to_string(Tally.Invalid) + " invalid";
  if (Tally.Unknown) s += ", " + std::to_string(Tally.Unknown) + " unknown";
  if (Tally.Cancelled) s += ", " + std::to_string(Tally.Cancelled) + " cancelled";
  s += "; " + std::to_string(counts.Retries.load()) + " retries";
  if (const uint64_t again = Engine.ResentAfterGoAway()) s += "; " + std::to_string(again) + " resent after GOAWAY";
  s += LoadText(Engine.Load(), true);
  if (!O.TokensToRemove.empty() || Removal.Count())
    s += "; " + std::to_string(Removal.Count()) + " token" + (Removal.Count() == 1 ? "" : "s") + " to remove" +
         (O.TokensToRemove.empty() ? "" : " (" + O.TokensToRemove + ")");
  if (End.Interrupted) s += "; interrupted";
  // Named once here; each line held it too.
  if (!End.Stop.Cause.empty()) s += (End.Stop.CredentialsRefused ? "; stopped: " : "; not sent: ") + End.Stop.Cause;
  if (End.OutputClosed) s += "; output closed";
  return s;
}

// The credentials set up and checked as far as can be before sending; an
// exit status when they cannot serve.
std::optional<int> SetUpCredentials(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& Client,
                                    TqorSendCredentials& Cr) {
  try {
    Cr = qorSetupSendCredentials(O, Client);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (O.Check) return qorRunSendCheck(O, Client, Cr, std::cout);
  if (O.Verbose) {
    std::cerr << "pellucast-send: credentials: " << (Cr.Source.empty() ? Cr.Route : Cr.Source) << "\n";
    std::cerr << "pellucast-send: project: "
              << (Cr.Project.empty() ? "(none)"
                                     : Cr.Project + (Cr.ProjectFrom.empty() ? "" : " (" + Cr.ProjectFrom + ")"))
              << "\n";
  }
  if (Client.GoogleCloudOptions().Authentication() == gcaJWT) {
    const std::string problems = qorCheckServiceAccount(qorClientJWT(Client), Cr.Project);
    if (!problems.empty()) return Fail("the service account cannot be used:\n" + problems);
    // The clock is read from the token exchange's reply (a warning then).
  } else if (Cr.Project.empty()) {
    return Fail(Client.GoogleCloudOptions().Authentication() == gcaADC
                    ? "no project: none given, and neither GOOGLE_CLOUD_PROJECT, the credentials nor the metadata "
                      "server name one; give --project ID"
                    : "no project: give --project ID");
  }
  return std::nullopt;
}

// The inputs opened and the removal list made; an exit status when they
// cannot be.
std::optional<int> OpenInputs(const TqorSendCLI_Options& O, const TqorSendCancel& Cancel,
                              std::unique_ptr<TqorSendLineReader>& Reader, std::unique_ptr<TqorSendInputSource>& Source,
                              std::unique_ptr<TRemovalList>& Removal) {
  try {
    Source = MakeSource(O, Reader, Cancel);
    Removal = std::make_unique<TRemovalList>(O.TokensToRemove);
  } catch (const EqorSendReadCancelled& e) {
    std::cerr << "pellucast-send: " << e.what() << "; nothing was sent\n";
    return sexInterrupted;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return std::nullopt;
}

// The progress of a run of many, and the engine's notices on it (or on
// stderr without one).
void ShowProgress(TqorSendEngine& Engine, std::unique_ptr<TProgress>& Progress, bool Many, TCounts& Counts,
                  int64_t Total, double Interval) {
  if (Many)
    // Self-updating only when the results go elsewhere: their lines would
    // break into it on the same terminal.
    Progress = std::make_unique<TProgress>(
        Counts, Total, isatty(STDERR_FILENO) && !isatty(STDOUT_FILENO), Interval,
        [&Engine] { return Engine.Waiting(); }, [&Engine] { return Engine.Load(); });
  Engine.SetOnNotice([&Progress](const std::string& Text) {
    if (Progress)
      Progress->Note(Text);
    else
      std::cerr << "pellucast-send: " << Text << "\n";
  });
}

// Whether every result reached standard output, said on stderr when not.
void CheckOutput(TEnding& End) {
  End.OutputLost = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!End.OutputClosed && End.OutputLost && errno == EPIPE) End.OutputClosed = true;
  if (End.OutputClosed)
    std::cerr << "pellucast-send: standard output was closed: no more input was taken, the messages in flight "
                 "finished, their results are counted below\n";
  else if (End.OutputLost)
    std::cerr << "pellucast-send: the results could not all be written to standard output\n";
}

// The inputs sent and each result written; the summary on stderr and the
// exit status.
int RunSends(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& Client, TqorSendCredentials& Cr, TSignals& Signals,
             TqorSendCancel& InputCancel, TqorSendInputSource& Source, const TqorSendLineReader* Reader,
             TRemovalList& Removal) {
  const bool many = !O.Jsonl.empty() || !O.TokensFile.empty() || O.Tokens.size() > 1;
  TTally tally;

  // Many through the bulk sender's kept connections; one message through
  // the FCM client, as the window sends it. Made before the progress, which
  // asks it while it runs.
  std::unique_ptr<TqorSendEngine> engine;
  if (many)
    engine = qorNewBulkSendEngine(Client, Cr.Project, O);
  else
    engine = std::make_unique<TSequentialEngine>(Client, Cr.Project);
  std::unique_ptr<TProgress> progress;
  if (!O.Quiet) ShowProgress(*engine, progress, many, tally.Counts, Source.Total(), O.ProgressInterval);
  Signals.SetOnInterrupt([&engine, &InputCancel] {
    engine->Cancel();
    InputCancel.Cancel();
  });
  if (Signals.Interrupted()) engine->Cancel();
  // Unset on every way out, before the engine and the reader go.
  struct TUnset {
    TSignals& S;
    ~TUnset() { S.SetOnInterrupt(nullptr); }
  } unset{Signals};
  // A reader that went away (| head -1): take no more input, let what is in
  // flight finish, and say so on stderr.
  TEnding end;
  auto report = [&](const TqorSendResult& R) {
    std::string line = qorSendResultLine(R, O.ValidateOnly);
    line += '\n';
    if (!end.OutputClosed && std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && errno == EPIPE) {
      end.OutputClosed = true;
      engine->Cancel();
      InputCancel.Cancel();
    }
    tally.Count(R, *engine);
    if (R.TokenToRemove()) Removal.Add(R.Token);
    ++tally.Counts.Done;
  };

  int status = sexAllSent;
  try {
    engine->Run(Source, report);
  } catch (const EqorSendCredentials& e) {
    std::fflush(stdout);
    if (progress) progress->Stop();
    return Fail(e.what());
  }
  std::fflush(stdout);
  if (progress) progress->Stop();
  Signals.SetOnInterrupt(nullptr);  // from here on a Ctrl-C only marks the run interrupted
  if (Reader && !Reader->Error().empty()) {
    std::cerr << "pellucast-send: " << Reader->Error() << "\n";
    if (!Signals.Interrupted()) status = sexSomeFailed;
  }

  end.RemovalError = Removal.Finish();
  try {
    qorKeepRefreshToken(O, Client, Cr);
  } catch (const std::exception& e) {
    std::cerr << "pellucast-send: warning: the sign-in could not be kept for the next run: " << e.what() << "\n";
  }
  CheckOutput(end);
  end.Stop = engine->Stopped();
  end.Interrupted = Signals.Interrupted();
  status = ExitStatus(tally, end, status);

  if (!O.Quiet)
    std::cerr << SummaryLine(O, tally, end, *engine, Removal) << "\n";
  else if (!end.Stop.Cause.empty())
    std::cerr << "pellucast-send: " << end.Stop.Cause << "\n";
  if (!end.RemovalError.empty()) std::cerr << "pellucast-send: " << end.RemovalError << "\n";
  return status;
}

}  // namespace

int qorSendMain(int argc, const char* const* argv) {
  // Results into a file or a pipe in large writes; a reader waiting on a
  // pipe still gets them whenever the input waits (SetOnWait) and at the end.
  static char outBuffer[1 << 16];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  // A closed standard output is an EPIPE on the results' writer, not a death.
  signal(SIGPIPE, SIG_IGN);
  TqorSendCLI_Options O;
  if (auto exit = qorParseSendCommandLine(argc, argv, O, std::cout, std::cerr)) return *exit;

  // Before any other thread exists, so that every thread inherits the mask.
  TSignals signals;
  TqorSendCLI_FCMClient client(O);
  if (O.Verbose) std::cerr << client.ProxyReport();
  TqorSendCredentials cr;
  if (auto exit = SetUpCredentials(O, client, cr)) return *exit;

  // From here a Ctrl-C ends the reads of inputs, a FIFO that never ends too.
  TqorSendCancel inputCancel;
  signals.SetOnInterrupt([&inputCancel] { inputCancel.Cancel(); });
  if (signals.Interrupted()) inputCancel.Cancel();
  std::unique_ptr<TqorSendLineReader> reader;
  std::unique_ptr<TqorSendInputSource> source;
  std::unique_ptr<TRemovalList> removal;
  if (auto exit = OpenInputs(O, inputCancel, reader, source, removal)) {
    signals.SetOnInterrupt(nullptr);
    return *exit;
  }

  if (client.GoogleCloudOptions().Authentication() == gcaOAuth2) qorUseStoredRefreshToken(O, client, cr, std::cerr);

  return RunSends(O, client, cr, signals, inputCancel, *source, reader.get(), *removal);
}
