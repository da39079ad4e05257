/*
 * Turns the options into the emulator script's command line and hands it to the peer process,
 * which starts the script and waits until it reports ready.
 */
#include "support/google_emulator.h"

namespace {
std::vector<std::string> EmulatorArgv(const GoogleEmulatorOptions& O) {
  std::vector<std::string> argv{
      PeerPython(), PeerScript("google_emulator.py"), "--cert", O.CertFile, "--key", O.KeyFile, "--record",
      O.RecordFile};
  for (const auto& a : O.Accounts) {
    // An account E with key file k.pem becomes two arguments, --account and E=k.pem.
    argv.insert(argv.end(), {"--account", a.Email + "=" + a.KeyFile});
    if (!a.Kid.empty()) argv.insert(argv.end(), {"--account-kid", a.Email + "=" + a.Kid});
  }
  argv.insert(argv.end(), O.Extra.begin(), O.Extra.end());
  return argv;
}
}  // namespace

GoogleEmulatorPeer::GoogleEmulatorPeer(const GoogleEmulatorOptions& Options, const std::filesystem::path& LogDir)
    : FRecordFile(Options.RecordFile), FPeer(EmulatorArgv(Options), LogDir) {}
