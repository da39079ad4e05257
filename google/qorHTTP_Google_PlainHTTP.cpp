/*
 * Sends one GET over a non-blocking TCP socket and parses the answer. Connecting has its own time
 * limit, while sending and receiving share one deadline, with poll waiting whenever the socket is
 * not ready. The request asks the server to close the connection, so end of stream marks the end
 * of the reply; only then are status, headers and body cut from the collected bytes. Network and
 * format failures leave through Fail, which throws with the host and port.
 */
#include "google/qorHTTP_Google_PlainHTTP.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/qorBase_Classes.h"

namespace {

// 1 << 20 is 1048576 bytes, counted over status line, headers and body together. The check follows
// each append, so raw passes the bound by at most one 8192-byte block.
constexpr size_t kMaxReply = 1 << 20;

// Closes the socket when an exception from Fail unwinds the request as well as on return. Copying
// is ruled out, as two owners would close one descriptor twice.
struct TFd {
  int Fd = -1;
  explicit TFd(int F) : Fd(F) {}
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

struct TAddrInfoFree {
  void operator()(addrinfo* A) const { freeaddrinfo(A); }
};

[[noreturn]] void Fail(const std::string& HostPort, const std::string& What) {
  throw Exception("http://" + HostPort + ": " + What);
}

// "[v6]:8080" gives v6 and 8080, "host:8080" gives host and 8080, and "host" keeps port 80.
// Several colons without brackets mean a bare IPv6 address, taken whole as the host.
void SplitHostPort(const std::string& HostPort, std::string& Host, std::string& Port) {
  Port = "80";
  if (!HostPort.empty() && HostPort[0] == '[') {
    const size_t end = HostPort.find(']');
    if (end == std::string::npos) Fail(HostPort, "the address has no closing ']'");
    Host = HostPort.substr(1, end - 1);
    if (end + 1 < HostPort.size() && HostPort[end + 1] == ':') Port = HostPort.substr(end + 2);
    return;
  }
  const size_t colon = HostPort.rfind(':');
  if (colon != std::string::npos && HostPort.find(':') == colon) {
    Host = HostPort.substr(0, colon);
    Port = HostPort.substr(colon + 1);
  } else {
    Host = HostPort;
  }
}

int64_t LeftMs(std::chrono::steady_clock::time_point Until) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now()).count();
}

std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

std::string Trim(const std::string& S) {
  const size_t b = S.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return S.substr(b, S.find_last_not_of(" \t\r") - b + 1);
}

// Chunked transfer coding to its bytes; false when it is cut short.
bool Unchunk(const std::string& In, std::string& Out) {
  // at is the start of a size line in each round. For "4\r\nWiki\r\n0\r\n\r\n" the first round
  // appends 4 bytes from offset 3 and moves to 9, where size 0 ends the data.
  size_t at = 0;
  for (;;) {
    const size_t eol = In.find("\r\n", at);
    if (eol == std::string::npos) return false;
    size_t size = 0;
    try {
      // stoul stops at the first character that is not a hex digit, so a chunk extension is passed
      // over: "1a;x=y" gives 26.
      size = std::stoul(In.substr(at, eol - at), nullptr, 16);
    } catch (const std::exception&) {
      return false;
    }
    at = eol + 2;
    if (size == 0) return true;
    if (at + size > In.size()) return false;
    Out.append(In, at, size);
    at += size + 2;
  }
}

}  // namespace

TqorPlainHTTPReply qorPlainHTTPGet(const std::string& HostPort, const std::string& HostHeader,
                                   const std::string& Target, const std::vector<std::string>& HeaderLines,
                                   int ConnectMs, int ReplyMs) {
  std::string host, port;
  SplitHostPort(HostPort, host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only, so the first attempt asks no name server.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    // A name the caller chose to give (an override): resolved, as asked.
    hints.ai_flags = AI_NUMERICSERV;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) Fail(HostPort, std::string("cannot resolve the host: ") + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, TAddrInfoFree> list(found);

  TFd fd(socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
  if (fd.Fd < 0) Fail(HostPort, std::string("no socket: ") + std::strerror(errno));
  if (connect(fd.Fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) Fail(HostPort, std::string("cannot connect: ") + std::strerror(errno));
    pollfd p{fd.Fd, POLLOUT, 0};
    const int n = poll(&p, 1, std::max(0, ConnectMs));
    if (n == 0) Fail(HostPort, "no connection within " + std::to_string(ConnectMs) + " ms");
    // poll also reports a refused connection as ready; SO_ERROR holds the real outcome of the
    // connect, 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || getsockopt(fd.Fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) Fail(HostPort, std::string("cannot connect: ") + std::strerror(err));
  }

  std::string request = "GET " + Target + " HTTP/1.1\r\nHost: " + HostHeader + "\r\n";
  for (const std::string& line : HeaderLines) request += line + "\r\n";
  request += "Connection: close\r\n\r\n";
  // Fixed once, after the connect, so a server that sends a few bytes at a time does not restart
  // the clock with each wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ReplyMs));
  auto timedOut = [&] { Fail(HostPort, "no reply within " + std::to_string(ReplyMs) + " ms"); };
  for (size_t sent = 0; sent < request.size();) {
    // May take only part of the request, hence the offset. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of SIGPIPE, which by default ends the process.
    const ssize_t n = send(fd.Fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) Fail(HostPort, std::string("cannot send: ") + std::strerror(errno));
    pollfd p{fd.Fd, POLLOUT, 0};
    const int64_t left = LeftMs(until);
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) timedOut();
  }

  std::string raw;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd.Fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > kMaxReply) Fail(HostPort, "the reply is larger than 1 MiB");
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) Fail(HostPort, std::string("the connection failed: ") + std::strerror(errno));
    pollfd p{fd.Fd, POLLIN, 0};
    const int64_t left = LeftMs(until);
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) timedOut();
  }

  TqorPlainHTTPReply reply;
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) Fail(HostPort, "the reply is not HTTP");
  size_t at = raw.find(' ');
  try {
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 are read.
    reply.Status = std::stoi(raw.substr(at + 1, 3));
  } catch (const std::exception&) {
    Fail(HostPort, "the reply has no status");
  }
  at = raw.find("\r\n") + 2;
  // The last header line ends at head, which moves at to head + 2 and stops the loop. A name that
  // comes twice keeps its later value.
  while (at < head) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) reply.Headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  const std::string body = raw.substr(head + 4);
  if (Lower(reply.Headers["transfer-encoding"]) == "chunked") {
    if (!Unchunk(body, reply.Body)) Fail(HostPort, "the reply was cut short");
  } else {
    reply.Body = body;
  }
  return reply;
}
