#pragma once
// The Google emulator peer (tests/peers/google_emulator.py) started for a
// test: token endpoint and FCM send over HTTP/2 with TLS, every request
// recorded as one JSON line.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

struct GoogleEmulatorOptions {
  std::string CertFile, KeyFile;  // the emulator's server certificate
  std::string RecordFile;
  // Service accounts it accepts: client email and its key file (PEM), and
  // the key id it expects in the assertion, when it checks one.
  struct Account {
    std::string Email, KeyFile, Kid;
  };
  std::vector<Account> Accounts;
  std::vector<std::string> Extra;  // further arguments (projects, faults)
};

class GoogleEmulatorPeer {
 public:
  GoogleEmulatorPeer(const GoogleEmulatorOptions& Options, const std::filesystem::path& LogDir);
  int Port() const { return FPeer.Port(); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  const std::string& RecordFile() const { return FRecordFile; }
  std::string LogText() const { return FPeer.LogText(); }
  void Stop() { FPeer.Stop(); }

 private:
  std::string FRecordFile;
  PeerProcess FPeer;
};
