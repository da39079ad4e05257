#pragma once
// A timer on its own thread, started when the timer is first enabled and
// joined when it is released. The tick handler runs on that thread once
// Interval has passed since the timer was enabled (or since the last tick);
// an exception escaping the tick goes to the exception handler. The timer can
// be stopped or released from inside its own tick.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class TqorTimer {
 public:
  using TTickEvent = std::function<void(TqorTimer& Sender)>;
  using TExceptionEvent = std::function<void(TqorTimer& Sender, std::exception_ptr Error)>;

  explicit TqorTimer(std::string DebugName = "Timer");
  ~TqorTimer();
  TqorTimer(const TqorTimer&) = delete;
  TqorTimer& operator=(const TqorTimer&) = delete;

  uint32_t Interval() const;
  // Restarts the countdown when the timer is enabled.
  void SetInterval(uint32_t Milliseconds);
  bool Enabled() const;
  // True starts the countdown from now; false stops it. Never waits for a
  // running tick.
  void SetEnabled(bool Value);
  void SetOnTimer(TTickEvent Handler);
  void SetOnException(TExceptionEvent Handler);
  const std::string& DebugName() const;
  // True while called from the timer's own thread.
  bool InTimerThread() const;
  // Whether the timer's thread has been started (it is, once enabled).
  bool ThreadStarted() const;

  struct State;  // shared with the timer's thread, which may outlive the object

 private:
  std::shared_ptr<State> FState;
};
