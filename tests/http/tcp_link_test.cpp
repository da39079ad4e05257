// The link on its own, in clear text over loopback: the dial, the returns of
// Send and Receive, and the words of a failed dial.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/qorTCP_Link.h"

namespace {

// A listening loopback socket on a free port.
class TListener {
 public:
  TListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FFd, 4);
    // The zeroed sin_port asks the kernel to pick a free port at bind, so the number is known only
    // after getsockname has written the bound address back into a.
    socklen_t len = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TListener() { Close(); }
  int Port() const { return FPort; }
  // Waits at most five seconds and gives -1 if no connection comes. The descriptor returned
  // belongs to the caller; Close ends only the listening socket.
  int Accept() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Resetting FFd makes a second call harmless, so the destructor cannot close a descriptor number
  // that has since been reused.
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
  int FPort = 0;
};

TqorTCPLink::TDial DialTo(int Port) {
  TqorTCPLink::TDial d;
  d.Host = "127.0.0.1";
  d.Port = Port;
  d.LimitMs = 5000;
  return d;
}

TEST(TCPLink, ClearTextSendsReceivesAndSaysWhatItWaitsFor) {
  TListener server;
  TqorTCPLink link;
  EXPECT_EQ(link.Fd(), -1);
  // One thread can do both ends: the kernel completes the connection into the listen backlog
  // before Accept is called.
  link.Dial(DialTo(server.Port()));
  ASSERT_GE(link.Fd(), 0);
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);
  link.SetTimeouts(0);
  // Keeps the flags already set and adds O_NONBLOCK, as the first Receive below has no data to
  // find and must return instead of blocking.
  ASSERT_EQ(fcntl(link.Fd(), F_SETFL, fcntl(link.Fd(), F_GETFL) | O_NONBLOCK), 0);

  char buf[64];
  EXPECT_EQ(link.Receive(buf, sizeof buf).Status, TqorTCPLink::lsWantRead) << "nothing has come yet";
  const auto sent = link.Send("hello", 5);
  EXPECT_EQ(sent.Status, TqorTCPLink::lsDone);
  EXPECT_EQ(sent.Bytes, 5u);
  EXPECT_FALSE(link.Pending());
  // Eight zeroed bytes leave a terminator after the five received, which EXPECT_STREQ needs.
  char got[8] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  ASSERT_EQ(::send(peer, "back", 4, 0), 4);
  ASSERT_TRUE(link.Wait(POLLIN, 5000));
  const auto r = link.Receive(buf, sizeof buf);
  EXPECT_EQ(r.Status, TqorTCPLink::lsDone);
  EXPECT_EQ(std::string(buf, r.Bytes), "back");
  EXPECT_FALSE(link.HasPending()) << "clear text keeps nothing back";
  EXPECT_EQ(link.ALPN(), "");

  ::close(peer);
  // The peer's close also makes the socket readable, so this wait ends before Receive looks for
  // the end of the stream.
  ASSERT_TRUE(link.Wait(POLLIN, 5000));
  EXPECT_EQ(link.Receive(buf, sizeof buf).Status, TqorTCPLink::lsClosed) << "an orderly end of the stream";
  link.Shutdown();  // nothing to say in clear text; must not fail
}

TEST(TCPLink, AFailedDialSaysWhereAndWhyInPlainWords) {
  int port;
  {
    // The listener closes at the end of this scope, leaving a port number that was just valid but
    // on which nothing listens.
    TListener gone;
    port = gone.Port();
  }
  struct Case {
    bool ViaProxy;
    const char* Message;
    const char* Cause;
  };
  // Both rows expect the same headline; only the cause names the proxy, and it must still carry
  // the refusal itself.
  for (const Case c : {Case{false, "Cannot connect to 127.0.0.1:", "connection refused"},
                       Case{true, "Cannot connect to 127.0.0.1:", "proxy 127.0.0.1:"}}) {
    TqorTCPLink link;
    auto d = DialTo(port);
    d.ViaProxy = c.ViaProxy;
    try {
      link.Dial(d);
      ADD_FAILURE() << "a closed port took the connection";
    } catch (const EConnectStep& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
      EXPECT_NE(e.Cause().find(c.Cause), std::string::npos) << e.Cause();
      EXPECT_NE(e.Cause().find("connection refused"), std::string::npos) << e.Cause();
    }
    EXPECT_EQ(link.Fd(), -1);
  }
}

}  // namespace
