#pragma once
// What a reply of the FCM send endpoint says, read for the window: whether
// it names a message or an error, and one plain line on what an error means
// and what to do.

#include <string>
#include <utility>
#include <vector>

struct TqorFCMReply {
  // error.code of an error reply; 200 when the reply names a message;
  // otherwise the HTTP status of an error reply, or 0.
  int Status = 0;
  std::string Name;          // the message's name
  std::string ErrorStatus;   // error.status, e.g. "NOT_FOUND"
  std::string ErrorCode;     // the first details[].errorCode, e.g. "UNREGISTERED"
  std::string ErrorMessage;  // error.message
  // details[].fieldViolations: field and description.
  std::vector<std::pair<std::string, std::string>> FieldViolations;
  // details[].retryDelay of a retry hint, e.g. "30s".
  std::string RetryDelay;

  bool Failed() const { return Status != 200; }
  // The device token will never work again: the caller should drop it.
  bool TokenToRemove() const;
};

// HTTPStatus, when the caller has it, is the status of a reply whose body
// names neither a message nor an error code (a bare 404 page).
TqorFCMReply qorReadFCMReply(const std::string& Reply, int HTTPStatus = 0);

// One line for a failed reply with a known status or error code; empty
// otherwise. RetryAfter is the Retry-After header's value when the caller
// has it (it wins over the reply's own retry hint).
std::string qorExplainFCMReply(const TqorFCMReply& Reply, const std::string& RetryAfter = {});
