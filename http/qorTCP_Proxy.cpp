/*
 * Turns a connected socket into a tunnel by speaking the configured proxy's protocol on it: an
 * HTTP request, or the binary messages of SOCKS 4, 4A or 5. The public function at the end starts
 * the clock, picks the protocol routine and passes it a small I/O object that holds the descriptor
 * and the shared deadline. The routines write a request, then read just the bytes of the reply,
 * because anything read too far would be missing from the tunnel. Success is a plain return;
 * refusals, timeouts and socket errors leave as exceptions.
 */
#include "http/qorTCP_Proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/qorBase64.h"

// The copy constructor also goes through here, so a field missing from this list would stay at its
// default in copies. A source of another class is left to the base class.
void TqorTCPProxy_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPProxy_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FHost = s->FHost;
  FPort = s->FPort;
  FUsername = s->FUsername;
  FPassword = s->FPassword;
  FProxyType = s->FProxyType;
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// The proxy handshake runs under one deadline, so a proxy that trickles bytes
// cannot stretch it beyond the bound it was given.
struct ProxyIO {
  int Fd;
  int LimitMs;
  std::chrono::steady_clock::time_point Deadline;

  // The clock starts at construction, so the object has to be made when the handshake begins;
  // later waits share what is left.
  ProxyIO(int fd, int limitMs)
      : Fd(fd), LimitMs(limitMs), Deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)) {}

  [[noreturn]] void TimedOut() const {
    throw Exception("The proxy did not answer within " + std::to_string(LimitMs) + " ms.");
  }

  void Await(short events) const {
    for (;;) {
      // Rounded up so that 0.4 ms left waits 1 ms instead of counting as expired. The check for
      // zero or less must come before poll, which takes a negative timeout as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) TimedOut();
      pollfd p{Fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      // An error or hang-up on the socket also ends the wait here; the send or recv that the
      // caller repeats then reports it.
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) throw Exception("Proxy wait failed: " + std::string(std::strerror(errno)) + ".");
    }
  }

  void SendAll(const std::string& s) const {
    size_t done = 0;
    while (done < s.size()) {
      // MSG_DONTWAIT keeps even a blocking socket from waiting in the kernel, so waiting happens
      // in Await, under the deadline. MSG_NOSIGNAL turns a closed peer into an error return
      // instead of a SIGPIPE that could end the process.
      const ssize_t n = ::send(Fd, s.data() + done, s.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Await(POLLOUT);
        continue;
      }
      if (n <= 0) throw Exception("Proxy write failed: " + std::string(std::strerror(errno)) + ".");
      done += static_cast<size_t>(n);
    }
  }

  // Collects short reads until exactly count bytes are there and never asks for more. A count of 0
  // returns an empty string without touching the socket.
  std::string RecvExact(size_t count) const {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(Fd, out.data() + done, count - done, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Await(POLLIN);
        continue;
      }
      // End of stream is tested apart from errors because recv does not set errno for it.
      if (n == 0) throw Exception("Proxy closed the connection.");
      if (n < 0) throw Exception("Proxy read failed: " + std::string(std::strerror(errno)) + ".");
      done += static_cast<size_t>(n);
    }
    return out;
  }
};

void ProxyHTTPConnect(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p) {
  // An IPv6 literal is bracketed to keep its colons apart from the port's: ::1 with port 443
  // becomes [::1]:443. Host must therefore arrive without brackets.
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials go out with the first request, without waiting for a 407. An empty user name sends
  // none, even if a password is set.
  if (!p.Username().empty())
    req += "Proxy-Authorization: Basic " + qorBase64Encode(p.Username() + ":" + p.Password()) + "\r\n";
  req += "\r\n";
  io.SendAll(req);
  // Read the reply head byte by byte so nothing of the tunnel is consumed.
  std::string head;
  // The length test must precede the compare, since head.size() - 4 would wrap around for fewer
  // than four bytes.
  while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0))
    head += io.RecvExact(1);
  const size_t sp = head.find(' ');
  // For "HTTP/1.1 407 Denied" atoi starts after the first space and stops at the next, giving 407.
  // A reply without a space gives 0 and so counts as a refusal.
  const int code = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  if (code < 200 || code > 299) {
    std::string line = head.substr(0, head.find("\r\n"));
    // The status line is the proxy's text and ends up in an exception message, so control
    // characters become spaces.
    for (auto& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const std::string text = "Proxy refused the tunnel: " + line;
    if (code == 401 || code == 407) throw EProxyAuthenticationError(text + " (check the proxy user name and password)");
    throw Exception(text);
  }
}

// The target's addresses of Family as this machine resolves it, for a proxy
// that is handed an address; Why ends the message of a failure.
std::unique_ptr<addrinfo, AddrInfoDeleter> ResolveHere(const std::string& host, int family, const std::string& why) {
  addrinfo hints{};
  hints.ai_family = family;
  // One socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    throw Exception("Cannot resolve " + host + " " + why);
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(res);
}

// The address is returned by value, as the list it comes from is freed on return. Asking for
// AF_INET is what makes the cast valid.
in_addr ResolveIPv4(const std::string& host) {
  const auto res = ResolveHere(host, AF_INET, "for SOCKS 4.");
  return reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
}

const char* Socks4ReplyText(unsigned char code) {
  switch (code) {
    case 0x5B:
      return "request rejected or failed";
    case 0x5C:
      return "the proxy cannot reach the client's identd";
    case 0x5D:
      return "the user ID was not confirmed";
    default:
      return "unknown reply";
  }
}

// The position in the table is the reply code, so the order must stay; codes from 9 up get the
// fallback text.
const char* Socks5ReplyText(unsigned char code) {
  static const char* const kTexts[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  return code < std::size(kTexts) ? kTexts[code] : "unassigned reply";
}

// The code is printed in decimal: 0x5B appears as 91.
std::string RefusalText(int version, unsigned char code, const char* meaning) {
  return "SOCKS " + std::to_string(version) + " proxy refused the connection (code " + std::to_string(code) + ": " +
         meaning + ").";
}

void ProxySocks4(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p, bool v4a) {
  std::string req;
  req += '\x04';
  req += '\x01';
  // The port goes high byte first: 8080 is sent as 0x1F 0x90.
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  in_addr ip{};
  const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1;
  if (v4a && !literal) {
    req += std::string("\x00\x00\x00\x01", 4);
  } else {
    if (!literal) ip = ResolveIPv4(host);
    // s_addr is already in network byte order, so its bytes are copied as they are.
    req.append(reinterpret_cast<const char*>(&ip.s_addr), 4);
  }
  req += p.Username();
  req += '\0';
  // Must be the same condition as for the marker address above, or the proxy would wait for a name
  // that never comes or get one it does not expect.
  if (v4a && !literal) {
    req += host;
    req += '\0';
  }
  io.SendAll(req);
  // Only the second byte is used, but all eight must be taken off the socket, or the rest would
  // look like the tunnel's first data.
  const std::string rep = io.RecvExact(8);
  const auto code = static_cast<unsigned char>(rep[1]);
  if (code == 0x5A) return;
  // SOCKS 4 has no password: the user ID is the credential.
  if (code == 0x5D) throw EProxyAuthenticationError(RefusalText(4, code, Socks4ReplyText(code)));
  throw Exception(RefusalText(4, code, Socks4ReplyText(code)));
}

// The target's first address, as text, for a SOCKS 5 proxy that is to be
// handed an address rather than a name.
std::string AddressHere(const std::string& host) {
  const auto res = ResolveHere(host, AF_UNSPEC, "here for the SOCKS 5 proxy (a socks5h:// proxy resolves it itself).");
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  inet_ntop(res->ai_family, addr, text, sizeof text);
  return text;
}

// Runs up to three exchanges in fixed order: method choice, login if the proxy picks it, then the
// connect request. Each reply is read before the next message is sent.
void ProxySocks5(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p) {
  const bool auth = !p.Username().empty();
  // With a user name both no login (0) and password login (2) are offered, and the proxy chooses;
  // without one, only 0 is.
  io.SendAll(auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
  const std::string method = io.RecvExact(2);
  if (method[0] != 0x05) throw Exception("SOCKS 5 proxy answered with a wrong version.");
  const unsigned char m = method[1];
  if (m == 0x02) {
    if (!auth) throw EProxyAuthenticationError("SOCKS 5 proxy requires authentication.");
    // Each length travels in one byte, so 256 would be sent as 0.
    if (p.Username().size() > 255 || p.Password().size() > 255) throw Exception("SOCKS 5 credentials too long.");
    std::string a;
    a += '\x01';
    a += static_cast<char>(p.Username().size());
    a += p.Username();
    a += static_cast<char>(p.Password().size());
    a += p.Password();
    io.SendAll(a);
    const std::string r = io.RecvExact(2);
    if (r[1] != 0) throw EProxyAuthenticationError("SOCKS 5 proxy refused the credentials.");
  } else if (m != 0x00) {
    // Asking again offers the same methods and gets the same answer.
    throw EProxyAuthenticationError("SOCKS 5 proxy offers no acceptable authentication method.");
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  // Literals are tried before names, so the text from AddressHere is sent as address bytes and the
  // proxy has nothing to resolve.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (host.size() > 255) throw Exception("Host name too long for SOCKS 5.");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  io.SendAll(req);
  // Only the fixed part is read first, since its fourth byte decides how long the address after it
  // is.
  const std::string rep = io.RecvExact(4);
  const auto code = static_cast<unsigned char>(rep[1]);
  if (code != 0) throw Exception(RefusalText(5, code, Socks5ReplyText(code)));
  size_t rest = 0;
  if (rep[3] == 0x01)
    rest = 4;
  else if (rep[3] == 0x04)
    rest = 16;
  else if (rep[3] == 0x03)
    rest = static_cast<unsigned char>(io.RecvExact(1)[0]);
  // Discards the bound address and its two port bytes: 4 + 2 = 6 for IPv4, 16 + 2 = 18 for IPv6.
  // Left unread, they would be taken for tunnel data.
  io.RecvExact(rest + 2);
}

}  // namespace

// Fd stays the caller's and is not closed here, even on an exception. After a failure the exchange
// may have stopped midway, so the socket cannot be used for another attempt. Proxy's Enabled, Host
// and Port are not looked at.
void qorProxyHandshake(int Fd, const std::string& Host, int Port, const TqorTCPProxy_Options& Proxy, int LimitMs) {
  const ProxyIO io(Fd, LimitMs);
  switch (Proxy.ProxyType()) {
    case pxyHTTP:
      ProxyHTTPConnect(io, Host, Port, Proxy);
      break;
    case pxySocks4:
      ProxySocks4(io, Host, Port, Proxy, false);
      break;
    case pxySocks4A:
      ProxySocks4(io, Host, Port, Proxy, true);
      break;
    case pxySocks5:
      ProxySocks5(io, Host, Port, Proxy);
      break;
    case pxySocks5Local:
      ProxySocks5(io, AddressHere(Host), Port, Proxy);
      break;
  }
}
