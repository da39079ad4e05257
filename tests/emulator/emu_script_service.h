#pragma once
// A service for the transport's tests: the path says what to answer or do
// (/reply/503, /hold/200, /rst/8, /goaway/0/-1, /drop, /never,
// /trickle/3/20, /echo), and every request is kept for the test to read.
// Its control port answers /goaway, /goaway-now, /connections and /heap
// (resident bytes of the process).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emuService.h"

class ScriptService final : public emu::emuService {
 public:
  emu::emuReply Handle(const emu::emuRequest& Request) override;
  emu::emuReply Control(const emu::emuRequest& Request) override;
  void SetTransport(emu::emuTransportControl Control) override { FTransport = std::move(Control); }

  std::vector<emu::emuRequest> Records() const {
    std::lock_guard lock(FLock);
    return FRecords;
  }
  emu::emuTransportControl& Transport() { return FTransport; }
  // Off: requests are answered but not kept (so the heap shows the transport's own).
  void SetKeepRecords(bool Keep) { FKeep = Keep; }

 private:
  mutable std::mutex FLock;
  std::vector<emu::emuRequest> FRecords;
  std::atomic<bool> FKeep{true};
  emu::emuTransportControl FTransport;
};
