// pellucast-emulator: FCM HTTP v1 and Google's token endpoints on this
// machine, for testing senders without devices.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "emulator/emuServer.h"
#include "emulator/emuServiceMaker.h"
#include "emulator/emuTLS.h"

namespace {

struct MainOptions {
  emu::emuServerOptions Server;
  std::string Names = "fcm.googleapis.com,oauth2.googleapis.com,localhost,127.0.0.1";
  std::string StateDir;
  std::string IdleTimeout = "180s", PingInterval = "5m", Latency = "0", GoAwayNotice = "1s";
};

void AddTransportOptions(CLI::App& App, MainOptions& O) {
  const std::string g = "Transport";
  auto& s = O.Server;
  App.add_option("--bind", s.BindAddress, "address to listen on")->capture_default_str()->group(g);
  App.add_option("--port", s.Port, "TLS port for HTTP/2 and HTTP/1.1 (0: a free one)")->capture_default_str()->group(g);
  App.add_option("--control-port", s.ControlPort, "loopback control port (0: a free one, -1: none)")
      ->capture_default_str()
      ->group(g);
  App.add_option("--threads", s.Threads, "threads, each with its own loop (0: the cores, at most 8)")
      ->capture_default_str()
      ->check(CLI::Range(0, 256))
      ->group(g);
  App.add_option("--names", O.Names, "names of the generated server certificate, comma-separated (IPs as IP names)")
      ->capture_default_str()
      ->group(g);
  App.add_option("--state-dir", O.StateDir, "folder for the CA and certificate (default: a new temporary folder)")
      ->group(g);
  App.add_option("--cert", s.CertFile, "server certificate chain (PEM) instead of a generated one")->group(g);
  App.add_option("--key", s.KeyFile, "its private key (PEM)")->group(g);
  App.add_option("--max-streams", s.MaxStreams, "SETTINGS_MAX_CONCURRENT_STREAMS, enforced with REFUSED_STREAM")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 30))
      ->group(g);
  App.add_option("--idle-timeout", O.IdleTimeout, "close connections idle this long (GOAWAY NO_ERROR)")
      ->capture_default_str()
      ->group(g);
  App.add_option("--ping-interval", O.PingInterval, "least time between PINGs while no stream is open")
      ->capture_default_str()
      ->group(g);
  App.add_option("--ping-strikes", s.PingStrikes, "PINGs sooner than that forgiven before GOAWAY too_many_pings")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000))
      ->group(g);
  App.add_option("--latency", O.Latency, "hold every reply this long, e.g. 50ms or 50ms±10ms")
      ->capture_default_str()
      ->group(g);
  App.add_flag("--handshake-latency", s.HandshakeLatency,
               "hold a new connection's first bytes (its TLS handshake) by the latency too")
      ->group(g);
  App.add_option("--metadata-port", s.MetadataPort,
                 "plain-HTTP port of the metadata server (0: a free one, -1: none), for GCE_METADATA_HOST")
      ->capture_default_str()
      ->check(CLI::Range(-1, 65535))
      ->group(g);
  App.add_option("--metadata-bind", s.MetadataBind, "address the metadata server listens on")
      ->capture_default_str()
      ->group(g);
  App.add_option("--goaway-notice", O.GoAwayNotice, "time between a graceful GOAWAY's notice and its final frame")
      ->capture_default_str()
      ->group(g);
}

std::vector<std::string> SplitNames(const std::string& Text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= Text.size()) {
    size_t j = Text.find(',', i);
    if (j == std::string::npos) j = Text.size();
    if (j > i) out.push_back(Text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "pellucast-emulator: a local FCM HTTP v1 server with Google's token endpoints, for testing senders without "
      "devices. Serves HTTP/2 and HTTP/1.1 on one TLS port (ALPN), with the connection rules Google's front ends "
      "apply, and a loopback control port (JSON over HTTP/1.1).",
      "pellucast-emulator"};
  MainOptions o;
  AddTransportOptions(app, o);
  emu::emuServiceMaker maker;
  maker.AddOptions(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto& s = o.Server;
  s.IdleTimeout = emu::emuParseDuration(o.IdleTimeout);
  s.MinPingInterval = emu::emuParseDuration(o.PingInterval);
  s.GoAwayNotice = emu::emuParseDuration(o.GoAwayNotice);
  std::tie(s.Latency, s.Jitter) = emu::emuParseLatency(o.Latency);
  if (s.CertFile.empty() != s.KeyFile.empty()) throw std::runtime_error("--cert and --key go together: give both");
  if (s.CertFile.empty()) {
    std::filesystem::path dir = o.StateDir;
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellucast-emulator-XXXXXX";
      if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder " + pattern + " (give --state-dir)");
      dir = pattern;
    }
    const auto files = emu::emuMakeCertificates(std::filesystem::absolute(dir).lexically_normal(), SplitNames(o.Names));
    s.CertFile = files.CertFile;
    s.KeyFile = files.KeyFile;
    std::cout << "CA: " << files.CAFile << std::endl;
  }

  // The loops take the process's signals nowhere: they are waited for here.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  emu::emuServer server(s);
  server.Listen();
  // Where a client on this machine reaches an address listened on.
  auto hostOf = [](const std::string& Bind) {
    return Bind == "0.0.0.0"                     ? "127.0.0.1"
           : Bind == "::"                        ? "[::1]"
           : Bind.find(':') != std::string::npos ? "[" + Bind + "]"
                                                 : Bind;
  };
  const std::string url = "https://" + hostOf(s.BindAddress) + ":" + std::to_string(server.Port());
  auto service = maker.Make(url);
  server.Start(*service);
  // One write: a reader that waits for READY finds the metadata line with it.
  std::string ready = "READY " + url;
  if (server.ControlPort() >= 0) ready += " control http://127.0.0.1:" + std::to_string(server.ControlPort());
  ready += "\n";
  if (server.MetadataPort() >= 0)
    ready += "METADATA http://" + hostOf(s.MetadataBind) + ":" + std::to_string(server.MetadataPort()) + "\n";
  std::cout << ready << std::flush;
  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pellucast-emulator: " << e.what() << "\n";
    return 2;
  }
}
