/*
 * Turns the first segment of a request's path into a scripted reply, with later segments as its
 * numbers, and gives a test a second entry point that acts on the transport itself. Handle fills
 * in the reply's fields, and an unknown or empty path keeps the plain "ok" reply it starts from.
 * Control goes through the handle stored by SetTransport. Kept requests are shared with the test's
 * thread through Records, under FLock.
 */
#include "emu_script_service.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {
std::vector<std::string> Parts(const std::string& Path) {
  std::vector<std::string> out;
  // The query is cut off first and empty segments are dropped: "/reply/503?x=1" gives {"reply",
  // "503"}. Without a '?', find returns npos and substr keeps the whole path.
  std::stringstream in(Path.substr(0, Path.find('?')));
  std::string p;
  while (std::getline(in, p, '/'))
    if (!p.empty()) out.push_back(p);
  return out;
}
// The process's resident memory (every thread's heap, unlike mallinfo).
long long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  // statm counts in pages, total size first, so that value is read only to reach the resident one.
  long long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
// Default stands in only for a missing segment: "/goaway/0" leaves LastStreamId at -1. A segment
// that is present must start with a number, or std::stoi throws.
int Num(const std::vector<std::string>& P, size_t I, int Default) { return P.size() > I ? std::stoi(P[I]) : Default; }
}  // namespace

emu::emuReply ScriptService::Handle(const emu::emuRequest& Request) {
  if (FKeep) {
    std::lock_guard lock(FLock);
    FRecords.push_back(Request);
  }
  emu::emuReply r;
  r.Headers = {{"content-type", "text/plain"}};
  r.Body = "ok " + Request.Path;
  const auto p = Parts(Request.Path);
  const std::string what = p.empty() ? "" : p[0];
  if (what == "reply") {
    r.Status = Num(p, 1, 200);
  } else if (what == "hold") {
    r.Hold = std::chrono::milliseconds(Num(p, 1, 0));
  } else if (what == "rst") {
    r.Action = emu::emuAction::ResetStream;
    r.ErrorCode = static_cast<uint32_t>(Num(p, 1, 0));
  } else if (what == "goaway") {
    r.Action = emu::emuAction::GoAway;
    r.ErrorCode = static_cast<uint32_t>(Num(p, 1, 0));
    r.LastStreamId = Num(p, 2, -1);
  } else if (what == "drop") {
    r.Action = emu::emuAction::DropConnection;
  } else if (what == "never") {
    r.Action = emu::emuAction::NeverReply;
  } else if (what == "trickle") {
    r.Action = emu::emuAction::Trickle;
    r.TrickleBytes = static_cast<size_t>(Num(p, 1, 1));
    r.TrickleInterval = std::chrono::milliseconds(Num(p, 2, 10));
    r.Body = "0123456789";
  } else if (what == "echo") {
    r.Body = Request.Body;
  }
  return r;
}

emu::emuReply ScriptService::Control(const emu::emuRequest& Request) {
  emu::emuReply r;
  r.Headers = {{"content-type", "application/json"}};
  if (Request.Path == "/goaway")
    FTransport.GoAwayAll(true);
  else if (Request.Path == "/goaway-now")
    FTransport.GoAwayAll(false);
  else if (Request.Path == "/connections")
    r.Body = FTransport.ConnectionsJson();
  else if (Request.Path == "/heap")
    r.Body = std::to_string(ResidentBytes());
  else
    r.Status = 404;
  // Replies that set no body, the 404 included, still carry valid JSON.
  if (r.Body.empty()) r.Body = "{}";
  return r;
}
