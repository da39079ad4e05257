#include "emulator/emuFCM_Records.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/qorMask.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

const char* ActionName(emuAction A) {
  switch (A) {
    case emuAction::Reply:
      return "reply";
    case emuAction::ResetStream:
      return "reset";
    case emuAction::GoAway:
      return "goaway";
    case emuAction::DropConnection:
      return "drop";
    case emuAction::NeverReply:
      return "never";
    case emuAction::Trickle:
      return "trickle";
  }
  return "reply";
}

std::string IsoTime(std::chrono::system_clock::time_point T) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(T.time_since_epoch()).count();
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char b[40];
  const size_t n = std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(b + n, sizeof b - n, ".%03dZ", static_cast<int>(ms % 1000));
  return b;
}

// API keys travel in headers of their own besides the credential headers.
bool IsKeyHeader(std::string_view Name) { return Name == "x-goog-api-key" || Name == "x-api-key"; }

Json MaskedFields(const Fields& F) {
  Json a = Json::array();
  for (const auto& [n, v] : F)
    a.push_back(Json::array({n, IsKeyHeader(n) ? std::string(qorSecretMask) : qorMaskHeaderValue(n, v, true)}));
  return a;
}

}  // namespace

std::string emuRecordLine(const emuRequest& R, const emuReply& Reply, const std::string& Kind,
                          const std::string& Outcome) {
  Json j;
  j["time"] = IsoTime(R.Received);
  j["connection"] = R.Connection;
  j["stream"] = R.Stream;
  j["protocol"] = R.Protocol;
  j["peer"] = R.PeerAddress;
  j["method"] = R.Method;
  j["path"] = qorMaskTarget(R.Path);
  j["authority"] = R.Authority;
  j["headers"] = MaskedFields(R.Headers);
  j["body"] = qorMaskText(R.Body);
  j["kind"] = Kind;
  j["outcome"] = Outcome;
  Json r;
  r["action"] = ActionName(Reply.Action);
  if (Reply.Action == emuAction::ResetStream || Reply.Action == emuAction::GoAway) r["error_code"] = Reply.ErrorCode;
  if (Reply.Action == emuAction::GoAway) r["last_stream_id"] = Reply.LastStreamId;
  if (emuAnswered(Reply, R.Stream)) {
    r["status"] = Reply.Status;
    r["headers"] = MaskedFields(Reply.Headers);
    r["body"] = qorMaskText(Reply.Body);
  }
  if (Reply.Hold.count() > 0) r["hold_ms"] = Reply.Hold.count();
  j["reply"] = std::move(r);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

emuRecords::emuRecords(const std::string& File, bool Enabled, size_t Kept)
    : FEnabled(Enabled), FKept(Kept), FFileName(File) {
  if (File.empty()) return;
  FFile.reset(std::fopen(File.c_str(), "w"));
  if (!FFile)
    throw std::runtime_error("Cannot create the records file \"" + File + "\": " + std::strerror(errno) +
                             "; give --records a path in a folder you can write to");
}

void emuRecords::Add(const emuRequest& R, const emuReply& Reply, const std::string& Kind, const std::string& Outcome) {
  std::string line = emuRecordLine(R, Reply, Kind, Outcome);
  std::lock_guard lock(FLock);
  if (FFile && !FFileFailed) {
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), FFile.get()) != line.size() || std::fflush(FFile.get()) != 0) {
      FFileFailed = true;  // said once; the memory records go on
      std::cerr << "pellucast-emulator: cannot write the records file \"" << FFileName << "\": " << std::strerror(errno)
                << "; records from now on are kept in memory only (GET /records on the control port)\n";
    }
    line.pop_back();
  }
  if (FKept == 0) return;
  FLines.push_back(std::move(line));
  while (FLines.size() > FKept) FLines.pop_front();
}

std::string emuRecords::Lines() const {
  std::lock_guard lock(FLock);
  std::string out;
  for (const auto& l : FLines) {
    out += l;
    out += '\n';
  }
  return out;
}

void emuRecords::Clear() {
  std::lock_guard lock(FLock);
  FLines.clear();
}

}  // namespace emu
