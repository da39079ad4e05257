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
  std::atomic<int64_t> Done{0}, Sent{0}, Errors{0}, Retries{0};
};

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

// The progress on stderr: one self-updating line on a terminal, plain lines
// every Interval seconds elsewhere.
class TProgress {
 public:
  // Waiting: what the run waits for while nothing is in flight, or empty.
  TProgress(const TCounts& Counts, int64_t Total, bool Terminal, double Interval, std::function<std::string()> Waiting)
      : FCounts(Counts), FTotal(Total), FTerminal(Terminal), FStart(Clock::now()), FWaiting(std::move(Waiting)) {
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
    pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
    FThread = std::thread([this] { Loop(); });
  }
  ~TSignals() {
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
  void Loop() {
    for (;;) {
      int sig = 0;
      if (sigwait(&FSet, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      if (FInterrupted.exchange(true)) {
        static const char msg[] = "\npellucast-send: interrupted again: stopping now\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        std::fflush(stdout);
        _exit(sexInterrupted);
      }
      std::fputs("\npellucast-send: interrupted: finishing the messages in flight (Ctrl-C again stops at once)\n",
                 stderr);
      // Under the lock: SetOnInterrupt waits for a handler that runs, so what
      // the handler touches outlives it.
      std::lock_guard lock(FLock);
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
  explicit TRemovalList(std::string FileName) : FFileName(std::move(FileName)) {
    if (FFileName.empty()) return;
    FPart = FFileName + ".part" + std::to_string(getpid());
    FOut.open(FPart, std::ios::binary | std::ios::trunc);
    if (!FOut) throw EqorSendInput("--tokens-to-remove: cannot create " + FPart);
  }
  ~TRemovalList() {
    if (!FPart.empty() && !FDone) std::remove(FPart.c_str());
  }
  void Add(const std::string& Token) {
    ++FCount;
    if (FOut.is_open()) FOut << Token << '\n';
  }
  int64_t Count() const { return FCount; }
  // Empty on success, else why.
  std::string Finish() {
    if (FPart.empty()) return {};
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
    for (size_t i = 0; i < O.Tokens.size(); ++i) {
      TqorSendInput in;
      in.Line = static_cast<int64_t>(i + 1);
      in.Token = O.Tokens[i];
      in.Body = qorSendBodyText(qorSendWithToken(body, O.Tokens[i]), O.ValidateOnly);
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
  auto fail = [](const std::string& Text) {
    std::cerr << "pellucast-send: " << Text << "\n";
    return static_cast<int>(sexUsage);
  };

  // Before any other thread exists, so that every thread inherits the mask.
  TSignals signals;
  TqorSendCLI_FCMClient client(O);
  TqorSendCredentials cr;
  try {
    cr = qorSetupSendCredentials(O, client);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (O.Check) return qorRunSendCheck(O, client, cr, std::cout);

  if (client.GoogleCloudOptions().Authentication() == gcaJWT) {
    const std::string problems = qorCheckServiceAccount(qorClientJWT(client), cr.Project);
    if (!problems.empty()) return fail("the service account cannot be used:\n" + problems);
    // The clock is read from the token exchange's reply (a warning then).
  } else if (cr.Project.empty()) {
    return fail("no project: give --project ID");
  }

  // From here a Ctrl-C ends the reads of inputs, a FIFO that never ends too.
  TqorSendCancel inputCancel;
  signals.SetOnInterrupt([&inputCancel] { inputCancel.Cancel(); });
  if (signals.Interrupted()) inputCancel.Cancel();
  std::unique_ptr<TqorSendLineReader> reader;
  std::unique_ptr<TqorSendInputSource> source;
  std::unique_ptr<TRemovalList> removal;
  try {
    source = MakeSource(O, reader, inputCancel);
    removal = std::make_unique<TRemovalList>(O.TokensToRemove);
  } catch (const EqorSendReadCancelled& e) {
    signals.SetOnInterrupt(nullptr);
    std::cerr << "pellucast-send: " << e.what() << "; nothing was sent\n";
    return sexInterrupted;
  } catch (const std::exception& e) {
    signals.SetOnInterrupt(nullptr);
    return fail(e.what());
  }

  if (client.GoogleCloudOptions().Authentication() == gcaOAuth2) qorUseStoredRefreshToken(O, client, cr, std::cerr);

  const bool many = !O.Jsonl.empty() || !O.TokensFile.empty() || O.Tokens.size() > 1;
  TCounts counts;
  std::map<std::string, int64_t> failedByKind;
  int64_t invalid = 0, unknown = 0, cancelled = 0;

  // Many through the bulk sender's kept connections; one message through
  // the FCM client, as the window sends it. Made before the progress, which
  // asks it while it runs.
  std::unique_ptr<TqorSendEngine> engine;
  if (many)
    engine = qorNewBulkSendEngine(client, cr.Project, O);
  else
    engine = std::make_unique<TSequentialEngine>(client, cr.Project);
  std::unique_ptr<TProgress> progress;
  if (many && !O.Quiet)
    // Self-updating only when the results go elsewhere: their lines would
    // break into it on the same terminal.
    progress = std::make_unique<TProgress>(counts, source->Total(), isatty(STDERR_FILENO) && !isatty(STDOUT_FILENO),
                                           O.ProgressInterval, [&engine] { return engine->Waiting(); });
  if (!O.Quiet)
    engine->SetOnNotice([&progress](const std::string& Text) {
      if (progress)
        progress->Note(Text);
      else
        std::cerr << "pellucast-send: " << Text << "\n";
    });
  signals.SetOnInterrupt([&engine, &inputCancel] {
    engine->Cancel();
    inputCancel.Cancel();
  });
  if (signals.Interrupted()) engine->Cancel();
  // Unset on every way out, before the engine and the reader go.
  struct TUnset {
    TSignals& S;
    ~TUnset() { S.SetOnInterrupt(nullptr); }
  } unset{signals};
  // A reader that went away (| head -1): take no more input, let what is in
  // flight finish, and say so on stderr.
  bool outputClosed = false;
  auto report = [&](const TqorSendResult& R) {
    std::string line = qorSendResultLine(R, O.ValidateOnly);
    line += '\n';
    if (!outputClosed && std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && errno == EPIPE) {
      outputClosed = true;
      engine->Cancel();
      inputCancel.Cancel();
    }
    counts.Retries += R.Retries;
    switch (R.Status) {
      case ssSent:
        ++counts.Sent;
        break;
      case ssInvalid:
        ++invalid;
        ++counts.Errors;
        break;
      case ssUnknown:
        ++unknown;
        ++counts.Errors;
        break;
      case ssCancelled:
        ++cancelled;
        break;
      case ssFailed:
        ++counts.Errors;
        // What never left is no "no reply".
        ++failedByKind[!R.ErrorCode.empty()     ? R.ErrorCode
                       : !R.ErrorStatus.empty() ? R.ErrorStatus
                       : R.HTTPStatus           ? "HTTP " + std::to_string(R.HTTPStatus)
                       : engine->Unsent(R)      ? "not sent"
                                                : "no reply"];
        break;
    }
    if (R.TokenToRemove()) removal->Add(R.Token);
    ++counts.Done;
  };

  int status = sexAllSent;
  try {
    engine->Run(*source, report);
  } catch (const EqorSendCredentials& e) {
    std::fflush(stdout);
    if (progress) progress->Stop();
    return fail(e.what());
  }
  std::fflush(stdout);
  if (progress) progress->Stop();
  signals.SetOnInterrupt(nullptr);  // from here on a Ctrl-C only marks the run interrupted
  if (reader && !reader->Error().empty()) {
    std::cerr << "pellucast-send: " << reader->Error() << "\n";
    if (!signals.Interrupted()) status = sexSomeFailed;
  }

  const std::string removalError = removal->Finish();
  try {
    qorKeepRefreshToken(O, client, cr);
  } catch (const std::exception& e) {
    std::cerr << "pellucast-send: warning: the sign-in could not be kept for the next run: " << e.what() << "\n";
  }

  const bool outputLost = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!outputClosed && outputLost && errno == EPIPE) outputClosed = true;
  if (outputClosed)
    std::cerr << "pellucast-send: standard output was closed: no more input was taken, the messages in flight "
                 "finished, their results are counted below\n";
  else if (outputLost)
    std::cerr << "pellucast-send: the results could not all be written to standard output\n";
  const int64_t failed = counts.Errors.load();
  const TqorSendEngine::TStop stop = engine->Stopped();
  if (signals.Interrupted() || outputClosed)
    status = sexInterrupted;
  else if (stop.CredentialsRefused)
    status = sexUsage;
  else if (failed > 0 || !stop.Cause.empty() || !removalError.empty() || outputLost)
    status = sexSomeFailed;

  if (!O.Quiet) {
    std::string s = "pellucast-send: " + std::to_string(counts.Done.load()) + " input" +
                    (counts.Done.load() == 1 ? "" : "s") + ": " + std::to_string(counts.Sent.load()) +
                    (O.ValidateOnly ? " validated" : " sent");
    int64_t failedOnly = failed - invalid - unknown;
    if (failedOnly) {
      s += ", " + std::to_string(failedOnly) + " failed (";
      bool first = true;
      for (const auto& [kind, n] : failedByKind) {
        s += (first ? "" : ", ") + kind + " " + std::to_string(n);
        first = false;
      }
      s += ")";
    }
    if (invalid) s += ", " + std::to_string(invalid) + " invalid";
    if (unknown) s += ", " + std::to_string(unknown) + " unknown";
    if (cancelled) s += ", " + std::to_string(cancelled) + " cancelled";
    s += "; " + std::to_string(counts.Retries.load()) + " retries";
    if (const uint64_t again = engine->ResentAfterGoAway()) s += "; " + std::to_string(again) + " resent after GOAWAY";
    if (!O.TokensToRemove.empty() || removal->Count())
      s += "; " + std::to_string(removal->Count()) + " token" + (removal->Count() == 1 ? "" : "s") + " to remove" +
           (O.TokensToRemove.empty() ? "" : " (" + O.TokensToRemove + ")");
    if (signals.Interrupted()) s += "; interrupted";
    // Named once here; each line held it too.
    if (!stop.Cause.empty()) s += (stop.CredentialsRefused ? "; stopped: " : "; not sent: ") + stop.Cause;
    if (outputClosed) s += "; output closed";
    std::cerr << s << "\n";
  } else if (!stop.Cause.empty()) {
    std::cerr << "pellucast-send: " << stop.Cause << "\n";
  }
  if (!removalError.empty()) std::cerr << "pellucast-send: " << removalError << "\n";
  return status;
}
