#pragma once
// The HTTP/2 engine's memory for one session. The engine allocates a
// request's frames on the thread that submits it and frees them on the one
// that reads its reply; through the C heap each such free lands in the other
// thread's arena, under its lock. Here freed blocks wait for the session's
// next ones instead, on a free list per size.

#include <nghttp2/nghttp2.h>

#include <cstddef>

#include "http/qorHTTP2_PoolLock.h"

class TqorHTTP2SessionMemory {
 public:
  TqorHTTP2SessionMemory();
  ~TqorHTTP2SessionMemory();
  TqorHTTP2SessionMemory(const TqorHTTP2SessionMemory&) = delete;
  TqorHTTP2SessionMemory& operator=(const TqorHTTP2SessionMemory&) = delete;

  // For nghttp2_session_client_new3; valid while this object lives.
  nghttp2_mem* Mem() { return &FMem; }

  void* Allocate(size_t Size);
  void Release(void* Block);
  void* Resize(void* Block, size_t Size);

  // Blocks kept for reuse (for tests).
  size_t KeptBlocks() const;

 private:
  static constexpr size_t kStep = 32;       // bytes between size classes
  static constexpr size_t kLargest = 2048;  // larger blocks come from the C heap
  static constexpr size_t kClasses = kLargest / kStep;
  struct TFree {
    TFree* Next;
  };
  nghttp2_mem FMem;
  mutable TqorHTTP2PoolLock FLock;  // innermost: nothing is taken under it
  TFree* FFree[kClasses] = {};
  size_t FKept = 0;
};
