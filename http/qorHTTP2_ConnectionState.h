#pragma once
// How far one HTTP/2 connection has come to its end, as one value.
//
// Three things happen to a connection on its way out, and none is undone:
// the peer's GOAWAY comes in (no new stream starts on it), its end is
// reported (graceful or failed), and its owner lets go of it (nothing more
// is sent). They come in any order: a failed read is reported before the
// owner lets go, a send that fails lets go before anything is reported, and
// a GOAWAY may still be read after either. A later report of the end
// replaces the earlier one, as the last error does.
//
// Only Move changes the value, and only by a move Allowed says yes to. In
// Debug and sanitizer builds any other move aborts with both state names;
// release builds keep the state it had.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#if !defined(NDEBUG) || defined(PELLUCAST_LOCK_RANKS)
#define PELLUCAST_CHECK_CONNECTION_STATE 1
#else
#define PELLUCAST_CHECK_CONNECTION_STATE 0
#endif

// How a connection ended.
enum TqorHTTP2Ending { heNone, heGraceful, heFailed };

class TqorHTTP2ConnectionState {
 public:
  // A state is what has happened of these; csOpen is none of them.
  enum TValue : uint8_t {
    csOpen = 0,
    csGoAway = 1,         // the peer's GOAWAY is in
    csEndedGraceful = 2,  // the end is reported: both sides are done
    csEndedFailed = 4,    // the end is reported: it failed
    csDisconnected = 8,   // the owner let go
  };

  TValue Value() const { return FValue.load(); }
  bool Disconnected() const { return (Value() & csDisconnected) != 0; }
  // No new stream starts.
  bool GoingAway() const { return (Value() & (csDisconnected | csGoAway)) != 0; }
  bool GoAwayReceived() const { return (Value() & csGoAway) != 0; }
  TqorHTTP2Ending Ending() const;

  // The one setter: To is worked out from the state as it is at the move,
  // so that moves from several threads do not undo each other. Returns the
  // state it moved from.
  TValue Move(const std::function<TValue(TValue)>& To);
  void Set(TValue To) {
    Move([To](TValue) { return To; });
  }
  void AddGoAway() { Add(csGoAway); }
  // True for the one call that let go: the one that closes the link.
  bool AddDisconnected() { return !(Add(csDisconnected) & csDisconnected); }
  void SetEnding(TqorHTTP2Ending How);

  // Every fact of From is still in To, at most one ending is named, and an
  // ending once reported stays reported (a move to the same state is one).
  static bool Allowed(TValue From, TValue To);
  // "open", or the facts joined: "going away, ended failed, disconnected".
  static std::string Name(TValue Value);

 private:
  TValue Add(TValue Facts);
  std::atomic<TValue> FValue{csOpen};
};
