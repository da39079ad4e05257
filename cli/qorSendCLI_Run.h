#pragma once
// The run of pellucast-send: inputs through a sender, one output line per
// input, progress and summary on stderr, Ctrl-C, exit status.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "cli/qorSendCLI_Message.h"

// Sends what a source gives and reports every input exactly once.
class TqorSendEngine {
 public:
  using TReport = std::function<void(const TqorSendResult&)>;
  virtual ~TqorSendEngine() = default;
  // Returns when every input read has been reported. A credential failure
  // that stops every send raises EqorSendCredentials after the inputs read
  // so far have been reported.
  virtual void Run(TqorSendInputSource& Source, const TReport& Report) = 0;
  // From any thread: nothing new starts; what was read and not sent is
  // reported as cancelled.
  virtual void Cancel() = 0;
  // Messages that went again because a GOAWAY gave them back untaken.
  virtual uint64_t ResentAfterGoAway() const { return 0; }

  // Why the run stopped sending before its inputs ended, when it did (every
  // input read still gets its line, with Cause): no server to be reached at
  // the start, or the token endpoint refused the credentials during the run.
  // On the thread of Run, while it reports and after.
  struct TStop {
    std::string Cause;
    bool CredentialsRefused = false;
  };
  virtual TStop Stopped() const { return {}; }
  // A failed result of an input that never reached FCM (the others with no
  // HTTP status may have).
  virtual bool Unsent(const TqorSendResult&) const { return false; }
  // From any thread: while the run waits with nothing in flight, how long
  // and why ("waiting 64 s: FCM asked to slow down"); else empty.
  virtual std::string Waiting() const { return {}; }
  // What the connections do, for the progress (Connections: open now) and
  // the summary (PeakConnections: the most at once); from any thread.
  // Connections and PeakConnections 0: nothing to tell. Latencies from a
  // request's write to its reply, 0 before any.
  struct TLoad {
    int Connections = 0;
    int PeakConnections = 0;
    double LatencyP50Ms = 0;
    double LatencyP99Ms = 0;
  };
  virtual TLoad Load() const { return {}; }
  // What the person watching should know (all connections down, back);
  // raised on the thread of Run. Set before Run.
  using TNotice = std::function<void(const std::string&)>;
  virtual void SetOnNotice(TNotice) {}

 protected:
  // Result holds the input's line and token. An input not to be sent is
  // reported here ("cancelled" once Cancelled, "invalid" when it is no
  // message) and true returned.
  static bool ReportUnsent(const TqorSendInput& Input, bool Cancelled, const TReport& Report, TqorSendResult& Result);
};

// The whole program; returns the exit status.
int qorSendMain(int argc, const char* const* argv);
