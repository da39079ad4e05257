// Records: one JSON line per request, with secrets masked, for --records FILE
// and the control API's GET /records. A line:
//
//   {"time":"2027-01-04T15:28:31.123Z","connection":3,"stream":5,"protocol":"h2",
//    "peer":"127.0.0.1:53422","method":"POST","path":"/v1/projects/p/messages:send",
//    "authority":"fcm.googleapis.com","headers":[["authorization","Bearer ***"],...],
//    "body":"{...}","kind":"send","outcome":"delivered",
//    "reply":{"action":"reply","status":200,"headers":[[...]],"body":"{...}"}}
//
// With "ms" (the server's monotonic clock, as connection records have it),
// "bearer":{"grant","principal"} for a bearer it issued, and "quota_project"
// (x-goog-user-project) when the request names one.
//
// kind: send, token, signin, iid, iam, sts, metadata, other. outcome: delivered, validated,
// token, fault, an FCM errorCode or status (UNREGISTERED, UNAUTHENTICATED,
// QUOTA_EXCEEDED, ...), an OAuth error (invalid_grant, ...), subscribed,
// unsubscribed, info, page, approve. reply.action: reply, reset, goaway,
// drop, never, trickle; reset and goaway add "error_code", goaway
// "last_stream_id". Masked: credential headers (Authorization, Cookie,
// x-goog-api-key),
// and in bodies, queries and Location the values of assertion,
// client_secret, client_assertion, code, code_verifier, access_token,
// refresh_token, id_token, password.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "emulator/emuFCM_Auth.h"
#include "emulator/emuService.h"

namespace emu {

// Origin: the bearer's grant and principal, when the request carried one of ours.
std::string emuRecordLine(const emuRequest& R, const emuReply& Reply, const std::string& Kind,
                          const std::string& Outcome, const emuTokenOrigin* Origin = nullptr);

class emuRecords {
 public:
  // Throws std::runtime_error when File cannot be created.
  emuRecords(const std::string& File, bool Enabled, size_t Kept);
  bool Enabled() const { return FEnabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool On) { FEnabled.store(On, std::memory_order_relaxed); }
  void Add(const emuRequest& R, const emuReply& Reply, const std::string& Kind, const std::string& Outcome,
           const emuTokenOrigin* Origin = nullptr);
  std::string Lines() const;
  void Clear();

 private:
  struct FileCloser {
    void operator()(std::FILE* F) const { std::fclose(F); }
  };
  std::atomic<bool> FEnabled;
  size_t FKept;
  mutable std::mutex FLock;
  std::deque<std::string> FLines;
  std::unique_ptr<std::FILE, FileCloser> FFile;
  std::string FFileName;
  bool FFileFailed = false;
};

}  // namespace emu
