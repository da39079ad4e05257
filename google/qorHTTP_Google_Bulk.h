#pragma once
// The bulk sender: many FCM messages over a few kept HTTP/2 connections,
// streamed from the caller one by one, with exactly one result per input.
//
// Threads: Send runs on the caller's thread and raises OnResult there, in the
// order results become known (not input order). Each connection has its own
// I/O thread, which also sends the requests staged for it as soon as its
// streams come free; the connections after the first open on threads of
// their own, those of the start at once, the others as the load asks for
// them (MaxConnections). The access token is renewed on a helper thread
// ahead of its expiry, so sending does not stall for it. Cancel may be called
// from any thread, the result handler included.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qorBase_Classes.h"
#include "google/qorHTTP_Google_FCM.h"
#include "http/qorProxyEnvironment.h"

enum TqorFCMBulkKind : uint8_t {
  fbkSent,       // a 2xx reply came
  fbkFailed,     // an error reply came, or the message could not be sent
  fbkUnknown,    // the request may have reached FCM but no reply came
  fbkCancelled,  // Cancel came before the message was sent
};

// "sent", "failed", "unknown", "cancelled".
const char* qorFCMBulkKindText(TqorFCMBulkKind Kind);

struct TqorFCMBulkResult {
  uint64_t Index = 0;  // the input's position, counted from 0 in pull order
  TqorFCMBulkKind Kind = fbkFailed;
  int Status = 0;                       // HTTP status of the last reply; 0 when none came
  std::string Name;                     // the message's "name" on success
  std::string ErrorStatus;              // error.status of FCM's reply ("NOT_FOUND", "INVALID_ARGUMENT", ...)
  std::vector<std::string> ErrorCodes;  // error.details[].errorCode ("UNREGISTERED", ...)
  std::vector<TqorFCMFieldViolation> FieldViolations;
  // error.message of FCM's reply, or, when no usable reply came, why not.
  std::string Message;
  int Retries = 0;  // how often the message went again after its first attempt
  // qorFCMTokenToRemove's verdict on the reply; Token is then the input's token.
  bool RemoveToken = false;
  std::string Token;
  // Not sent because the token endpoint refused the credentials during the
  // Send (Message says what it answered); see TqorFCMBulkSummary.
  bool CredentialsRefused = false;
};

struct TqorFCMBulkSummary {
  uint64_t Inputs = 0;  // inputs pulled; each got one result
  uint64_t Sent = 0;
  uint64_t Failed = 0;
  uint64_t Unknown = 0;
  uint64_t Cancelled = 0;
  uint64_t Retried = 0;  // inputs that went more than once
  uint64_t Retries = 0;  // extra attempts in all
  uint64_t TokensToRemove = 0;
  // Times a message went again because a GOAWAY gave it back untaken (above
  // its last stream id); no retry, so MaxRetries does not bound them.
  uint64_t ResentAfterGoAway = 0;
  // Failed inputs by FCM's error status, or "HTTP <status>" without one, or
  // "NO_REPLY" when no reply came, "CREDENTIALS_REFUSED" for those the
  // refused credentials kept back.
  std::map<std::string, uint64_t> FailedByStatus;
  double Seconds = 0;  // wall time of the Send
  // The token endpoint refused the credentials (a revoked or disabled key, a
  // refresh token that only a sign-in could replace) while the Send ran: from
  // then on nothing new started, the messages in flight finished, every
  // pulled input not sent failed with this text, and no further input was
  // pulled. Empty when that did not happen.
  std::string CredentialsRefused;
  // No connection could be made again, or no access token had, so that the
  // inputs left from then on failed unsent, with this text. Empty when not.
  std::string GaveUp;
  // Connections open at once at most, and how many were opened in all
  // (reconnects and those opened as the load grew included).
  int PeakConnections = 0;
  int ConnectionsOpened = 0;
  // From a request's write to its reply, over the replies that came
  // (milliseconds; 0 when none came).
  double LatencyP50Ms = 0;
  double LatencyP99Ms = 0;
};

// What a Send is doing, for a progress line: read from any thread.
struct TqorFCMBulkStats {
  int Connections = 0;  // open now
  int PeakConnections = 0;
  double LatencyP50Ms = 0;  // over the replies so far
  double LatencyP99Ms = 0;
};

// While a Send waits with nothing in flight: how long until it tries again,
// and why ("FCM asked to slow down", ...). LeftMs 0: it does not wait.
struct TqorFCMBulkWait {
  int64_t LeftMs = 0;
  std::string Reason;
};

class TqorHTTP_Google_FCM_Bulk_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  // HTTP/2 connections opened at the start and kept (at least 1).
  int Connections() const { return FConnections; }
  void SetConnections(int Value) { FConnections = Value; }
  // Connections at most: while every open one has all its streams in use,
  // work waits and the rate is not reached, more open (in parallel, each
  // with its own handshake, all with the one token). Those beyond
  // Connections close again after IdleCloseMs without a stream. At or below
  // Connections: exactly Connections, no growth.
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int Value) { FMaxConnections = Value; }
  // Milliseconds a connection beyond Connections may go without a stream in
  // flight before it is closed; 0: kept until the Send ends.
  int IdleCloseMs() const { return FIdleCloseMs; }
  void SetIdleCloseMs(int Value) { FIdleCloseMs = Value; }
  // Streams in flight per connection at most; the server's
  // SETTINGS_MAX_CONCURRENT_STREAMS caps it further.
  int StreamsPerConnection() const { return FStreamsPerConnection; }
  void SetStreamsPerConnection(int Value) { FStreamsPerConnection = Value; }
  // Attempts after the first for 429, 500, 503 and refused streams.
  int MaxRetries() const { return FMaxRetries; }
  void SetMaxRetries(int Value) { FMaxRetries = Value; }
  // Milliseconds from a message's first attempt after which it is not tried
  // again (a GOAWAY that gives it back untaken included) and an unanswered
  // stream of it is given up; 0: no deadline.
  int MessageDeadlineMs() const { return FMessageDeadlineMs; }
  void SetMessageDeadlineMs(int Value) { FMessageDeadlineMs = Value; }
  // Messages per minute at most, as a token bucket; 0: no limit.
  int RatePerMinute() const { return FRatePerMinute; }
  void SetRatePerMinute(int Value) { FRatePerMinute = Value; }
  // Each message goes with "validate_only": true: FCM checks it, sends nothing.
  bool ValidateOnly() const { return FValidateOnly; }
  void SetValidateOnly(bool Value) { FValidateOnly = Value; }
  // Sends again a message whose request may have reached FCM without a reply
  // (connection lost after it was written, or at or below a GOAWAY's last
  // stream id). The device may then get it twice; off by default.
  bool ResendUnknown() const { return FResendUnknown; }
  void SetResendUnknown(bool Value) { FResendUnknown = Value; }
  // Milliseconds a stream waits for its reply; then it is "unknown" (sent
  // again only with ResendUnknown) and its connection's slot is given up.
  // 0: only the message deadline bounds it.
  int ReplyTimeoutMs() const { return FReplyTimeoutMs; }
  void SetReplyTimeoutMs(int Value) { FReplyTimeoutMs = Value; }
  // Milliseconds without a frame from the server, while streams wait for
  // replies, after which the connection is checked with a PING; one left
  // unanswered as long again drops the connection (its streams are
  // "unknown") and another one replaces it. A connection without streams is
  // never pinged: FCM's front ends close idle connections after a few
  // minutes whatever comes, and answer PINGs on them with GOAWAY
  // ENHANCE_YOUR_CALM; it is opened again when needed. 0: no check.
  int IdlePingMs() const { return FIdlePingMs; }
  void SetIdlePingMs(int Value) { FIdlePingMs = Value; }
  // The proxy of every connection to FCM, chosen by the FCM URL (empty:
  // direct). The token comes through the credentials' client and its Proxy.
  TqorProxySettings& Proxy() { return FProxy; }
  const TqorProxySettings& Proxy() const { return FProxy; }
  void SetProxy(const TqorProxySettings& Value) { FProxy.Assign(Value); }

 private:
  int FConnections = 1;
  int FMaxConnections = 32;
  int FIdleCloseMs = 10000;
  int FStreamsPerConnection = 100;
  int FMaxRetries = 5;
  int FMessageDeadlineMs = 600000;
  int FRatePerMinute = 0;
  bool FValidateOnly = false;
  bool FResendUnknown = false;
  int FReplyTimeoutMs = 10000;
  int FIdlePingMs = 5000;
  TqorProxySettings FProxy;
};

// Reads FCM's error reply into Result: ErrorStatus, ErrorCodes,
// FieldViolations and Message; RemoveToken as qorFCMTokenToRemove says.
// Anything that is not such a reply leaves Message as the body's first 200
// bytes and the rest empty.
void qorReadFCMError(const std::string& Body, TqorFCMBulkResult& Result);

// Gives the next request body (a JSON object as messages:send takes it,
// {"message": {...}}) and true, or false at the end of the input.
using TqorFCMBulkPull = std::function<bool(std::string& Body)>;
using TqorFCMBulkResultEvent = std::function<void(TqorPersistent* Sender, const TqorFCMBulkResult& Result)>;
// What a person watching the Send should know of, once each time it happens:
// every connection is down and it waits to reconnect, and it is back.
using TqorFCMBulkNoticeEvent = std::function<void(TqorPersistent* Sender, const std::string& Text)>;

struct TqorFCMBulkInbox;

class TqorHTTP_Google_FCM_Bulk : public TqorComponent_Base {
 public:
  explicit TqorHTTP_Google_FCM_Bulk(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTP_Google_FCM_Bulk() override;

  TqorHTTP_Google_FCM_Bulk_Options& BulkOptions() { return *FBulkOptions; }
  const TqorHTTP_Google_FCM_Bulk_Options& BulkOptions() const { return *FBulkOptions; }
  void SetBulkOptions(const TqorHTTP_Google_FCM_Bulk_Options& Value) { FBulkOptions->Assign(Value); }

  // Where the access token comes from: the client's options and token
  // sources (service account with or without exchange, or OAuth2 sign-in;
  // during a Send a refused user token is renewed by its refresh token only,
  // never by a browser sign-in),
  // its FCM base URL and its trust anchors. Not owned; it must outlive the
  // Send and is not used by anyone else while a Send runs. One token serves
  // every stream.
  TqorHTTP_Google_Cloud_FCM_Client* Credentials() const { return FCredentials; }
  void SetCredentials(TqorHTTP_Google_Cloud_FCM_Client* Value) { FCredentials = Value; }
  const std::string& Project() const { return FProject; }
  void SetProject(const std::string& Value) { FProject = Value; }

  TqorFCMBulkResultEvent OnResult() const { return FOnResult; }
  void SetOnResult(TqorFCMBulkResultEvent Value) { FOnResult = std::move(Value); }
  // Raised on the Send's thread, like OnResult.
  TqorFCMBulkNoticeEvent OnNotice() const { return FOnNotice; }
  void SetOnNotice(TqorFCMBulkNoticeEvent Value) { FOnNotice = std::move(Value); }

  // Pulls inputs until Pull says the end (or Cancel, or the credentials are
  // refused: see TqorFCMBulkSummary), sends them, raises OnResult once per
  // input and returns when every input pulled has its result.
  // Raises Exception before anything is sent when no credentials or project
  // are set, and EAuthenticationError / EConnectError when no first token or
  // no first connection can be had; nothing is pulled then. The first
  // connection has one attempt, bounded by the request client's 10 s limit
  // for the TCP connect and for the TLS handshake each. Later, when every
  // connection is down, each is tried again up to 3 times: at once, 2 s and
  // then 4 s later (each attempt so bounded); then the inputs waiting and
  // those still to come fail with the cause (GaveUp). An exception thrown by Pull or OnResult ends the Send:
  // in-flight streams are reset and it passes through.
  TqorFCMBulkSummary Send(const TqorFCMBulkPull& Pull);
  // Stops the running Send: nothing new starts, streams in flight get their
  // reply or are reset, every input pulled so far gets its result
  // (fbkCancelled for those not sent). No effect when no Send runs.
  void Cancel();
  bool Cancelled() const;
  // From any thread, while a Send runs.
  TqorFCMBulkWait Waiting() const;
  // From any thread; brought up to date a few times a second while a Send
  // runs, and kept after it.
  TqorFCMBulkStats Stats() const;

 private:
  std::unique_ptr<TqorHTTP_Google_FCM_Bulk_Options> FBulkOptions;
  TqorHTTP_Google_Cloud_FCM_Client* FCredentials = nullptr;
  std::string FProject;
  TqorFCMBulkResultEvent FOnResult;
  TqorFCMBulkNoticeEvent FOnNotice;
  // Where the connections report and Cancel wakes the running Send.
  std::shared_ptr<TqorFCMBulkInbox> FInbox;
};
