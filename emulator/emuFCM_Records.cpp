#include "emulator/emuFCM_Records.h"

#include <algorithm>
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

// The credential endpoints' secrets beyond the common list: STS's subject
// token (form and JSON names) and IAM Credentials' accessToken.
constexpr std::string_view kMoreSecrets[] = {"subject_token", "subjectToken", "accessToken"};

std::string MaskMore(std::string Text) {
  for (std::string_view name : kMoreSecrets) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    for (size_t at = Text.find(quoted); at != std::string::npos; at = Text.find(quoted, at + 1)) {
      size_t v = Text.find_first_not_of(" \t\r\n", at + quoted.size());
      if (v == std::string::npos || Text[v] != ':') continue;
      v = Text.find_first_not_of(" \t\r\n", v + 1);
      if (v == std::string::npos || Text[v] != '"') continue;
      size_t end = v + 1;
      while (end < Text.size() && Text[end] != '"') end += Text[end] == '\\' ? 2 : 1;
      if (end >= Text.size()) break;
      Text.replace(v + 1, end - v - 1, qorSecretMask);
    }
    const std::string form = std::string(name) + "=";
    for (size_t at = Text.find(form); at != std::string::npos; at = Text.find(form, at + 1)) {
      if (at > 0 && Text[at - 1] != '&' && Text[at - 1] != '?') continue;
      const size_t v = at + form.size(), end = std::min(Text.find('&', v), Text.size());
      Text.replace(v, end - v, qorSecretMask);
    }
  }
  return Text;
}

}  // namespace

std::string emuRecordLine(const emuRequest& R, const emuReply& Reply, const std::string& Kind,
                          const std::string& Outcome, const emuTokenOrigin* Origin) {
  Json j;
  j["time"] = IsoTime(R.Received);
  if (R.ServerMs >= 0) j["ms"] = R.ServerMs;
  j["connection"] = R.Connection;
  j["stream"] = R.Stream;
  j["protocol"] = R.Protocol;
  j["peer"] = R.PeerAddress;
  j["method"] = R.Method;
  j["path"] = qorMaskTarget(R.Path);
  j["authority"] = R.Authority;
  j["headers"] = MaskedFields(R.Headers);
  j["body"] = MaskMore(qorMaskText(R.Body));
  j["kind"] = Kind;
  j["outcome"] = Outcome;
  if (Origin != nullptr) j["bearer"] = Json{{"grant", Origin->Grant}, {"principal", Origin->Principal}};
  for (const auto& [n, v] : R.Headers)
    if (n == "x-goog-user-project") j["quota_project"] = v;
  Json r;
  r["action"] = ActionName(Reply.Action);
  if (Reply.Action == emuAction::ResetStream || Reply.Action == emuAction::GoAway) r["error_code"] = Reply.ErrorCode;
  if (Reply.Action == emuAction::GoAway) r["last_stream_id"] = Reply.LastStreamId;
  if (emuAnswered(Reply, R.Stream)) {
    r["status"] = Reply.Status;
    r["headers"] = MaskedFields(Reply.Headers);
    r["body"] = MaskMore(qorMaskText(Reply.Body));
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

void emuRecords::Add(const emuRequest& R, const emuReply& Reply, const std::string& Kind, const std::string& Outcome,
                     const emuTokenOrigin* Origin) {
  std::string line = emuRecordLine(R, Reply, Kind, Outcome, Origin);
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
