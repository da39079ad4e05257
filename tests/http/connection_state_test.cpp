// The rule of how a connection's end may move, and what an illegal move does.

#include <gtest/gtest.h>

#include <string>

#include "http/qorHTTP2_ConnectionState.h"

namespace {

using S = TqorHTTP2ConnectionState;

// The table holds ints, so that it can carry flags joined with | and also 16, which Allowed must
// refuse. This turns them back into the type that Allowed and Name take.
S::TValue Of(int V) { return static_cast<S::TValue>(V); }

struct MoveCase {
  int From, To;
  bool Allowed;
};

TEST(ConnectionState, OnlyMovesThatUndoNothingAreAllowed) {
  // A move may add flags but not drop one. Staying in place is allowed. One ending may replace the
  // other, but the two cannot stand together.
  const MoveCase cases[] = {
      {S::csOpen, S::csGoAway, true},
      {S::csGoAway, S::csGoAway, true},  // a second GOAWAY
      {S::csOpen, S::csEndedFailed | S::csDisconnected, true},
      {S::csEndedGraceful, S::csEndedFailed, true},  // a later report holds
      {S::csDisconnected, S::csDisconnected | S::csEndedGraceful, true},
      {S::csEndedFailed | S::csDisconnected, S::csGoAway | S::csEndedFailed | S::csDisconnected, true},
      {S::csGoAway, S::csOpen, false},
      {S::csDisconnected, S::csOpen, false},
      {S::csGoAway | S::csDisconnected, S::csDisconnected, false},
      {S::csEndedFailed, S::csOpen, false},  // an ending is not taken back
      {S::csEndedGraceful | S::csDisconnected, S::csEndedGraceful, false},
      {S::csOpen, S::csEndedGraceful | S::csEndedFailed, false},
      {S::csOpen, 16, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(S::Allowed(Of(c.From), Of(c.To)), c.Allowed) << S::Name(Of(c.From)) << " -> " << S::Name(Of(c.To));
}

TEST(ConnectionState, TheAccessorsReadTheOneValue) {
  S state;
  EXPECT_FALSE(state.GoingAway());
  state.SetEnding(heFailed);
  EXPECT_FALSE(state.GoingAway()) << "a reported end alone starts no GOAWAY";
  EXPECT_FALSE(state.Disconnected());
  state.AddGoAway();
  // The later report replaces heFailed and leaves the GOAWAY, so the name at the end has no "ended
  // failed".
  state.SetEnding(heGraceful);
  EXPECT_TRUE(state.AddDisconnected()) << "the call that lets go says so";
  // Repeating the call is no illegal move: it returns false and nothing aborts.
  EXPECT_FALSE(state.AddDisconnected()) << "and only that one";
  EXPECT_TRUE(state.GoingAway());
  EXPECT_TRUE(state.Disconnected());
  EXPECT_TRUE(state.GoAwayReceived());
  EXPECT_EQ(state.Ending(), heGraceful);
  EXPECT_EQ(S::Name(state.Value()), "going away, ended gracefully, disconnected");
}

TEST(ConnectionState, AnIllegalMoveAbortsWithBothNamesOrIsDropped) {
  S state;
  state.AddGoAway();
  state.AddDisconnected();
#if PELLUCAST_CHECK_CONNECTION_STATE
  // This style runs the test program anew for the child instead of only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(state.Set(S::csOpen), "no move from \"going away, disconnected\" to \"open\"");
  // The state above has no ending to take back, so the second case needs its own object.
  S ended;
  ended.SetEnding(heFailed);
  // heNone would clear the only flag set, hence "open" as the target's name.
  EXPECT_DEATH(ended.SetEnding(heNone), "no move from \"ended failed\" to \"open\"");
#else
  state.Set(S::csOpen);
  EXPECT_EQ(state.Value(), S::csGoAway | S::csDisconnected) << "release builds keep the state";
#endif
}

}  // namespace
