#include "cli/qorSendCLI_Bulk.h"

#include <algorithm>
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
    b.SetStreamsPerConnection(O.Concurrency);
    b.SetMaxRetries(O.MaxRetries);
    b.SetRatePerMinute(O.RatePerMinute);
    b.SetValidateOnly(O.ValidateOnly);
    b.SetResendUnknown(O.ResendUnknown);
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
      r.ErrorStatus = B.ErrorStatus;
      if (!B.ErrorCodes.empty()) r.ErrorCode = B.ErrorCodes.front();
      if (!B.FieldViolations.empty()) {
        r.FieldViolations = nlohmann::json::array();
        for (const auto& v : B.FieldViolations)
          r.FieldViolations.push_back({{"field", v.Field}, {"description", v.Description}});
      }
      r.Message = B.Message;
      r.Retries = B.Retries;
      if (r.Token.empty() && !B.Token.empty()) r.Token = B.Token;
      Report(r);
    });
    TqorSendInput input;
    const TqorFCMBulkPull pull = [&](std::string& Body) {
      while (!FBulk.Cancelled() && Source.Next(input)) {
        if (!input.Invalid.empty()) {
          TqorSendResult r;
          r.Line = input.Line;
          r.Token = input.Token;
          r.Status = ssInvalid;
          r.Message = input.Invalid;
          Report(r);
          continue;
        }
        Body = std::move(input.Body);
        inFlight.emplace(next++, std::move(input));
        return true;
      }
      return false;
    };
    try {
      FResentAfterGoAway = FBulk.Send(pull).ResentAfterGoAway;
    } catch (const EAuthenticationError& e) {
      FlushUnreported(inFlight, Report, e.what());
      throw EqorSendCredentials(std::string("authentication failed: ") + e.what());
    } catch (const EConnectError& e) {
      FlushUnreported(inFlight, Report, std::string(e.what()) + " " + e.Details());
    }
  }
  void Cancel() override { FBulk.Cancel(); }
  uint64_t ResentAfterGoAway() const override { return FResentAfterGoAway; }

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

  TqorHTTP_Google_FCM_Bulk FBulk;
  uint64_t FResentAfterGoAway = 0;
};

}  // namespace

std::unique_ptr<TqorSendEngine> qorNewBulkSendEngine(TqorSendCLI_FCMClient& Client, const std::string& Project,
                                                     const TqorSendCLI_Options& Options) {
  return std::make_unique<TBulkEngine>(Client, Project, Options);
}
