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
};

// The whole program; returns the exit status.
int qorSendMain(int argc, const char* const* argv);
