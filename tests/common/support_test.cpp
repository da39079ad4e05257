/*
 * Checks the test helpers themselves: the certificate authority, judged by the openssl program,
 * and the peer process that announces its port.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(TestSupport, CAIssuesCertificatesThatVerify) {
  TempDir dir;
  TestCA ca(dir.Path());
  auto [crt, key] = ca.IssueServer("server");
  std::string out;
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", ca.CAFile(), crt}, &out), 0) << out;
  auto [self, selfKey] = ca.SelfSigned("rogue");
  // A self-signed certificate has no path to this CA, so verify must exit with a status other than
  // 0.
  EXPECT_NE(RunProgram({"openssl", "verify", "-CAfile", ca.CAFile(), self}, &out), 0);
}

TEST(TestSupport, PeerProcessReportsItsPort) {
  TempDir dir;
  const std::string script = dir.File("peer.py");
  // Binding to port 0 lets the kernel choose, and READY is printed only once the socket listens.
  WriteFile(script,
            "import socket,sys\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
            "print('READY', s.getsockname()[1], flush=True)\n"
            "c,_=s.accept(); c.sendall(b'hi'); c.close()\n");
  PeerProcess peer({PeerPython(), script}, dir.Path());
  EXPECT_GT(peer.Port(), 0);
}

}  // namespace
