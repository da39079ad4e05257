#pragma once
// The ranks of the request client's mutexes, outer (taken first) to inner,
// checked in Debug and sanitizer builds (common/qorRankedMutex.h). A thread
// that holds one takes only those further down the list. The layers above
// rank theirs here too, so that one list shows the whole order.

#include "common/qorRankedMutex.h"

enum TqorLockRank : int {
  // The TCP driver's drive lock: only ever tried; a read or a drive holds it
  // while everything below may run, the bulk sender's submits included.
  lrDrive = 10,
  // The bulk sender (google/): a link's submit lock, then its stage lock;
  // a submit reaches the connection's session lock and, through it, the
  // driver's state lock, so both rank above those.
  lrBulkSubmit = 20,
  lrBulkStage = 30,
  // The request client's send queue.
  lrWorker = 40,
  lrRoom = 50,
  lrPending = 60,
  lrRequests = 70,
  // The token hook: its gate is held while a source's report runs, and the
  // report takes the hook's own lock.
  lrTokenGate = 80,
  lrTokenHook = 90,
  // The shared request record; ConnectToURL reads the host under it.
  lrRequestRecord = 100,
  // One HTTP/2 connection: the session lock is held while the engine hands
  // out bytes (the driver's state lock, through ConnectionSend) and while
  // ConnectionLog() writes a frame (the traffic log's lock).
  lrSession = 110,
  lrWait = 120,
  lrError = 130,
  // The TCP driver: the link (one thread at a time in the TLS session),
  // then its state lock (link pointer, host and port, the inbox).
  lrLink = 140,
  lrTCPState = 150,
  // Innermost: nothing is taken under these.
  lrEventHub = 200,
  lrEventWait = 210,
  // The request client's connection pointer: read under any of the above.
  lrConnection = 215,
  lrClientNotes = 220,
  lrFieldCache = 250,
  lrTLSContexts = 260,
  lrTLSBundle = 270,
  lrTrafficLog = 280,
  // common/'s leaf locks (the traffic-log writer's) come after all of these.
};
static_assert(lrTrafficLog < kqorLeafLockRank);
// The pairs that nest across units, as the checks see them.
static_assert(lrBulkStage < lrTCPState && lrTokenGate < lrTokenHook && lrSession < lrTrafficLog &&
              lrSession < lrTCPState && lrLink < lrTCPState);
