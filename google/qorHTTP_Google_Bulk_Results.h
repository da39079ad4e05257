#pragma once
// One result per input, and the Send's summary of them.

#include <string>

#include "google/qorHTTP_Google_Bulk.h"

// Fills R (Index and Retries aside, which the caller sets) for an input
// whose last reply had Status and Body (Status 0: none came), with Message
// in front of what the reply says; RequestBody gives the token to remove.
// CredentialsRefused: the result is the refusal of the credentials. A 2xx
// reply that names no message is a failure.
void qorBulkFillResult(TqorFCMBulkResult& R, TqorFCMBulkKind Kind, int Status, const std::string& Body,
                       std::string Message, const std::string& RequestBody, bool CredentialsRefused);
// Fills R (Index and Retries aside) for a 2xx reply that named the message
// Name, which it takes (Name gets R's former one, for its room).
void qorBulkFillSent(TqorFCMBulkResult& R, int Status, std::string& Name);
// Counts R into Summary (the inputs are counted when pulled).
void qorBulkCountResult(TqorFCMBulkSummary& Summary, const TqorFCMBulkResult& R);
