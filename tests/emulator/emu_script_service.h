#pragma once
// A service for the transport's tests: the path says what to answer or do
// (/reply/503, /hold/200, /rst/8, /goaway/0/-1, /drop, /never,
// /trickle/3/20, /echo), and every request is kept for the test to read.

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

 private:
  mutable std::mutex FLock;
  std::vector<emu::emuRequest> FRecords;
  emu::emuTransportControl FTransport;
};
