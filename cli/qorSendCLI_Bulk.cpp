#include "cli/qorSendCLI_Bulk.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "google/qorHTTP_Google_Bulk.h"

namespace {

TqorSendStatus StatusOf(TqorFCMBulkKind Kind) {
  switch (Kind) {
    case fbkSent:
      return ssSent;
    case fbkFailed:
      return ssFailed;
    case fbkUnknown:
      return ssUnknown;
    case fbkCancelled:
      return ssCancelled;
  }
  // Reached only by a Kind outside the four above, which then counts as failed, not as sent.
  return ssFailed;
}

// Many messages over the bulk sender's kept connections.
class TBulkEngine : public TqorSendEngine {
 public:
  TBulkEngine(TqorSendCLI_FCMClient& Client, const std::string& Project, const TqorSendCLI_Options& O) {
    FBulk.SetCredentials(&Client);
    FBulk.SetProject(Project);
    auto& b = FBulk.BulkOptions();
    b.SetConnections(O.Connections);
    b.SetMaxConnections(O.MaxConnections);
    b.SetStreamsPerConnection(O.Concurrency);
    b.SetMaxRetries(O.MaxRetries);
    b.SetRatePerMinute(O.RatePerMinute);
    b.SetValidateOnly(O.ValidateOnly);
    b.SetResendUnknown(O.ResendUnknown);
    b.SetProxy(Client.Proxy());
  }

  void Run(TqorSendInputSource& Source, const TReport& Report) override {
    // Pull and OnResult both run on this thread: the map needs no lock, and
    // holds only the inputs in flight.
    std::unordered_map<uint64_t, TqorSendInput> inFlight;
    uint64_t next = 0;
    FBulk.SetOnResult([&](TqorPersistent*, const TqorFCMBulkResult& B) {
      TqorSendResult r;
      auto it = inFlight.find(B.Index);
      if (it != inFlight.end()) {
        r.Line = it->second.Line;
        r.Token = it->second.Token;
        inFlight.erase(it);
      }
      r.Status = StatusOf(B.Kind);
      r.HTTPStatus = B.Status;
      r.Name = B.Name;
      TqorFCMError e;
      e.Status = B.ErrorStatus;
      e.Codes = B.ErrorCodes;
      e.FieldViolations = B.FieldViolations;
      qorSetSendError(e, r);
      // The bulk sender's verdict, as its summary counts it.
      r.RemoveToken = B.RemoveToken;
      r.Message = B.Message;
      r.Retries = B.Retries;
      if (r.Token.empty() && !B.Token.empty()) r.Token = B.Token;
      if (B.CredentialsRefused && FStop.Cause.empty()) FStop = {B.Message, true};
      Report(r);
    });
    FBulk.SetOnNotice([this](TqorPersistent*, const std::string& Text) {
      if (FOnNotice) FOnNotice(Text);
    });
    TqorSendInput input;
    const TqorFCMBulkPull pull = [&](std::string& Body) {
      while (!FBulk.Cancelled() && Source.Next(input)) {
        if (TqorSendResult r; ReportUnsent(input, false, Report, r)) continue;
        Body = std::move(input.Body);
        inFlight.emplace(next++, std::move(input));
        return true;
      }
      return false;
    };
    try {
      const TqorFCMBulkSummary summary = FBulk.Send(pull);
      FResentAfterGoAway = summary.ResentAfterGoAway;
      if (!summary.CredentialsRefused.empty()) {
        // The inputs the sender did not pull share its cause.
        FStop = {summary.CredentialsRefused, true};
        FailTheRest(Source, Report);
      } else if (!summary.GaveUp.empty()) {
        // Said once in the summary, as each line said it.
        const std::string prefix = "Not sent: ";
        FStop = {summary.GaveUp.starts_with(prefix) ? summary.GaveUp.substr(prefix.size()) : summary.GaveUp, false};
      }
    } catch (const EAuthenticationError& e) {
      // Refused: a credential error, nothing sent. No answer at all: as
      // when the server cannot be reached.
      if (!e.Error().empty()) {
        FlushUnreported(inFlight, Report, e.what());
        throw EqorSendCredentials(std::string("authentication failed: ") + e.what());
      }
      FStop = {e.what(), false};
      FlushUnreported(inFlight, Report, FStop.Cause);
      FailTheRest(Source, Report);
    } catch (const EConnectError& e) {
      FStop = {std::string(e.what()) + " " + e.Details(), false};
      FlushUnreported(inFlight, Report, FStop.Cause);
      FailTheRest(Source, Report);
    }
  }
  void Cancel() override {
    FCancelled.store(true);
    FBulk.Cancel();
  }
  TStop Stopped() const override { return FStop; }
  // The sender has "unknown" for what may have left: a failure without a
  // reply never did.
  bool Unsent(const TqorSendResult& R) const override { return R.Status == ssFailed && R.HTTPStatus == 0; }
  std::string Waiting() const override {
    const TqorFCMBulkWait w = FBulk.Waiting();
    if (w.LeftMs <= 0) return {};
    return "waiting " + std::to_string((w.LeftMs + 999) / 1000) + " s: " + w.Reason;
  }
  void SetOnNotice(TNotice F) override { FOnNotice = std::move(F); }
  uint64_t ResentAfterGoAway() const override { return FResentAfterGoAway; }
  TLoad Load() const override {
    const TqorFCMBulkStats st = FBulk.Stats();
    return {st.Connections, st.PeakConnections, st.LatencyP50Ms, st.LatencyP99Ms};
  }

 private:
  // Inputs pulled that got no result because the send stopped before it began.
  static void FlushUnreported(std::unordered_map<uint64_t, TqorSendInput>& InFlight, const TReport& Report,
                              const std::string& Why) {
    std::vector<std::pair<uint64_t, TqorSendInput>> rest(InFlight.begin(), InFlight.end());
    std::sort(rest.begin(), rest.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    for (auto& [index, in] : rest) {
      TqorSendResult r;
      r.Line = in.Line;
      r.Token = in.Token;
      r.Status = ssFailed;
      r.Message = Why;
      Report(r);
    }
    InFlight.clear();
  }
  // Every input still to be read gets its line: failed, with the cause of
  // the stop (invalid ones as invalid; cancelled from Ctrl-C on).
  void FailTheRest(TqorSendInputSource& Source, const TReport& Report) {
    TqorSendInput input;
    while (Source.Next(input)) {
      TqorSendResult r;
      if (ReportUnsent(input, FCancelled.load(), Report, r)) {
        if (r.Status == ssCancelled) return;
        continue;
      }
      r.Status = ssFailed;
      r.Message = FStop.Cause;
      Report(r);
    }
  }

  TqorHTTP_Google_FCM_Bulk FBulk;
  uint64_t FResentAfterGoAway = 0;
  TStop FStop;
  TNotice FOnNotice;
  std::atomic<bool> FCancelled{false};
};

}  // namespace

std::unique_ptr<TqorSendEngine> qorNewBulkSendEngine(TqorSendCLI_FCMClient& Client, const std::string& Project,
                                                     const TqorSendCLI_Options& Options) {
  return std::make_unique<TBulkEngine>(Client, Project, Options);
}
